// The loader's efi32 mode (efi32.cpp): a minimal 32-bit UEFI firmware.
#pragma once

#include <stdint.h>

#include "boot_block.h"

struct efi32_options {
    uint32_t load;        // where the PE image base goes
    uint32_t head_offset; // of the protected-mode part in the file
    bool handover;        // the 32-bit handover entry instead of the PE entry
    bool bad_signature;   // the system table's signature is wrong
    uint32_t handle_protocol_status;
};

[[noreturn]] void run_efi32(const uint8_t *image, uint32_t size, const efi32_options &opt,
                            boot_block *block);

// From loader.cpp.
[[noreturn]] void loader_fail(const char *why);
bool loader_overlaps(uint32_t start, uint32_t end);

extern "C" {
// Calls entry (cdecl) with (args[0], args[1], args[2]) on a stack of its own,
// EBX, ESI, EDI and EBP set to known values; *kept is 1 when they survived.
uint32_t efi32_call(uint32_t entry, const uint32_t *args, uint32_t *kept);
}
