// The .text section of an x86 ELF file, for the decoder's peer test and its
// benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace elf_text {

template <typename T> T get(const std::vector<uint8_t> &d, size_t at) {
    T v{};
    if (at + sizeof(T) <= d.size()) std::memcpy(&v, d.data() + at, sizeof(T));
    return v;
}

// Reads the .text of path into text when it is an x86 ELF file of the given
// class (64: x86-64, 32: i386); false otherwise.
inline bool read(const std::filesystem::path &path, int bits, std::vector<uint8_t> &text) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<uint8_t> head(64);
    if (!f.read(reinterpret_cast<char *>(head.data()), 64)) return false;
    if (std::memcmp(head.data(),
                    "\x7f"
                    "ELF",
                    4) ||
        head[5] != 1)
        return false;
    bool is64 = head[4] == 2;
    uint16_t machine = get<uint16_t>(head, 18);
    if ((bits == 64) != is64 || (is64 ? machine != 62 : (head[4] != 1 || machine != 3)))
        return false;
    uint64_t shoff = is64 ? get<uint64_t>(head, 0x28) : get<uint32_t>(head, 0x20);
    uint16_t shentsize = get<uint16_t>(head, is64 ? 0x3a : 0x2e);
    uint16_t shnum = get<uint16_t>(head, is64 ? 0x3c : 0x30);
    uint16_t shstrndx = get<uint16_t>(head, is64 ? 0x3e : 0x32);
    if (!shoff || shnum == 0 || shnum > 4096 || shentsize < (is64 ? 64 : 40) || shstrndx >= shnum)
        return false;
    std::vector<uint8_t> sh(size_t(shentsize) * shnum);
    f.seekg(std::streamoff(shoff));
    if (!f.read(reinterpret_cast<char *>(sh.data()), std::streamsize(sh.size()))) return false;
    auto section = [&](unsigned i, uint32_t &name, uint32_t &type, uint64_t &off, uint64_t &size) {
        size_t b = size_t(i) * shentsize;
        name = get<uint32_t>(sh, b);
        type = get<uint32_t>(sh, b + 4);
        off = is64 ? get<uint64_t>(sh, b + 0x18) : get<uint32_t>(sh, b + 0x10);
        size = is64 ? get<uint64_t>(sh, b + 0x20) : get<uint32_t>(sh, b + 0x14);
    };
    uint32_t name, type;
    uint64_t str_off, str_size;
    section(shstrndx, name, type, str_off, str_size);
    if (str_size > (1u << 20)) return false;
    std::vector<uint8_t> names(str_size);
    f.seekg(std::streamoff(str_off));
    if (!f.read(reinterpret_cast<char *>(names.data()), std::streamsize(names.size())))
        return false;
    for (unsigned i = 0; i < shnum; i++) {
        uint64_t off, size;
        section(i, name, type, off, size);
        if (type != 1 || name + 6 > names.size() || std::memcmp(names.data() + name, ".text", 6))
            continue;
        if (size > (1u << 30)) return false;
        text.resize(size);
        f.seekg(std::streamoff(off));
        return bool(f.read(reinterpret_cast<char *>(text.data()), std::streamsize(size)));
    }
    return false;
}

} // namespace elf_text
