// The firmware entries (efi_head.S), the C++ halves they call (efi_entry.cpp)
// and the main sequence they end in (efi_main.cpp). efi_pe_start takes the
// firmware's Microsoft x64 arguments, efi_handover_start the loader's System V
// ones; both call the C++ halves below with the System V convention.
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "efi.h"

extern "C" {
[[noreturn]] EFIAPI void efi_pe_start(uint64_t handle, uint64_t system_table);
[[noreturn]] void efi_handover_start(uint64_t handle, uint64_t system_table, boot_block *block);
[[noreturn]] void efi_pe_main(uint64_t handle, uint64_t system_table);
[[noreturn]] void efi_handover_main(uint64_t handle, uint64_t system_table, boot_block *block);
[[noreturn]] void efi_stub_entry(uint64_t handle, uint64_t system_table, boot_block *block);
}
