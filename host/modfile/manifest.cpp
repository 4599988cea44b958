#include "manifest.h"

#include <fstream>
#include <sstream>

namespace zk_manifest {

uint32_t checksum(const std::string &text) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

bool load(const std::string &path, std::map<std::string, entry> *out, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot open";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        number++;
        std::istringstream words(line);
        entry e;
        if (!(words >> e.name) || e.name[0] == '#')
            continue;
        std::string word;
        if (!(words >> e.provider)) {
            *error = path + ":" + std::to_string(number) + ": missing provider";
            return false;
        }
        while (words >> word)
            e.prototype += (e.prototype.empty() ? "" : " ") + word;
        if (e.prototype.find(e.name) == std::string::npos) {
            *error = path + ":" + std::to_string(number) + ": prototype does not name " + e.name;
            return false;
        }
        if (e.name.size() >= 56) {
            *error = path + ":" + std::to_string(number) + ": name too long";
            return false;
        }
        e.crc = checksum(e.prototype);
        if (!out->emplace(e.name, e).second) {
            *error = path + ":" + std::to_string(number) + ": " + e.name + " listed twice";
            return false;
        }
    }
    return true;
}

} // namespace zk_manifest
