// Chooses a random physical place and virtual offset for the kernel on the
// boot-protocol path.
#include "kaslr.h"

#include "acpi.h"
#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "cpu_features.h"
#include "efi_tables.h"
#include "extract.h"
#include "paging.h"
#include "soft_reserve.h"

extern "C" {
uint64_t memory_limit;
mem_range avoid_list[AVOID_SLOTS];
uint32_t memmap_region_count;
uint8_t memmap_too_many;
uint8_t gb_page_size_set;
uint64_t gb_page_budget;
int32_t immovable_count;
}

namespace {

constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_PAGE_SIZE = 4096;
// Type, PhysicalStart, NumberOfPages and Attribute end here.
constexpr uint32_t EFI_DESCRIPTOR_READ_SIZE = 0x28;
// 0x3f000000: the mapping area less the lowest offset.
constexpr uint64_t VIRTUAL_SPAN = KERNEL_MAPPING_SIZE - KERNEL_LINK_ADDRESS;

struct efi_descriptor_fields {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

efi_descriptor_fields read_descriptor(uint64_t at) {
    efi_descriptor_fields d;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(at);
    memcpy(&d.type, p, 4);
    memcpy(&d.start, p + 8, 8);
    memcpy(&d.pages, p + 0x18, 8);
    memcpy(&d.attribute, p + 0x20, 8);
    return d;
}

// The UEFI map a loader left in efi_boot_info. A stride shorter than the
// fields read would take them from the next descriptor: no regions then.
void walk_efi_map(uint64_t minimum, uint64_t image_size) {
    const efi_boot_info &info = boot_block_ptr->efi;
    uint64_t map = info.memory_map_low | uint64_t(info.memory_map_high) << 32;
    uint32_t stride = info.descriptor_size;
    if (stride < EFI_DESCRIPTOR_READ_SIZE) return;
    uint64_t count = info.memory_map_size / stride;
    if (!map || !identity_mappable(map, count * stride)) return;

    bool mirror = false;
    for (uint64_t i = 0; i < count; i++)
        if (read_descriptor(map + i * stride).attribute & EFI_MEMORY_MORE_RELIABLE) mirror = true;

    for (uint64_t i = 0; i < count; i++) {
        efi_descriptor_fields d = read_descriptor(map + i * stride);
        if (d.type != EFI_CONVENTIONAL_MEMORY) continue;
        if (soft_reserve_enabled() && (d.attribute & EFI_MEMORY_SPECIFIC_PURPOSE)) continue;
        if (mirror && !(d.attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        uint64_t size = d.pages > UINT64_MAX / EFI_PAGE_SIZE ? UINT64_MAX : d.pages * EFI_PAGE_SIZE;
        if (scan_region_in_immovable({d.start, size}, minimum, image_size)) return;
    }
}

void walk_e820_map(uint64_t minimum, uint64_t image_size) {
    const boot_block *block = boot_block_ptr;
    uint32_t count = block->memory_map_count;
    if (count > MEMORY_MAP_MAX) count = MEMORY_MAP_MAX;
    for (uint32_t i = 0; i < count; i++) {
        const memory_map_entry &e = block->memory_map[i];
        if (e.type != MEMORY_MAP_USABLE) continue;
        if (scan_region_in_immovable({e.address, e.size}, minimum, image_size)) return;
    }
}

// False when no position qualifies.
bool choose_physical(uint64_t minimum, uint64_t image_size, uint64_t *chosen) {
    if (minimum > memory_limit || memory_limit - minimum < image_size || memmap_too_many)
        return false;
    if (efi_loader_type(boot_block_ptr) != EFI_LOADER_NONE)
        walk_efi_map(minimum, image_size);
    else
        walk_e820_map(minimum, image_size);
    if (slot_total == 0) return false;

    uint64_t slot = boot_random_long("Physical") % slot_total;
    uint64_t address = 0;
    for (uint32_t i = 0; i < slot_area_count; i++) {
        if (slot >= slot_area[i].count) {
            slot -= slot_area[i].count;
            continue;
        }
        address = slot_area[i].start + slot * PLACEMENT_ALIGN;
        break;
    }
    if (address < minimum || address > memory_limit || memory_limit - address < image_size) {
        boot_warn("Invalid physical address chosen!\n");
        return false;
    }
    *chosen = address;
    return true;
}

} // namespace

extern "C" void choose_kernel_location(uint64_t input, uint64_t, uint64_t *output,
                                       uint64_t output_size, uint64_t *virt_addr) {
    if (cmdline_find_flag("nokaslr") > 0) {
        boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_block_ptr->header.load_flags |= LOAD_FLAG_RANDOMISED;
    memory_limit = paging_mode.five_level ? uint64_t(1) << 52 : uint64_t(1) << 46;

    placement_avoid_setup(input, *output);
    placement_parse_options();
    immovable_count = collect_immovable_regions();

    uint64_t minimum = *output < PLACEMENT_MINIMUM_CAP ? *output : PLACEMENT_MINIMUM_CAP;
    minimum = (minimum + PLACEMENT_ALIGN - 1) & ~(PLACEMENT_ALIGN - 1);

    uint64_t address;
    if (choose_physical(minimum, output_size, &address))
        *output = address;
    else
        boot_warn("Physical KASLR disabled: no suitable memory region!");

    // A kernel larger than the span gets the lowest offset, which the
    // destination check then refuses.
    uint64_t slots =
        output_size > VIRTUAL_SPAN ? 1 : (VIRTUAL_SPAN - output_size) / PLACEMENT_ALIGN + 1;
    *virt_addr = (boot_random_long("Virtual") % slots) * PLACEMENT_ALIGN + KERNEL_LINK_ADDRESS;
}
