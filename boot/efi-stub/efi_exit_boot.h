// The final memory map, leaving boot services, and the conversion of the
// firmware's map into the block's records (efi_exit_boot.cpp).
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "efi.h"
#include "efi_memory.h"

struct exit_boot_context {
    boot_block *block;
    efi_boot_info *info;
};

using exit_boot_callback = efi_status (*)(boot_memmap_record *map, exit_boot_context *context);

extern "C" {
efi_status exit_boot(uint64_t handle, boot_block *block);
efi_status efi_leave_boot_services(uint64_t handle, exit_boot_context *context,
                                   exit_boot_callback callback);
efi_status exit_boot_record_memmap(boot_memmap_record *map, exit_boot_context *context);
// Puts the record at the end of the block's boot_data_entry chain.
void efi_append_boot_data(boot_block *block, boot_data_entry *record);
bool efi_convert_memmap_to_e820(boot_block *block, boot_data_entry *overflow,
                                uint64_t overflow_size);
}
