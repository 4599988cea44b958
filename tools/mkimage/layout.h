// Layout rules of the boot image: what the kernel ELF must look like, the
// sizes derived from it, the checks on the linked protected-mode part, and
// the file itself (boot sector, header, setup sectors, protected-mode part).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot_block.h"
#include "elf_file.h"

namespace mkimage {

constexpr uint64_t KERNEL_VIRTUAL_BASE = 0xffffffff81000000;
constexpr uint64_t KERNEL_VIRTUAL_OFFSET = KERNEL_VIRTUAL_BASE - KERNEL_LINK_ADDRESS;
constexpr uint64_t SEGMENT_ALIGNMENT = 0x200000;
constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PAGE_TABLE_PAGES = 33;
constexpr uint32_t BOOT_ENTRY64_OFFSET = 0x200;
// The version text lies in the last setup sector.
constexpr uint32_t VERSION_TEXT_FILE_OFFSET = IMAGE_HEAD_FILE_OFFSET - 0x200;
constexpr size_t VERSION_TEXT_MAX = 0x1ff;

inline uint64_t round_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

struct kernel_layout {
    uint64_t memory_size = 0;       // end of the highest segment in memory, from the link address
    uint64_t text_size = 0;         // end of the highest executable segment, page-rounded
    uint64_t relocation_window = 0; // end of the highest segment's file contents
};

// Checks the LOAD segments and the entry against what unpacking relies on.
kernel_layout check_kernel(const elf_file &kernel);

// Head offsets of the linked protected-mode part.
struct image_link {
    uint64_t entry32 = 0;
    uint64_t entry64 = 0;
    uint64_t payload_start = 0;
    uint64_t init_data_end = 0;
    uint64_t uninit_data_end = 0;
    uint64_t page_table_area = 0;
    uint64_t image_extent = 0;
    uint64_t info_record_offset = 0;
};

// Reads the layout symbols and checks the link: entry offsets, order of the
// parts, and no run-time relocations.
image_link read_image_link(const elf_file &image);

// Where a layout rule is broken, with the values involved.
void check_image_link(const image_link &link, uint64_t payload_size);

// Output area on both boot paths: the larger of the decompressed length and
// the kernel memory size, rounded up to 2 MiB.
uint64_t output_size(uint64_t decompressed_length, uint64_t memory_size);

// How far the decoded data must stay below the end of the payload when both
// share memory (see layout.cpp).
uint64_t decode_margin(uint64_t decompressed_length);

struct working_area_input {
    image_link link;
    uint64_t payload_size = 0;
    uint64_t decompressed_length = 0;
    uint64_t memory_size = 0;
};

uint64_t compute_working_size(const working_area_input &in);
// Fails unless working_size satisfies every rule compute_working_size uses.
void check_working_size(const working_area_input &in, uint64_t working_size);

// The boot protocol header with every build-dependent value filled in.
image_header make_image_header(const image_link &link, uint64_t payload_size,
                               uint64_t working_size);

// Head offsets 0 to INIT_DATA_END of the linked image.
std::vector<uint8_t> extract_protected_part(const elf_file &image, const image_link &link);

// The real-mode setup as linked: its symbols, and its bytes from offset 0
// (segment offset = file offset).
constexpr uint32_t SETUP_ENTRY_OFFSET = 0x26c;
constexpr uint32_t SETUP_HOLE_START = 0x4000; // the PE view's compat record
constexpr uint32_t SETUP_HOLE_END = 0x4009;
constexpr uint32_t SETUP_FOOTPRINT_LIMIT = 0x7000;
constexpr uint32_t SETUP_SIGNATURE_VALUE = 0x5a5aaa55;

struct setup_part {
    uint64_t entry = 0;
    uint64_t signature = 0;
    uint64_t init_end = 0;
    uint64_t uninit_end = 0;
    std::vector<uint8_t> bytes;
};

setup_part read_setup_part(const elf_file &link, std::vector<uint8_t> bytes);
// Where the setup breaks a rule of the setup sectors, with the offsets.
void check_setup_part(const setup_part &setup);
// Setup sectors (after the boot sector) the setup's bytes occupy.
uint32_t setup_sectors_needed(const setup_part &setup);

// Boot sector, 39 setup sectors, then the protected-mode part at 0x5000.
std::vector<uint8_t> assemble_image_file(const image_header &header,
                                         const std::string &version_text,
                                         const std::vector<uint8_t> &protected_part,
                                         const setup_part *setup = nullptr);

} // namespace mkimage
