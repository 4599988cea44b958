// Kernel placement randomisation on the boot-protocol path: the avoid list
// and placement options, the slot areas, and the choice itself.
#pragma once

#include <stdint.h>

struct mem_range {
    uint64_t start;
    uint64_t size;
};

struct slot_area_record {
    uint64_t start;
    uint64_t count;
};

constexpr uint64_t PLACEMENT_ALIGN = 0x200000;
constexpr uint64_t PLACEMENT_MINIMUM_CAP = 0x20000000;
constexpr uint64_t GB_PAGE_SIZE = 0x40000000;
constexpr uint32_t MEMMAP_REGION_MAX = 4;
constexpr uint32_t SLOT_AREA_MAX = 100;
// UEFI memory attribute of memory set aside for a specific purpose.
constexpr uint64_t EFI_MEMORY_SPECIFIC_PURPOSE = 0x40000;

enum avoid_slot : uint32_t {
    AVOID_COMPRESSED = 0,
    AVOID_INITRD = 1,
    AVOID_CMDLINE = 2,
    AVOID_BOOT_BLOCK = 3,
    AVOID_MEMMAP = 4, // 4 slots
    // The UEFI memory map a loader hands over, read by the placement and by
    // the kernel afterwards.
    AVOID_EFI_MEMORY_MAP = AVOID_MEMMAP + MEMMAP_REGION_MAX,
    AVOID_SLOTS,
};

enum memmap_parse_mode : uint32_t {
    MEMMAP_PARSE_MEMMAP = 0,
    MEMMAP_PARSE_EFI_FAKE_MEM = 1,
};

// End of [start, start + size), saturated at 2^64 - 1.
inline uint64_t range_end(uint64_t start, uint64_t size) {
    return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

extern "C" {
// Placement state: zero at start, filled during the one call.
extern uint64_t memory_limit;
extern mem_range avoid_list[AVOID_SLOTS];
extern uint32_t memmap_region_count;
extern uint8_t memmap_too_many;
extern uint8_t gb_page_size_set;
extern uint64_t gb_page_budget;
extern slot_area_record slot_area[SLOT_AREA_MAX];
extern uint32_t slot_area_count;
extern uint64_t slot_total;
extern int32_t immovable_count;

// input: the compressed payload; output: in the load address, out the chosen
// physical address; output_size: bytes the unpacked kernel needs (a multiple
// of 2 MiB); virt_addr: the chosen virtual address (pre-set to the link address).
void choose_kernel_location(uint64_t input, uint64_t input_size, uint64_t *output,
                            uint64_t output_size, uint64_t *virt_addr);

// Avoid list and placement options.
void placement_avoid_setup(uint64_t input, uint64_t output);
void placement_parse_options(void);
void memmap_add_avoid_regions(memmap_parse_mode mode, char *value);

// Slot areas.
bool scan_region_in_immovable(mem_range region, uint64_t minimum, uint64_t image_size);
void scan_region_slots(mem_range region, uint64_t minimum, uint64_t image_size);
void record_slot_area(mem_range region, uint64_t image_size);
}
