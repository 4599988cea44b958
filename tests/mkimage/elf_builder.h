// Builds small ELF64 x86-64 files in memory for the image builder's tests:
// program headers, sections (section 0 and the name table added here), one
// symbol table and RELA sections against it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "elf_file.h"

namespace test_elf {

struct segment {
    uint32_t type = mkimage::PT_LOAD;
    uint32_t flags = 5;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 0x200000;
};

struct section {
    std::string name;
    uint32_t type = mkimage::SHT_PROGBITS;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t size = 0;
};

struct symbol {
    std::string name;
    uint64_t value = 0;
    uint16_t shndx = 0; // index into the sections given (1-based, as in the file)
};

struct relocation {
    uint32_t section = 0; // index of the relocated section (1-based)
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0; // 0 = the null symbol
};

class builder {
  public:
    uint16_t type = mkimage::ET_EXEC;
    uint64_t entry = 0x1000000;
    std::vector<segment> segments;
    std::vector<section> sections;
    std::vector<symbol> symbols;
    std::vector<relocation> relocations;
    uint64_t min_size = 0;
    // Grow the file so that every segment's contents lie inside it.
    bool cover_segments = true;

    std::vector<uint8_t> build() const {
        std::vector<uint8_t> out(64 + 56 * segments.size(), 0);
        std::string shstr(1, '\0'), str(1, '\0');
        struct header {
            uint32_t name, type;
            uint64_t flags, addr, offset, size;
            uint32_t link, info;
            uint64_t align, entsize;
        };
        std::vector<header> headers(1, header{});
        auto add_name = [](std::string &table, const std::string &name) {
            uint32_t at = uint32_t(table.size());
            table += name;
            table += '\0';
            return at;
        };
        auto append = [&out](const void *data, size_t size) {
            uint64_t at = out.size();
            out.resize(at + size);
            if (size) std::memcpy(out.data() + at, data, size);
            return at;
        };
        for (const section &s : sections) {
            header h{};
            h.name = add_name(shstr, s.name);
            h.type = s.type;
            h.flags = s.flags;
            h.addr = s.addr;
            h.size = s.size;
            h.offset = out.size();
            if (s.type != mkimage::SHT_NOBITS) out.resize(out.size() + s.size);
            headers.push_back(h);
        }
        // Symbols: null first.
        std::vector<uint8_t> syms(24, 0);
        for (const symbol &s : symbols) {
            uint8_t e[24] = {};
            uint32_t n = add_name(str, s.name);
            std::memcpy(e, &n, 4);
            e[4] = 0x10; // global, no type
            std::memcpy(e + 6, &s.shndx, 2);
            std::memcpy(e + 8, &s.value, 8);
            syms.insert(syms.end(), e, e + 24);
        }
        uint32_t symtab_index = uint32_t(headers.size());
        header symtab{};
        symtab.name = add_name(shstr, ".symtab");
        symtab.type = mkimage::SHT_SYMTAB;
        symtab.offset = append(syms.data(), syms.size());
        symtab.size = syms.size();
        symtab.link = symtab_index + 1;
        symtab.info = 1;
        symtab.entsize = 24;
        headers.push_back(symtab);
        header strtab{};
        strtab.name = add_name(shstr, ".strtab");
        strtab.type = 3;
        strtab.offset = append(str.data(), str.size());
        strtab.size = str.size();
        headers.push_back(strtab);
        // One RELA section per relocated section, in section order.
        for (uint32_t target = 1; target <= sections.size(); ++target) {
            std::vector<uint8_t> entries;
            for (const relocation &r : relocations) {
                if (r.section != target) continue;
                uint8_t e[24] = {};
                uint64_t info = (uint64_t(r.symbol) << 32) | r.type;
                std::memcpy(e, &r.offset, 8);
                std::memcpy(e + 8, &info, 8);
                entries.insert(entries.end(), e, e + 24);
            }
            if (entries.empty()) continue;
            header h{};
            h.name = add_name(shstr, ".rela" + sections[target - 1].name);
            h.type = mkimage::SHT_RELA;
            h.offset = append(entries.data(), entries.size());
            h.size = entries.size();
            h.link = symtab_index;
            h.info = target;
            h.entsize = 24;
            headers.push_back(h);
        }
        header names{};
        names.name = add_name(shstr, ".shstrtab");
        names.type = 3;
        uint16_t shstrndx = uint16_t(headers.size());
        headers.push_back(names);
        headers.back().offset = append(shstr.data(), shstr.size());
        headers.back().size = shstr.size();

        uint64_t needed = min_size;
        for (const segment &s : segments)
            if (cover_segments) needed = std::max(needed, s.offset + s.filesz);
        if (out.size() < needed) out.resize(needed);
        while (out.size() % 8)
            out.push_back(0);
        uint64_t shoff = out.size();
        for (const header &h : headers) {
            uint8_t e[64] = {};
            std::memcpy(e, &h.name, 4);
            std::memcpy(e + 4, &h.type, 4);
            std::memcpy(e + 8, &h.flags, 8);
            std::memcpy(e + 0x10, &h.addr, 8);
            std::memcpy(e + 0x18, &h.offset, 8);
            std::memcpy(e + 0x20, &h.size, 8);
            std::memcpy(e + 0x28, &h.link, 4);
            std::memcpy(e + 0x2c, &h.info, 4);
            std::memcpy(e + 0x38, &h.entsize, 8);
            out.insert(out.end(), e, e + 64);
        }

        static const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(out.data(), ident, 16);
        put16(out, 0x10, type);
        put16(out, 0x12, mkimage::EM_X86_64);
        put32(out, 0x14, 1);
        put64(out, 0x18, entry);
        put64(out, 0x20, segments.empty() ? 0 : 64);
        put64(out, 0x28, shoff);
        put16(out, 0x34, 64);
        put16(out, 0x36, 56);
        put16(out, 0x38, uint16_t(segments.size()));
        put16(out, 0x3a, 64);
        put16(out, 0x3c, uint16_t(headers.size()));
        put16(out, 0x3e, shstrndx);
        for (size_t i = 0; i < segments.size(); ++i) {
            const segment &s = segments[i];
            uint64_t p = 64 + 56 * i;
            put32(out, p, s.type);
            put32(out, p + 4, s.flags);
            put64(out, p + 8, s.offset);
            put64(out, p + 0x10, s.vaddr);
            put64(out, p + 0x18, s.paddr);
            put64(out, p + 0x20, s.filesz);
            put64(out, p + 0x28, s.memsz);
            put64(out, p + 0x30, s.align);
        }
        return out;
    }

  private:
    static void put16(std::vector<uint8_t> &b, uint64_t at, uint16_t v) {
        std::memcpy(&b[at], &v, 2);
    }
    static void put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
        std::memcpy(&b[at], &v, 4);
    }
    static void put64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) {
        std::memcpy(&b[at], &v, 8);
    }
};

} // namespace test_elf
