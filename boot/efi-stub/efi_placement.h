// Where the kernel runs under UEFI, and its unpacking (efi_placement.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t SIZE_16M = 0x1000000;

extern "C" {
extern const char *memmap_override_found;
void efi_find_memmap_override(const char *cmdline);
efi_status efi_place_and_unpack(uint64_t *output, uint64_t *entry_offset);
efi_status efi_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t *address,
                                 uint32_t random, uint32_t memory_type, uint64_t lowest,
                                 uint64_t highest);
efi_status efi_unprotect_range(uint64_t start, uint64_t size);
void efi_report_unpack_error(const char *message);
}
