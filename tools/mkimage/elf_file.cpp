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
    if (bytes_.size() < sizeof(elf64_header) || std::memcmp(bytes_.data(), ELF_MAGIC, 4) != 0)
        throw error(what_ + ": not an ELF file");
    const elf64_header header = read<elf64_header>(0);
    if (header.ident[ELF_IDENT_CLASS] != ELF_CLASS64 ||
        header.ident[ELF_IDENT_DATA] != ELF_DATA_LSB)
        throw error(what_ + ": not a 64-bit little-endian ELF file");
    type_ = header.type;
    if (header.machine != EM_X86_64) throw error(what_ + ": not an x86-64 ELF file");
    entry_ = header.entry;

    uint64_t shnum = header.shnum;
    uint16_t shstrndx = header.shstrndx;
    constexpr uint64_t phsize = sizeof(elf64_program_header);
    constexpr uint64_t shsize = sizeof(elf64_section_header);

    if (header.phnum) {
        if (header.phentsize != phsize) throw error(what_ + ": unexpected program header size");
        check_range(header.phoff, header.phnum * phsize, "program headers");
        for (uint16_t i = 0; i < header.phnum; ++i) {
            auto ph = read<elf64_program_header>(header.phoff + i * phsize);
            segments_.push_back(
                {ph.type, ph.flags, ph.offset, ph.vaddr, ph.paddr, ph.filesz, ph.memsz, ph.align});
        }
    }

    if (header.shoff) {
        if (header.shentsize != shsize) throw error(what_ + ": unexpected section header size");
        check_range(header.shoff, shsize, "section headers");
        const auto first = read<elf64_section_header>(header.shoff);
        if (shnum == 0) shnum = first.size; // count held in section 0
        if (shstrndx == SHN_XINDEX) shstrndx = uint16_t(first.link);
        check_range(header.shoff, shnum * shsize, "section headers");
        std::vector<uint32_t> names;
        for (uint64_t i = 0; i < shnum; ++i) {
            auto sh = read<elf64_section_header>(header.shoff + i * shsize);
            elf_section s;
            names.push_back(sh.name); // resolved below
            s.type = sh.type;
            s.flags = sh.flags;
            s.addr = sh.addr;
            s.offset = sh.offset;
            s.size = sh.size;
            s.link = sh.link;
            s.info = sh.info;
            s.addralign = sh.addralign;
            s.entsize = sh.entsize;
            if (s.type != SHT_NOBITS && s.type != SHT_NULL)
                check_range(s.offset, s.size, "section " + std::to_string(i));
            sections_.push_back(s);
        }
        if (shstrndx >= sections_.size()) throw error(what_ + ": bad section name table index");
        const elf_section table = sections_[shstrndx];
        for (size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = string_at(table, names[i]);
    }
}

void elf_file::check_range(uint64_t offset, uint64_t size, const std::string &what) const {
    if (offset > bytes_.size() || size > bytes_.size() - offset)
        throw error(what_ + ": " + what + " lie outside the file");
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
    constexpr uint64_t size = sizeof(elf64_symbol);
    if (symtab.entsize != size) throw error(what_ + ": unexpected symbol size in " + symtab.name);
    if (symtab.link >= sections_.size())
        throw error(what_ + ": bad string table of " + symtab.name);
    const elf_section &names = sections_[symtab.link];
    check_range(symtab.offset, symtab.size, "symbols");
    std::vector<elf_symbol> result;
    for (uint64_t p = symtab.offset; p + size <= symtab.offset + symtab.size; p += size) {
        auto sym = read<elf64_symbol>(p);
        elf_symbol s;
        s.name = string_at(names, sym.name);
        s.info = sym.info;
        s.shndx = sym.shndx;
        s.value = sym.value;
        s.size = sym.size;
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
