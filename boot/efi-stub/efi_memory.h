// Firmware memory, the memory map, configuration tables, variables and Exit
// (efi_memory.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// Published as a configuration table: a format, offsets kept.
struct boot_memmap_record {
    uint64_t map_size;
    uint64_t desc_size;
    uint32_t desc_version;
    uint32_t pad;
    uint64_t map_key;
    uint64_t buffer_size;
    uint8_t descriptors[];
};
static_assert(offsetof(boot_memmap_record, map_key) == 0x18);
static_assert(offsetof(boot_memmap_record, descriptors) == 0x28);

extern "C" {
efi_status efi_fetch_memory_map(boot_memmap_record **out, bool publish);
efi_status efi_alloc_pages_below(uint64_t size, uint64_t *address, uint64_t highest);
void efi_free_pages_range(uint64_t size, uint64_t address);
uint64_t efi_find_config_table(efi_guid guid);
efi_status efi_read_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                             uint64_t *data_size, void *data);
[[noreturn]] void efi_abort_image(uint64_t handle, efi_status status);
}
