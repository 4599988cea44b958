// Calls into 32-bit firmware (firmware_call32_thunk in efi_head.S): each
// argument fills one 32-bit slot, 64-bit arguments are split low half first.
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status firmware_call32_thunk(uint32_t routine, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);

// A 32-bit status as a 64-bit one: the error bit moves from bit 31 to 63.
efi_status efi_status_from32(uint32_t status);
}
