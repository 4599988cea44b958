// The kernel's relocation lists, taken from a kernel ELF linked with
// --emit-relocs. Each item is the low 32 bits of the link-time virtual address
// of a field that the boot image patches when the kernel runs elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace mkimage {

struct relocation_lists {
    std::vector<uint32_t> list64;         // u64 fields: += delta
    std::vector<uint32_t> list32;         // u32 fields: += delta
    std::vector<uint32_t> list_inverse32; // u32 fields: -= delta
};

// "R_X86_64_PC64 (24)" for a known type, the number alone for another.
std::string relocation_type_name(uint32_t type);

// Sorts every relocation of the kernel's allocated sections into the three
// lists. relocation_window is the size of the part of the output area that
// relocated fields may lie in; any field outside it is an error, and so is a
// kernel without relocation sections for its allocated sections.
relocation_lists extract_relocation_lists(const elf_file &kernel, uint64_t relocation_window);

// The lists as they follow the ELF image: in ascending memory order a zero,
// the 64-bit items, a zero, the inverse items, a zero, the 32-bit items.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists);

} // namespace mkimage
