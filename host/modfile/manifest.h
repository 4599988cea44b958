// The symbol manifest: every symbol a module may import, with its provider
// (the host, the C library through the host, or a module) and its canonical
// prototype. A symbol's checksum is CRC32 of that prototype text, so the
// host's export table and every module's import and export records agree
// as long as both were made from the same manifest line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zk_manifest {

struct entry {
    std::string name;
    std::string provider;   // "host", "libc" (host passes the C library's) or a module name
    std::string prototype;  // white space collapsed to single blanks
    uint32_t crc;
};

// CRC32 (reflected, 0xedb88320, inverted in and out) of the text.
uint32_t checksum(const std::string &text);

// Reads "name provider prototype" lines; '#' starts a comment line.
bool load(const std::string &path, std::map<std::string, entry> *out, std::string *error);

} // namespace zk_manifest
