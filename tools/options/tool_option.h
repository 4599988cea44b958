// One word of a tool's command line: "--name=value" is the option's name with
// an inline value; any other word stands as it is.
#pragma once

#include <string>

struct tool_option {
    std::string name, inline_value;
    bool has_inline = false;

    explicit tool_option(const std::string &arg) : name(arg) {
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
            has_inline = true;
        }
    }
};
