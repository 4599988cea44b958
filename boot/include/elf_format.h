// ELF64 records and constants for x86-64, as the file format fixes them.
// Shared by the image's unpacking, the image builder, the module-file reader
// and the tests' ELF builder; each reader checks bounds on its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "record_check.h"


// Lays out the records of 64-bit ELF files and splits or joins the fields that share one integer.
// A reader starts at elf64_header, whose phoff and shoff lead to the program and section header
// tables; section headers then lead to symbols and relocations. Records refer to each other by
// index, and to names by byte offset into a string table. Fields are in native byte order, so
// laying these structs over file bytes needs a little-endian host.
constexpr uint8_t ELF_MAGIC[4] = {0x7f, 'E', 'L', 'F'};
enum : uint8_t {
    // The first three names are positions in ident, the last three the values expected there:
    // ident[ELF_IDENT_CLASS] is ELF_CLASS64, that is, byte 4 is 2.
    ELF_IDENT_CLASS = 4,
    ELF_IDENT_DATA = 5,
    ELF_IDENT_VERSION = 6,
    ELF_CLASS64 = 2,
    ELF_DATA_LSB = 1,
    ELF_VERSION_CURRENT = 1,
};

enum : uint16_t { ET_REL = 1, ET_EXEC = 2, ET_DYN = 3 };
enum : uint16_t { EM_X86_64 = 62 };

struct __attribute__((packed)) elf64_header {
    uint8_t ident[16];
    uint16_t type;
    uint16_t machine;
    uint32_t version;
    uint64_t entry;
    // Program header i is at phoff + i * phentsize: with 64 and 56, the third one starts at 176.
    uint64_t phoff;
    uint64_t shoff;
    uint32_t flags;
    uint16_t ehsize;
    uint16_t phentsize;
    uint16_t phnum;
    uint16_t shentsize;
    // ELF stores 0 here when there are SHN_LORESERVE or more sections; the count is then in the
    // size field of section header 0.
    uint16_t shnum;
    uint16_t shstrndx;
};
static_assert(sizeof(elf64_header) == 64);
ZK_CHECK_OFFSET(elf64_header, type, 0x10);
ZK_CHECK_OFFSET(elf64_header, machine, 0x12);
ZK_CHECK_OFFSET(elf64_header, version, 0x14);
ZK_CHECK_OFFSET(elf64_header, entry, 0x18);
ZK_CHECK_OFFSET(elf64_header, phoff, 0x20);
ZK_CHECK_OFFSET(elf64_header, shoff, 0x28);
ZK_CHECK_OFFSET(elf64_header, flags, 0x30);
ZK_CHECK_OFFSET(elf64_header, ehsize, 0x34);
ZK_CHECK_OFFSET(elf64_header, phentsize, 0x36);
ZK_CHECK_OFFSET(elf64_header, phnum, 0x38);
ZK_CHECK_OFFSET(elf64_header, shentsize, 0x3a);
ZK_CHECK_OFFSET(elf64_header, shnum, 0x3c);
ZK_CHECK_OFFSET(elf64_header, shstrndx, 0x3e);

enum : uint32_t { PT_NULL = 0, PT_LOAD = 1 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

struct __attribute__((packed)) elf64_program_header {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    // May be smaller than memsz, and the rest is zero-filled: 0x1000 and 0x1800 leave 0x800 zero
    // bytes.
    uint64_t filesz;
    uint64_t memsz;
    uint64_t align;
};
static_assert(sizeof(elf64_program_header) == 56);
ZK_CHECK_OFFSET(elf64_program_header, flags, 0x04);
ZK_CHECK_OFFSET(elf64_program_header, offset, 0x08);
ZK_CHECK_OFFSET(elf64_program_header, vaddr, 0x10);
ZK_CHECK_OFFSET(elf64_program_header, paddr, 0x18);
ZK_CHECK_OFFSET(elf64_program_header, filesz, 0x20);
ZK_CHECK_OFFSET(elf64_program_header, memsz, 0x28);
ZK_CHECK_OFFSET(elf64_program_header, align, 0x30);

enum : uint32_t {
    SHT_NULL = 0,
    SHT_PROGBITS = 1,
    SHT_SYMTAB = 2,
    SHT_STRTAB = 3,
    SHT_RELA = 4,
    // Takes no space in the file, so its size must not be checked against the file's length.
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHT_RELR = 19,
};
// These bits differ from the PF_ ones: 1 means writable here but executable there, so flags need
// translating, not copying.
enum : uint64_t { SHF_WRITE = 0x1, SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4, SHF_INFO_LINK = 0x40 };
enum : uint16_t {
    SHN_UNDEF = 0,
    // Values from here up are markers, not section indexes, and have to be sorted out before shndx
    // is used to index a table.
    SHN_LORESERVE = 0xff00,
    SHN_ABS = 0xfff1,
    SHN_COMMON = 0xfff2,
    SHN_XINDEX = 0xffff,
};

struct __attribute__((packed)) elf64_section_header {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    // The meaning of link and info depends on type. A symbol table links to its string table; a
    // relocation section links to its symbol table, and info names the section it patches.
    uint32_t link;
    uint32_t info;
    uint64_t addralign;
    uint64_t entsize;
};
static_assert(sizeof(elf64_section_header) == 64);
ZK_CHECK_OFFSET(elf64_section_header, type, 0x04);
ZK_CHECK_OFFSET(elf64_section_header, flags, 0x08);
ZK_CHECK_OFFSET(elf64_section_header, addr, 0x10);
ZK_CHECK_OFFSET(elf64_section_header, offset, 0x18);
ZK_CHECK_OFFSET(elf64_section_header, size, 0x20);
ZK_CHECK_OFFSET(elf64_section_header, link, 0x28);
ZK_CHECK_OFFSET(elf64_section_header, info, 0x2c);
ZK_CHECK_OFFSET(elf64_section_header, addralign, 0x30);
ZK_CHECK_OFFSET(elf64_section_header, entsize, 0x38);

enum : uint8_t { STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2 };
enum : uint8_t { STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4 };

struct __attribute__((packed)) elf64_symbol {
    uint32_t name;
    uint8_t info; // binding << 4 | type
    uint8_t other;
    uint16_t shndx;
    // In an ET_REL file this is an offset within section shndx; for SHN_COMMON it is the required
    // alignment.
    uint64_t value;
    uint64_t size;
};
static_assert(sizeof(elf64_symbol) == 24);
ZK_CHECK_OFFSET(elf64_symbol, info, 0x04);
ZK_CHECK_OFFSET(elf64_symbol, other, 0x05);
ZK_CHECK_OFFSET(elf64_symbol, shndx, 0x06);
ZK_CHECK_OFFSET(elf64_symbol, value, 0x08);
ZK_CHECK_OFFSET(elf64_symbol, size, 0x10);

constexpr uint8_t elf_symbol_bind(const elf64_symbol &s) {
    return uint8_t(s.info >> 4);
}
constexpr uint8_t elf_symbol_type(const elf64_symbol &s) {
    return uint8_t(s.info & 0xf);
}
constexpr uint8_t elf_symbol_info(uint8_t bind, uint8_t type) {
    // Masking type keeps it out of the binding bits. STB_GLOBAL and STT_FUNC give 0x12, which the
    // two functions above split into 1 and 2 again.
    return uint8_t(bind << 4 | (type & 0xf));
}

enum : uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_PLT32 = 4,
    R_X86_64_GOTPCREL = 9,
    R_X86_64_32 = 10,
    // R_X86_64_32 needs a value that survives zero extension from 32 bits, R_X86_64_32S one that
    // survives sign extension, as addresses in the top 2 GiB do.
    R_X86_64_32S = 11,
    R_X86_64_PC64 = 24,
    R_X86_64_GOTPCRELX = 41,
    R_X86_64_REX_GOTPCRELX = 42,
};

struct __attribute__((packed)) elf64_rela {
    uint64_t offset;
    uint64_t info; // symbol << 32 | type
    // Signed, and often -4 for PC-relative types: the processor counts from the end of the 4-byte
    // field, the relocation from its start.
    int64_t addend;
};
static_assert(sizeof(elf64_rela) == 24);
ZK_CHECK_OFFSET(elf64_rela, info, 0x08);
ZK_CHECK_OFFSET(elf64_rela, addend, 0x10);

constexpr uint32_t elf_rela_symbol(const elf64_rela &r) {
    return uint32_t(r.info >> 32);
}
constexpr uint32_t elf_rela_type(const elf64_rela &r) {
    return uint32_t(r.info);
}
constexpr uint64_t elf_rela_info(uint32_t symbol, uint32_t type) {
    // Symbol is widened before the shift so that its bits are kept: symbol 5 with type 2 gives
    // 0x500000002.
    return uint64_t(symbol) << 32 | type;
}

