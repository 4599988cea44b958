// The PE32+ view of the boot image: the MS-DOS and PE headers over the boot
// sector, four sections whose file offsets equal their virtual addresses, and
// the .compat record list for 32-bit firmware.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "elf_file.h"
#include "layout.h"

namespace mkimage {

constexpr uint32_t PE_SIGNATURE_OFFSET = 0x40;
constexpr uint32_t PE_SECTION_TABLE_OFFSET = 0xf8;
constexpr uint32_t PE_HEADER_END = 0x198;
constexpr uint32_t PE_SECTION_COUNT = 4;
constexpr uint32_t PE_OPTIONAL_HEADER_SIZE = 0xa0;
constexpr uint32_t PE_DIRECTORY_COUNT = 6;
constexpr uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
constexpr uint32_t PE_SIZE_OF_HEADERS = 0x1000;
constexpr uint32_t PE_SETUP_RVA = 0x1000;
constexpr uint32_t PE_COMPAT_RVA = 0x4000;
constexpr uint32_t HANDOVER_64_DISTANCE = 0x200;

constexpr uint32_t PE_SCN_CODE = 0x20;
constexpr uint32_t PE_SCN_INITIALIZED_DATA = 0x40;
constexpr uint32_t PE_SCN_DISCARDABLE = 0x02000000;
constexpr uint32_t PE_SCN_EXECUTE = 0x20000000;
constexpr uint32_t PE_SCN_READ = 0x40000000;
constexpr uint32_t PE_SCN_WRITE = 0x80000000;

// Head offsets of the UEFI entries and of the initialised data, from the link.
struct pe_link {
    uint64_t pe_entry = 0;   // efi_pe_start
    uint64_t pe32_entry = 0; // efi32_pe_start
    uint64_t handover32 = 0; // efi32_handover_start
    uint64_t handover64 = 0; // efi64_handover_jump
    uint64_t data_start = 0; // the .data output section
};

pe_link read_pe_link(const elf_file &image);

struct pe_section {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_pointer;
    uint32_t characteristics;
};

struct pe_view {
    uint32_t entry_point = 0;
    uint32_t size_of_code = 0;
    uint32_t size_of_initialized_data = 0;
    uint32_t size_of_image = 0;
    uint32_t compat_entry = 0;
    std::array<pe_section, PE_SECTION_COUNT> sections{};
};

// Computes the header fields and checks the rules they rely on: every entry
// in .text, the 64-bit handover entry 0x200 past the 32-bit one, .data on a
// page boundary with its initialised bytes ending the file.
pe_view make_pe_view(const pe_link &pe, const image_link &link);

// Writes the headers into the first sector (up to image_header) and the
// compat record list at the start of the .compat page. file must be the
// assembled image.
void write_pe_view(std::vector<uint8_t> &file, const pe_view &view);

} // namespace mkimage
