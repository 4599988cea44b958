// Names for the cases of a parameterised suite whose cases are input texts:
// letters and digits stay, the rest is spelled out, so that ctest lists
// "cases/serial_options.port_and_speed/earlyprintk_serial_0x2e8_57600".
// Two texts that spell alike make GoogleTest stop on the duplicate name.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace zk_test {

inline std::string name_of(std::string_view text) {
    if (text.empty()) return "empty";
    std::string name;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            name += c;
        else if (c == ' ')
            name += "__";
        else if (c == '\t')
            name += "_tab_";
        else if (c == '\n')
            name += "_nl";
        else if (c == '+')
            name += "plus";
        else if (c == '-')
            name += "minus";
        else
            name += '_';
    }
    return name;
}

} // namespace zk_test
