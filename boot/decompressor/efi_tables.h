// The decompressor's read-only view of the UEFI system table and its
// configuration table, found through the boot_block's efi_boot_info.
#pragma once

#include <stdint.h>

#include "boot_block.h"

enum efi_loader_kind : uint32_t {
    EFI_LOADER_64BIT = 0,
    EFI_LOADER_32BIT = 1,
    EFI_LOADER_NONE = 2,
};

// A GUID as its 16 bytes in memory order.
struct efi_table_guid {
    uint8_t bytes[16];
};
static_assert(sizeof(efi_table_guid) == 16);

// Entries beyond this many are not looked at.
constexpr uint32_t EFI_CONFIG_ENTRY_LIMIT = 4096;

extern "C" {
efi_loader_kind efi_loader_type(const boot_block *block);
// 0 when none, or when the table could not be reached.
uint64_t efi_systab_address(const boot_block *block);
// 0, or -22 (missing out argument, no system table, not an EFI boot). A
// table that cannot be reached is reported as address 0.
int32_t efi_config_table_location(const boot_block *block, uint64_t *table, uint32_t *count);
// VendorTable of the first entry with the GUID, 0 when none.
uint64_t efi_find_config_entry(const boot_block *block, uint64_t table, uint32_t count,
                               efi_table_guid guid);
}
