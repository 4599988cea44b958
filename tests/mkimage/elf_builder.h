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

// Tests fill this by position, so the field order is part of the interface: vaddr comes before
// paddr, unlike the usual way of thinking "load address first". The default flags value 5 is read
// plus execute (4 + 1), and the default alignment is 2 MiB.
struct segment {
    uint32_t type = PT_LOAD;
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
    uint32_t type = SHT_PROGBITS;
    uint64_t flags = 0;
    uint64_t addr = 0;
    // For SHT_NOBITS this is only the recorded size. For other types that many zero bytes go into
    // the file, since a section here carries no contents of its own.
    uint64_t size = 0;
};

struct symbol {
    std::string name;
    uint64_t value = 0;
    // The index matches the file because build() puts the null header at 0 and the given sections
    // straight after it, before any table it adds itself.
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
    uint16_t type = ET_EXEC;
    uint64_t entry = 0x1000000;
    std::vector<segment> segments;
    std::vector<section> sections;
    std::vector<symbol> symbols;
    std::vector<relocation> relocations;
    uint64_t min_size = 0;
    // Grow the file so that every segment's contents lie inside it.
    bool cover_segments = true;

    // Lays the file out front to back: ELF header, program headers, section contents, symbol
    // table, its strings, RELA sections, section names, padding, section headers. The two leading
    // headers are written last, over space kept for them, because they need offsets and counts
    // known only at the end.
    std::vector<uint8_t> build() const {
        std::vector<uint8_t> out(
            sizeof(elf64_header) + sizeof(elf64_program_header) * segments.size(), 0);
        // Both string tables start with a NUL, so name offset 0 is the empty name that the null
        // section and null symbol refer to.
        std::string shstr(1, '\0'), str(1, '\0');
        using header = elf64_section_header;
        std::vector<header> headers(1, header{});
        auto add_name = [](std::string &table, const std::string &name) {
            uint32_t at = uint32_t(table.size());
            table += name;
            table += '\0';
            return at;
        };
        // Returns the file offset at which the data landed, which callers store in a header. It
        // resizes the vector, so no pointer into out may be kept across a call.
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
            // Contents follow the headers and are not placed at a segment's offset. With one
            // segment the first section starts at 64 + 56 = 0x78, even if the segment starts at
            // 0x1000.
            if (s.type != SHT_NOBITS) out.resize(out.size() + s.size);
            headers.push_back(h);
        }
        // Symbols: null first.
        std::vector<elf64_symbol> syms(1, elf64_symbol{});
        for (const symbol &s : symbols) {
            elf64_symbol e{};
            e.name = add_name(str, s.name);
            e.info = elf_symbol_info(STB_GLOBAL, STT_NOTYPE);
            e.shndx = s.shndx;
            e.value = s.value;
            syms.push_back(e);
        }
        // With one given section the order is null 0, .text 1, .symtab 2, .strtab 3, then any RELA
        // sections, then .shstrtab. RELA headers link back to this index.
        uint32_t symtab_index = uint32_t(headers.size());
        header symtab{};
        symtab.name = add_name(shstr, ".symtab");
        symtab.type = SHT_SYMTAB;
        symtab.offset = append(syms.data(), syms.size() * sizeof(elf64_symbol));
        symtab.size = syms.size() * sizeof(elf64_symbol);
        // Points at the string table, which must therefore be the very next header pushed.
        symtab.link = symtab_index + 1;
        // For a symbol table, info is the index of the first non-local symbol. Only the null
        // symbol comes before the global ones, so it is 1.
        symtab.info = 1;
        symtab.entsize = sizeof(elf64_symbol);
        headers.push_back(symtab);
        header strtab{};
        strtab.name = add_name(shstr, ".strtab");
        strtab.type = SHT_STRTAB;
        strtab.offset = append(str.data(), str.size());
        strtab.size = str.size();
        headers.push_back(strtab);
        // One RELA section per relocated section, in section order.
        for (uint32_t target = 1; target <= sections.size(); ++target) {
            std::vector<elf64_rela> entries;
            for (const relocation &r : relocations)
                if (r.section == target)
                    entries.push_back({r.offset, elf_rela_info(r.symbol, r.type), 0});
            // A section without relocations gets no RELA section at all, so clearing the
            // relocations list gives a file like one linked without them.
            if (entries.empty()) continue;
            header h{};
            h.name = add_name(shstr, ".rela" + sections[target - 1].name);
            h.type = SHT_RELA;
            h.size = entries.size() * sizeof(elf64_rela);
            h.offset = append(entries.data(), h.size);
            h.link = symtab_index;
            h.info = target;
            h.entsize = sizeof(elf64_rela);
            headers.push_back(h);
        }
        header names{};
        // The table's own name has to go in before the table is appended below, or its header
        // would point past the written bytes.
        names.name = add_name(shstr, ".shstrtab");
        names.type = SHT_STRTAB;
        uint16_t shstrndx = uint16_t(headers.size());
        headers.push_back(names);
        headers.back().offset = append(shstr.data(), shstr.size());
        headers.back().size = shstr.size();

        uint64_t needed = min_size;
        for (const segment &s : segments)
            if (cover_segments) needed = std::max(needed, s.offset + s.filesz);
        // Only ever grows the file. A segment at 0x1000 with 0x100 bytes needs 0x1100, and the gap
        // after the tables is zeros.
        if (out.size() < needed) out.resize(needed);
        // Section headers hold 64-bit fields, so their table starts on an 8-byte boundary.
        while (out.size() % 8)
            out.push_back(0);
        uint64_t shoff = out.size();
        append(headers.data(), headers.size() * sizeof(header));

        elf64_header eh{};
        std::memcpy(eh.ident, ELF_MAGIC, 4);
        eh.ident[ELF_IDENT_CLASS] = ELF_CLASS64;
        eh.ident[ELF_IDENT_DATA] = ELF_DATA_LSB;
        eh.ident[ELF_IDENT_VERSION] = ELF_VERSION_CURRENT;
        eh.type = type;
        eh.machine = EM_X86_64;
        eh.version = ELF_VERSION_CURRENT;
        eh.entry = entry;
        // A file without program headers has offset 0 here, not the end of the ELF header.
        eh.phoff = segments.empty() ? 0 : sizeof(elf64_header);
        eh.shoff = shoff;
        eh.ehsize = sizeof(elf64_header);
        eh.phentsize = sizeof(elf64_program_header);
        eh.phnum = uint16_t(segments.size());
        eh.shentsize = sizeof(header);
        eh.shnum = uint16_t(headers.size());
        eh.shstrndx = shstrndx;
        std::memcpy(out.data(), &eh, sizeof eh);
        for (size_t i = 0; i < segments.size(); ++i) {
            const segment &s = segments[i];
            elf64_program_header ph{s.type,  s.flags,  s.offset, s.vaddr,
                                    s.paddr, s.filesz, s.memsz,  s.align};
            std::memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
        }
        return out;
    }
};

} // namespace test_elf
