#include "elf_reader.h"

#include <cstring>

namespace zk_elf {

namespace {

bool range_ok(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// A NUL-terminated name inside a string table section.
bool name_at(const uint8_t *table, uint64_t table_size, uint32_t off, std::string_view *out) {
    if (off >= table_size)
        return false;
    const void *nul = memchr(table + off, 0, table_size - off);
    if (!nul)
        return false;
    *out = std::string_view(reinterpret_cast<const char *>(table + off),
                            static_cast<const uint8_t *>(nul) - (table + off));
    return true;
}

} // namespace

bool object::fail(std::string *error, const std::string &why) {
    if (error)
        *error = why;
    return false;
}

bool object::parse(const uint8_t *data, size_t size, std::string *error) {
    data_ = data;
    size_ = size;
    sections_.clear();
    section_names_.clear();
    symbols_.clear();
    symbol_names_.clear();
    relocs_.clear();
    symtab_ = 0;

    if (size < sizeof(elf64_header))
        return fail(error, "file too short for an ELF header");
    memcpy(&hdr_, data, sizeof(hdr_));
    if (memcmp(hdr_.ident, "\177ELF", 4) != 0)
        return fail(error, "not an ELF file");
    if (hdr_.ident[4] != 2 || hdr_.ident[5] != 1 || hdr_.ident[6] != 1)
        return fail(error, "not a little-endian ELF64 file");
    if (hdr_.type != ET_REL)
        return fail(error, "not a relocatable object");
    if (hdr_.machine != EM_X86_64)
        return fail(error, "not an x86-64 object");
    if (hdr_.shentsize != sizeof(elf64_section_header) || hdr_.shnum == 0 ||
        hdr_.shnum >= SHN_LORESERVE)
        return fail(error, "bad section header table");
    if (!range_ok(hdr_.shoff, uint64_t(hdr_.shnum) * sizeof(elf64_section_header), size))
        return fail(error, "section header table outside the file");
    if (hdr_.shstrndx == 0 || hdr_.shstrndx >= hdr_.shnum)
        return fail(error, "bad section name table index");

    sections_.resize(hdr_.shnum);
    memcpy(sections_.data(), data + hdr_.shoff, hdr_.shnum * sizeof(elf64_section_header));
    for (size_t i = 1; i < sections_.size(); i++) {
        const elf64_section_header &s = sections_[i];
        if (s.type != SHT_NOBITS && !range_ok(s.offset, s.size, size))
            return fail(error, "section " + std::to_string(i) + " outside the file");
        if (s.addralign > 1 && (s.addralign & (s.addralign - 1)))
            return fail(error, "section " + std::to_string(i) + " has a bad alignment");
        if (s.addralign > 0x10000)
            return fail(error, "section " + std::to_string(i) + " alignment too large");
    }
    const elf64_section_header &names = sections_[hdr_.shstrndx];
    if (names.type != SHT_STRTAB)
        return fail(error, "section name table is not a string table");
    section_names_.resize(sections_.size());
    for (size_t i = 1; i < sections_.size(); i++)
        if (!name_at(data + names.offset, names.size, sections_[i].name, &section_names_[i]))
            return fail(error, "bad section name");

    for (size_t i = 1; i < sections_.size(); i++) {
        if (sections_[i].type != SHT_SYMTAB)
            continue;
        if (symtab_)
            return fail(error, "more than one symbol table");
        symtab_ = i;
    }
    if (symtab_) {
        const elf64_section_header &st = sections_[symtab_];
        if (st.entsize != sizeof(elf64_symbol) || st.size % sizeof(elf64_symbol))
            return fail(error, "bad symbol table entry size");
        if (st.link == 0 || st.link >= sections_.size() || sections_[st.link].type != SHT_STRTAB)
            return fail(error, "symbol table without a string table");
        const elf64_section_header &strs = sections_[st.link];
        symbols_.resize(st.size / sizeof(elf64_symbol));
        memcpy(symbols_.data(), data + st.offset, symbols_.size() * sizeof(elf64_symbol));
        symbol_names_.resize(symbols_.size());
        for (size_t i = 0; i < symbols_.size(); i++) {
            const elf64_symbol &s = symbols_[i];
            if (!name_at(data + strs.offset, strs.size, s.name, &symbol_names_[i]))
                return fail(error, "bad symbol name");
            if (s.shndx == SHN_XINDEX)
                return fail(error, "extended section indices are not supported");
            if (s.shndx != SHN_UNDEF && s.shndx < SHN_LORESERVE && s.shndx >= sections_.size())
                return fail(error, "symbol in a missing section");
            if (s.shndx == SHN_COMMON)
                return fail(error, "common symbols are not supported");
        }
    }

    for (size_t i = 1; i < sections_.size(); i++) {
        const elf64_section_header &s = sections_[i];
        if (s.type == SHT_REL)
            return fail(error, "REL relocations are not supported");
        if (s.type != SHT_RELA)
            continue;
        if (s.entsize != sizeof(elf64_rela) || s.size % sizeof(elf64_rela))
            return fail(error, "bad relocation entry size");
        if (s.link != symtab_ || !symtab_)
            return fail(error, "relocations without the symbol table");
        if (s.info == 0 || s.info >= sections_.size())
            return fail(error, "relocations for a missing section");
        reloc_section r{i, s.info, {}};
        r.entries.resize(s.size / sizeof(elf64_rela));
        memcpy(r.entries.data(), data + s.offset, s.size);
        const elf64_section_header &target = sections_[s.info];
        for (const elf64_rela &e : r.entries) {
            if (elf_rela_symbol(e) >= symbols_.size())
                return fail(error, "relocation against a missing symbol");
            if (e.offset > target.size || target.size - e.offset < 4)
                return fail(error, "relocation outside its section");
        }
        relocs_.push_back(std::move(r));
    }
    return true;
}

size_t object::find_section(std::string_view name) const {
    for (size_t i = 1; i < sections_.size(); i++)
        if (section_names_[i] == name)
            return i;
    return 0;
}

size_t object::find_symbol(std::string_view name) const {
    for (size_t i = 1; i < symbols_.size(); i++)
        if (elf_symbol_bind(symbols_[i]) != STB_LOCAL && symbol_names_[i] == name)
            return i;
    return 0;
}

} // namespace zk_elf
