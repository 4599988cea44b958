// Calls into 32-bit firmware (efi_mixed.cpp): 64-bit arguments are split low
// half first.
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status firmware_call32_thunk(uint32_t routine, uint64_t a1, uint64_t a2, uint64_t a3,
                                 uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
}
