// Machine-level steps the stub cannot write in plain C++ (efi_machine.cpp in
// the image; the host tests supply their own).
#pragma once

#include <stdint.h>

#include "boot_block.h"

extern "C" {
// Clears the image's uninitialised data and refills port_io_table.
void efi_clear_uninitialised_data();
[[noreturn]] void efi_halt_forever();
[[noreturn]] void efi_jump_to_kernel(uint64_t entry, boot_block *block);
}
