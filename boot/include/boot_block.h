// Records shared by boot loaders, the setup, the UEFI stub, the decompressor
// and the kernel. These are formats: offsets and widths are binding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "record_check.h"

// Fixes the byte layout of the 4 KiB boot_block and of the records built into it or used beside
// it. The screen, EFI, memory map, disk and header records come first because boot_block embeds
// them by value. Each record is packed, and a size assertion plus offset checks after it stop the
// build when a member moves. Several 64-bit addresses are stored as separate low and high halves,
// sometimes in different records, so a reader has to join them as boot_block_cmdline_address does.
struct __attribute__((packed)) display_info {
    uint8_t cursor_x;
    uint8_t cursor_y;
    // Sixteen bits end at 65535 KiB, just under 64 MiB; larger amounts need the 32-bit
    // alt_memory_kib in boot_block.
    uint16_t ext_memory_kib;
    uint16_t video_page;
    uint8_t video_mode;
    uint8_t text_columns;
    uint8_t display_flags; // bit 0: cursor hidden
    uint8_t reserved_09;
    uint16_t ega_info;
    uint8_t reserved_0c[2];
    uint8_t text_rows;
    uint8_t video_type;
    uint16_t font_height;
    uint16_t fb_width;
    uint16_t fb_height;
    uint16_t fb_depth;
    // Lower 32 bits only. A frame buffer above 4 GiB also needs fb_base_high, which lies at 0x3a
    // and not next to this field.
    uint32_t fb_base_low;
    // In 64 KiB units when the BIOS setup set a VESA mode, in bytes from the
    // UEFI stub.
    uint32_t fb_size;
    uint8_t reserved_20[4];
    uint16_t fb_line_length;
    // Each size and pos pair gives a channel's width in bits and the position of its lowest bit in
    // a pixel: size 8 with pos 16 means bits 16 to 23.
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t reserved_size;
    uint8_t reserved_pos;
    uint16_t vesa_pm_segment;
    uint16_t vesa_pm_offset;
    uint16_t fb_pages;
    uint16_t vesa_attributes;
    // This field at 0x36 and fb_base_high at 0x3a are not 4-byte aligned. Without packing, two
    // bytes of padding would go in here and the record would outgrow its 64 bytes.
    uint32_t fb_capabilities;
    uint32_t fb_base_high;
    uint8_t reserved_3e[2];
};
// The offset checks cannot notice a change in the width of the last member; only the size
// assertion does.
static_assert(sizeof(display_info) == 64);
ZK_CHECK_OFFSET(display_info, cursor_x, 0x00);
ZK_CHECK_OFFSET(display_info, cursor_y, 0x01);
ZK_CHECK_OFFSET(display_info, ext_memory_kib, 0x02);
ZK_CHECK_OFFSET(display_info, video_page, 0x04);
ZK_CHECK_OFFSET(display_info, video_mode, 0x06);
ZK_CHECK_OFFSET(display_info, text_columns, 0x07);
ZK_CHECK_OFFSET(display_info, display_flags, 0x08);
ZK_CHECK_OFFSET(display_info, reserved_09, 0x09);
ZK_CHECK_OFFSET(display_info, ega_info, 0x0a);
ZK_CHECK_OFFSET(display_info, reserved_0c, 0x0c);
ZK_CHECK_OFFSET(display_info, text_rows, 0x0e);
ZK_CHECK_OFFSET(display_info, video_type, 0x0f);
ZK_CHECK_OFFSET(display_info, font_height, 0x10);
ZK_CHECK_OFFSET(display_info, fb_width, 0x12);
ZK_CHECK_OFFSET(display_info, fb_height, 0x14);
ZK_CHECK_OFFSET(display_info, fb_depth, 0x16);
ZK_CHECK_OFFSET(display_info, fb_base_low, 0x18);
ZK_CHECK_OFFSET(display_info, fb_size, 0x1c);
ZK_CHECK_OFFSET(display_info, reserved_20, 0x20);
ZK_CHECK_OFFSET(display_info, fb_line_length, 0x24);
ZK_CHECK_OFFSET(display_info, red_size, 0x26);
ZK_CHECK_OFFSET(display_info, red_pos, 0x27);
ZK_CHECK_OFFSET(display_info, green_size, 0x28);
ZK_CHECK_OFFSET(display_info, green_pos, 0x29);
ZK_CHECK_OFFSET(display_info, blue_size, 0x2a);
ZK_CHECK_OFFSET(display_info, blue_pos, 0x2b);
ZK_CHECK_OFFSET(display_info, reserved_size, 0x2c);
ZK_CHECK_OFFSET(display_info, reserved_pos, 0x2d);
ZK_CHECK_OFFSET(display_info, vesa_pm_segment, 0x2e);
ZK_CHECK_OFFSET(display_info, vesa_pm_offset, 0x30);
ZK_CHECK_OFFSET(display_info, fb_pages, 0x32);
ZK_CHECK_OFFSET(display_info, vesa_attributes, 0x34);
ZK_CHECK_OFFSET(display_info, fb_capabilities, 0x36);
ZK_CHECK_OFFSET(display_info, fb_base_high, 0x3a);
ZK_CHECK_OFFSET(display_info, reserved_3e, 0x3e);

enum : uint8_t {
    VIDEO_TYPE_VGA_TEXT = 0x01,
    VIDEO_TYPE_VESA_LFB = 0x23,
    VIDEO_TYPE_EFI_FB = 0x70,
};

// The memory map is an array whose stride is descriptor_size, not the size of a compiled-in
// struct, since UEFI firmware may use longer descriptors. A map of 4800 bytes with a stride of 48
// has 100 of them. Both addresses are split: system_table_high 1 with system_table_low 0x7f000000
// means 0x17f000000.
struct __attribute__((packed)) efi_boot_info {
    // Four characters without a terminating zero, so comparisons need an explicit length of 4.
    char loader_signature[4]; // "EL64" or "EL32"
    uint32_t system_table_low;
    uint32_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t memory_map_low;
    uint32_t memory_map_size;
    uint32_t system_table_high;
    uint32_t memory_map_high;
};
static_assert(sizeof(efi_boot_info) == 32);
ZK_CHECK_OFFSET(efi_boot_info, loader_signature, 0x00);
ZK_CHECK_OFFSET(efi_boot_info, system_table_low, 0x04);
ZK_CHECK_OFFSET(efi_boot_info, descriptor_size, 0x08);
ZK_CHECK_OFFSET(efi_boot_info, descriptor_version, 0x0c);
ZK_CHECK_OFFSET(efi_boot_info, memory_map_low, 0x10);
ZK_CHECK_OFFSET(efi_boot_info, memory_map_size, 0x14);
ZK_CHECK_OFFSET(efi_boot_info, system_table_high, 0x18);
ZK_CHECK_OFFSET(efi_boot_info, memory_map_high, 0x1c);

// Packing keeps the stride at 20 bytes; natural alignment would make it 24 and misplace each entry
// after the first. In boot_block the second entry starts at 0x2e4, so its 64-bit fields are not
// 8-byte aligned and should be read through the struct, not through a plain uint64_t pointer.
struct __attribute__((packed)) memory_map_entry {
    uint64_t address;
    uint64_t size;
    uint32_t type;
};
static_assert(sizeof(memory_map_entry) == 20);
ZK_CHECK_OFFSET(memory_map_entry, address, 0x00);
ZK_CHECK_OFFSET(memory_map_entry, size, 0x08);
ZK_CHECK_OFFSET(memory_map_entry, type, 0x10);

// The numbers have gaps (there is no 6) and one lies far from the rest, so they cannot serve as
// array indexes.
enum : uint32_t {
    MEMORY_MAP_USABLE = 1,
    MEMORY_MAP_RESERVED = 2,
    MEMORY_MAP_ACPI_RECLAIM = 3,
    MEMORY_MAP_ACPI_NVS = 4,
    MEMORY_MAP_UNUSABLE = 5,
    MEMORY_MAP_PERSISTENT = 7,
    MEMORY_MAP_SOFT_RESERVED = 0xefffffff,
};

// Header of one link in the chain that starts at boot_data_head. next holds an address and 0 ends
// the chain. The flexible data array adds nothing to sizeof, so an entry with 32 bytes of data
// takes 48 bytes.
struct __attribute__((packed)) boot_data_entry {
    uint64_t next;
    uint32_t type;
    uint32_t length;
    uint8_t data[];
};
static_assert(sizeof(boot_data_entry) == 16);
ZK_CHECK_OFFSET(boot_data_entry, next, 0x00);
ZK_CHECK_OFFSET(boot_data_entry, type, 0x08);
ZK_CHECK_OFFSET(boot_data_entry, length, 0x0c);
ZK_CHECK_OFFSET(boot_data_entry, data, 0x10);

enum : uint32_t {
    BOOT_DATA_MEMORY_MAP_EXT = 1,
    BOOT_DATA_PCI_ROM = 3,
    BOOT_DATA_EFI_STATE = 4,
    BOOT_DATA_APPLE_PROPERTIES = 5,
    BOOT_DATA_CC_BLOB = 7,
    // The entry's data is then a boot_data_indirect record, and the real type, length and address
    // have to be taken from that.
    BOOT_DATA_INDIRECT = 0x80000000,
};

// The boot protocol header: file offsets 0x1f1..0x26b of the image, and the
// same offsets inside boot_block.
struct __attribute__((packed)) image_header {
    uint8_t setup_sector_count;
    uint16_t root_flags_word;
    // Counted in units of 16 bytes: 0x10000 stands for 1 MiB.
    uint32_t protected_part_paragraphs;
    uint16_t unused_1f8;
    uint16_t video_mode_request;
    uint16_t root_device;
    // At 0x1fe these are the last two bytes of the first 512-byte sector, so the header straddles
    // a sector boundary and reading one sector does not fetch all of it.
    uint16_t boot_signature;
    // A short jump whose second byte, at 0x201, counts from 0x202. The boot protocol also uses
    // that byte to find the end of the header: an end at 0x26c gives 0x26c - 0x202 = 0x6a.
    uint8_t setup_jump[2];
    char header_magic[4]; // "HdrS"
    uint16_t protocol_version;
    uint32_t realmode_hook;
    uint16_t legacy_load_segment;
    // Counts from 0x200, not from the start of the file: 0x1000 points at file offset 0x1200.
    uint16_t version_string_offset;
    uint8_t loader_type;
    uint8_t load_flags;
    uint16_t setup_copy_size;
    uint32_t protected_entry;
    // The upper halves of the initrd address and size are not in this header but in boot_block, at
    // 0x0c0 and 0x0c4.
    uint32_t initrd_address_low;
    uint32_t initrd_size_low;
    uint32_t unused_220;
    // Has a meaning only while LOAD_FLAG_HEAP_END_SET is set in load_flags.
    uint16_t setup_heap_end;
    uint8_t loader_version_ext;
    uint8_t loader_type_ext;
    uint32_t cmdline_address_low;
    // Inclusive: with 0x7fffffff the last byte of the initrd may lie at exactly that address.
    uint32_t initrd_address_limit;
    uint32_t load_alignment;
    uint8_t relocatable;
    // An exponent, while load_alignment is in bytes: 21 here means 2 MiB.
    uint8_t min_alignment_log2;
    uint16_t ext_load_flags;
    uint32_t cmdline_limit;
    uint32_t platform_type;
    uint64_t platform_data;
    // Relative to the protected-mode part, not to the file. With that part at file offset 0x5000,
    // a value of 0x300 means 0x5300.
    uint32_t payload_start;
    uint32_t payload_size;
    uint64_t boot_data_head;
    uint64_t preferred_load_address;
    uint32_t working_size;
    uint32_t handover_entry_offset;
    uint32_t info_record_offset;
};
// 0x26c - 0x1f1 = 0x7b. Growing the header also means taking the same number of bytes from
// reserved_26c in boot_block.
static_assert(sizeof(image_header) == 0x7b);
// Subtracts the header's own start so that the list can use file offsets: 0x202 is checked as
// member offset 0x11.
#define ZK_HDR(field, off) ZK_CHECK_OFFSET(image_header, field, (off)-0x1f1)
ZK_HDR(setup_sector_count, 0x1f1);
ZK_HDR(root_flags_word, 0x1f2);
ZK_HDR(protected_part_paragraphs, 0x1f4);
ZK_HDR(unused_1f8, 0x1f8);
ZK_HDR(video_mode_request, 0x1fa);
ZK_HDR(root_device, 0x1fc);
ZK_HDR(boot_signature, 0x1fe);
ZK_HDR(setup_jump, 0x200);
ZK_HDR(header_magic, 0x202);
ZK_HDR(protocol_version, 0x206);
ZK_HDR(realmode_hook, 0x208);
ZK_HDR(legacy_load_segment, 0x20c);
ZK_HDR(version_string_offset, 0x20e);
ZK_HDR(loader_type, 0x210);
ZK_HDR(load_flags, 0x211);
ZK_HDR(setup_copy_size, 0x212);
ZK_HDR(protected_entry, 0x214);
ZK_HDR(initrd_address_low, 0x218);
ZK_HDR(initrd_size_low, 0x21c);
ZK_HDR(unused_220, 0x220);
ZK_HDR(setup_heap_end, 0x224);
ZK_HDR(loader_version_ext, 0x226);
ZK_HDR(loader_type_ext, 0x227);
ZK_HDR(cmdline_address_low, 0x228);
ZK_HDR(initrd_address_limit, 0x22c);
ZK_HDR(load_alignment, 0x230);
ZK_HDR(relocatable, 0x234);
ZK_HDR(min_alignment_log2, 0x235);
ZK_HDR(ext_load_flags, 0x236);
ZK_HDR(cmdline_limit, 0x238);
ZK_HDR(platform_type, 0x23c);
ZK_HDR(platform_data, 0x240);
ZK_HDR(payload_start, 0x248);
ZK_HDR(payload_size, 0x24c);
ZK_HDR(boot_data_head, 0x250);
ZK_HDR(preferred_load_address, 0x258);
ZK_HDR(working_size, 0x260);
ZK_HDR(handover_entry_offset, 0x264);
ZK_HDR(info_record_offset, 0x268);
#undef ZK_HDR

// load_flags bits
enum : uint8_t {
    LOAD_FLAG_LOADED_HIGH = 0x01,
    LOAD_FLAG_RANDOMISED = 0x02,
    LOAD_FLAG_HEAP_END_SET = 0x80,
};

// One disk of the setup's probe: BIOS int 13h functions 41h, 08h and 48h.
struct __attribute__((packed)) edd_record {
    uint8_t device;
    uint8_t version;
    uint16_t interface_support;
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    // The sector size at 0x18 of this block is at 0x20 of the record. Records are 82 bytes apart,
    // so a field's alignment can differ from one table entry to the next.
    uint8_t params[74]; // function 48h block: u16 size first, sector size at 0x18
};
static_assert(sizeof(edd_record) == 82);
ZK_CHECK_OFFSET(edd_record, interface_support, 0x02);
ZK_CHECK_OFFSET(edd_record, legacy_max_cylinder, 0x04);
ZK_CHECK_OFFSET(edd_record, legacy_max_head, 0x06);
ZK_CHECK_OFFSET(edd_record, legacy_sectors_per_track, 0x07);
ZK_CHECK_OFFSET(edd_record, params, 0x08);
// Six records of 82 bytes take 0x1ec bytes, which fills 0xd00 up to reserved_eec exactly.
constexpr uint32_t EDD_TABLE_MAX = 6;

constexpr uint64_t KERNEL_LINK_ADDRESS = 0x1000000;
constexpr uint32_t IMAGE_HEAD_FILE_OFFSET = 0x5000; // boot sector + 39 setup sectors
// The boot sector is not counted: (1 + 39) * 512 = 0x5000. No assertion ties this to
// IMAGE_HEAD_FILE_OFFSET, so the two have to be changed together.
constexpr uint32_t SETUP_SECTOR_COUNT = 39;
// Major number in the high byte, minor in the low one: 2.15.
constexpr uint32_t IMAGE_PROTOCOL_VERSION = 0x020f;
// Without the terminating zero, so a full-length line needs 2048 bytes.
constexpr uint32_t COMMAND_LINE_LIMIT = 2047;
// 128 entries of 20 bytes take 0xa00 bytes and end at 0xcd0, where reserved_cd0 begins.
constexpr uint32_t MEMORY_MAP_MAX = 128;

// The reserved arrays hold later members in place. Giving some of their bytes a meaning means
// splitting the array with its total unchanged: 0x0cc plus 0x70 must still reach cc_blob_address
// at 0x13c.
struct __attribute__((packed)) boot_block {
    display_info screen;                         // 0x000
    uint8_t reserved_040[20];                    // 0x040
    uint8_t reserved_054[4];                     // 0x054
    uint8_t reserved_058[8];                     // 0x058
    uint8_t bios_e980_info[16];                  // 0x060
    uint64_t acpi_root_pointer;                  // 0x070
    uint8_t reserved_078[8];                     // 0x078
    uint8_t reserved_080[4][16];                 // 0x080 four records passed through
    uint32_t initrd_address_high;                // 0x0c0
    uint32_t initrd_size_high;                   // 0x0c4
    uint32_t cmdline_address_high;               // 0x0c8
    uint8_t reserved_0cc[0x70];                  // 0x0cc
    // There is no matching high half, so the address has to be below 4 GiB.
    uint32_t cc_blob_address;                    // 0x13c
    uint8_t display_id_block[128];               // 0x140
    efi_boot_info efi;                           // 0x1c0
    uint32_t alt_memory_kib;                     // 0x1e0
    uint32_t scratch;                            // 0x1e4
    // This byte can say up to 255 while memory_map has 128 entries, so an index needs
    // MEMORY_MAP_MAX as a bound too. The same goes for the next two counts, with arrays of 6 and
    // 16.
    uint8_t memory_map_count;                    // 0x1e8
    uint8_t edd_count;                           // 0x1e9
    uint8_t mbr_signature_count;                 // 0x1ea
    uint8_t keyboard_status;                     // 0x1eb
    uint8_t secure_boot_mode;                    // 0x1ec
    uint8_t reserved_1ed[2];                     // 0x1ed
    // In the Linux boot protocol a nonzero value here shows that the loader did not clear the
    // block around the header, so the fields it did not fill cannot be relied on.
    uint8_t sentinel;                            // 0x1ef
    uint8_t reserved_1f0;                        // 0x1f0
    image_header header;                         // 0x1f1
    uint8_t reserved_26c[0x24];                  // 0x26c
    uint32_t mbr_signatures[16];                 // 0x290
    memory_map_entry memory_map[MEMORY_MAP_MAX]; // 0x2d0
    uint8_t reserved_cd0[0x30];                  // 0xcd0
    edd_record edd_table[EDD_TABLE_MAX];         // 0xd00
    uint8_t reserved_eec[0x114];                 // 0xeec
};
static_assert(sizeof(boot_block) == 4096);
ZK_CHECK_OFFSET(boot_block, screen, 0x000);
ZK_CHECK_OFFSET(boot_block, reserved_040, 0x040);
ZK_CHECK_OFFSET(boot_block, reserved_054, 0x054);
ZK_CHECK_OFFSET(boot_block, reserved_058, 0x058);
ZK_CHECK_OFFSET(boot_block, bios_e980_info, 0x060);
ZK_CHECK_OFFSET(boot_block, acpi_root_pointer, 0x070);
ZK_CHECK_OFFSET(boot_block, reserved_078, 0x078);
ZK_CHECK_OFFSET(boot_block, reserved_080, 0x080);
ZK_CHECK_OFFSET(boot_block, initrd_address_high, 0x0c0);
ZK_CHECK_OFFSET(boot_block, initrd_size_high, 0x0c4);
ZK_CHECK_OFFSET(boot_block, cmdline_address_high, 0x0c8);
ZK_CHECK_OFFSET(boot_block, reserved_0cc, 0x0cc);
ZK_CHECK_OFFSET(boot_block, cc_blob_address, 0x13c);
ZK_CHECK_OFFSET(boot_block, display_id_block, 0x140);
ZK_CHECK_OFFSET(boot_block, efi, 0x1c0);
ZK_CHECK_OFFSET(boot_block, alt_memory_kib, 0x1e0);
ZK_CHECK_OFFSET(boot_block, scratch, 0x1e4);
ZK_CHECK_OFFSET(boot_block, memory_map_count, 0x1e8);
ZK_CHECK_OFFSET(boot_block, edd_count, 0x1e9);
ZK_CHECK_OFFSET(boot_block, mbr_signature_count, 0x1ea);
ZK_CHECK_OFFSET(boot_block, keyboard_status, 0x1eb);
ZK_CHECK_OFFSET(boot_block, secure_boot_mode, 0x1ec);
ZK_CHECK_OFFSET(boot_block, reserved_1ed, 0x1ed);
ZK_CHECK_OFFSET(boot_block, sentinel, 0x1ef);
ZK_CHECK_OFFSET(boot_block, reserved_1f0, 0x1f0);
ZK_CHECK_OFFSET(boot_block, header, 0x1f1);
ZK_CHECK_OFFSET(boot_block, reserved_26c, 0x26c);
ZK_CHECK_OFFSET(boot_block, mbr_signatures, 0x290);
ZK_CHECK_OFFSET(boot_block, memory_map, 0x2d0);
ZK_CHECK_OFFSET(boot_block, reserved_cd0, 0xcd0);
ZK_CHECK_OFFSET(boot_block, edd_table, 0xd00);
ZK_CHECK_OFFSET(boot_block, reserved_eec, 0xeec);

// 64-bit physical address of the command line; 0 = none.
inline uint64_t boot_block_cmdline_address(const boot_block *b) {
    // The high half is widened before the shift because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0x20000 give 0x100020000. Test the joined value for 0, not the low
    // half, which can be 0 in a valid address above 4 GiB.
    return b->header.cmdline_address_low | (uint64_t(b->cmdline_address_high) << 32);
}

// Reached through info_record_offset in the header. header_size covers the fixed part alone,
// total_size also the variable data behind it.
struct __attribute__((packed)) image_info_record {
    char magic[4]; // "ZToP"
    uint32_t header_size;
    uint32_t total_size;
    uint32_t highest_data_type;
};
static_assert(sizeof(image_info_record) == 16);
ZK_CHECK_OFFSET(image_info_record, magic, 0x00);
ZK_CHECK_OFFSET(image_info_record, header_size, 0x04);
ZK_CHECK_OFFSET(image_info_record, total_size, 0x08);
ZK_CHECK_OFFSET(image_info_record, highest_data_type, 0x0c);
// BOOT_DATA_INDIRECT with 9 in the low bits.
constexpr uint32_t IMAGE_INFO_HIGHEST_DATA_TYPE = 0x80000009;

struct __attribute__((packed)) boot_block_range {
    uint32_t offset;
    uint32_t length;
};
static_assert(sizeof(boot_block_range) == 8);
ZK_CHECK_OFFSET(boot_block_range, length, 0x04);

// Build-time values of the image, in read-only data right after the code.
struct __attribute__((packed)) image_layout_constants_record {
    uint64_t kernel_memory_size;
    uint64_t kernel_text_size;
    uint32_t compressed_length;
    // 32 bits wide, so the unpacked data has to stay below 4 GiB, although the memory size above
    // it is a 64-bit value.
    uint32_t decompressed_length;
};
static_assert(sizeof(image_layout_constants_record) == 24);
ZK_CHECK_OFFSET(image_layout_constants_record, kernel_memory_size, 0x00);
ZK_CHECK_OFFSET(image_layout_constants_record, kernel_text_size, 0x08);
ZK_CHECK_OFFSET(image_layout_constants_record, compressed_length, 0x10);
ZK_CHECK_OFFSET(image_layout_constants_record, decompressed_length, 0x14);

extern "C" {
extern boot_block *boot_block_ptr;
}
