#include "elf_file.h"

#include <cstdio>
#include <cstring>

namespace mkimage {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

elf_file::elf_file(std::vector<uint8_t> bytes, std::string what)
    : bytes_(std::move(bytes)), what_(std::move(what)) {
    static const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
    if (bytes_.size() < 64 || std::memcmp(bytes_.data(), magic, 4) != 0)
        throw error(what_ + ": not an ELF file");
    if (bytes_[4] != 2 || bytes_[5] != 1)
        throw error(what_ + ": not a 64-bit little-endian ELF file");
    type_ = read_u16(0x10);
    if (read_u16(0x12) != EM_X86_64) throw error(what_ + ": not an x86-64 ELF file");
    entry_ = read_u64(0x18);

    uint64_t phoff = read_u64(0x20);
    uint64_t shoff = read_u64(0x28);
    uint16_t phentsize = read_u16(0x36);
    uint16_t phnum = read_u16(0x38);
    uint16_t shentsize = read_u16(0x3a);
    uint64_t shnum = read_u16(0x3c);
    uint16_t shstrndx = read_u16(0x3e);

    if (phnum) {
        if (phentsize != 56) throw error(what_ + ": unexpected program header size");
        check_range(phoff, uint64_t(phnum) * 56, "program headers");
        for (uint16_t i = 0; i < phnum; ++i) {
            uint64_t p = phoff + uint64_t(i) * 56;
            elf_segment s;
            s.type = read_u32(p);
            s.flags = read_u32(p + 4);
            s.offset = read_u64(p + 8);
            s.vaddr = read_u64(p + 0x10);
            s.paddr = read_u64(p + 0x18);
            s.filesz = read_u64(p + 0x20);
            s.memsz = read_u64(p + 0x28);
            s.align = read_u64(p + 0x30);
            segments_.push_back(s);
        }
    }

    if (shoff) {
        if (shentsize != 64) throw error(what_ + ": unexpected section header size");
        check_range(shoff, 64, "section headers");
        if (shnum == 0) shnum = read_u64(shoff + 0x20); // count held in section 0
        if (shstrndx == SHN_XINDEX) shstrndx = uint16_t(read_u32(shoff + 0x28));
        check_range(shoff, shnum * 64, "section headers");
        for (uint64_t i = 0; i < shnum; ++i) {
            uint64_t p = shoff + i * 64;
            elf_section s;
            s.name = std::to_string(read_u32(p)); // resolved below
            s.type = read_u32(p + 4);
            s.flags = read_u64(p + 8);
            s.addr = read_u64(p + 0x10);
            s.offset = read_u64(p + 0x18);
            s.size = read_u64(p + 0x20);
            s.link = read_u32(p + 0x28);
            s.info = read_u32(p + 0x2c);
            s.addralign = read_u64(p + 0x30);
            s.entsize = read_u64(p + 0x38);
            if (s.type != SHT_NOBITS && s.type != 0)
                check_range(s.offset, s.size, "section " + std::to_string(i));
            sections_.push_back(s);
        }
        if (shstrndx >= sections_.size()) throw error(what_ + ": bad section name table index");
        const elf_section names = sections_[shstrndx];
        for (elf_section &s : sections_)
            s.name = string_at(names, std::stoull(s.name));
    }
}

void elf_file::check_range(uint64_t offset, uint64_t size, const std::string &what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw error(what_ + ": " + what + " lie outside the file");
}

uint64_t elf_file::read_u64(uint64_t offset) const {
    check_range(offset, 8, "fields");
    uint64_t v;
    std::memcpy(&v, bytes_.data() + offset, 8);
    return v;
}

uint32_t elf_file::read_u32(uint64_t offset) const {
    check_range(offset, 4, "fields");
    uint32_t v;
    std::memcpy(&v, bytes_.data() + offset, 4);
    return v;
}

uint16_t elf_file::read_u16(uint64_t offset) const {
    check_range(offset, 2, "fields");
    uint16_t v;
    std::memcpy(&v, bytes_.data() + offset, 2);
    return v;
}

std::string elf_file::string_at(const elf_section &table, uint64_t offset) const {
    if (offset >= table.size) throw error(what_ + ": name outside its string table");
    check_range(table.offset, table.size, "string table " + std::to_string(table.offset));
    const char *start = reinterpret_cast<const char *>(bytes_.data() + table.offset + offset);
    size_t left = table.size - offset;
    size_t length = strnlen(start, left);
    if (length == left) throw error(what_ + ": unterminated name in a string table");
    return std::string(start, length);
}

const uint8_t *elf_file::section_data(const elf_section &section) const {
    check_range(section.offset, section.size, "section " + section.name);
    return bytes_.data() + section.offset;
}

std::vector<elf_symbol> elf_file::symbols(const elf_section &symtab) const {
    if (symtab.entsize != 24) throw error(what_ + ": unexpected symbol size in " + symtab.name);
    if (symtab.link >= sections_.size())
        throw error(what_ + ": bad string table of " + symtab.name);
    const elf_section &names = sections_[symtab.link];
    check_range(symtab.offset, symtab.size, "symbols");
    std::vector<elf_symbol> result;
    for (uint64_t p = symtab.offset; p + 24 <= symtab.offset + symtab.size; p += 24) {
        elf_symbol s;
        s.name = string_at(names, read_u32(p));
        s.info = bytes_[p + 4];
        s.shndx = read_u16(p + 6);
        s.value = read_u64(p + 8);
        s.size = read_u64(p + 16);
        result.push_back(s);
    }
    return result;
}

std::optional<uint64_t> elf_file::symbol_value(const std::string &name) const {
    for (const elf_section &s : sections_) {
        if (s.type != SHT_SYMTAB) continue;
        for (const elf_symbol &sym : symbols(s))
            if (sym.name == name && sym.shndx != SHN_UNDEF) return sym.value;
    }
    return std::nullopt;
}

} // namespace mkimage
