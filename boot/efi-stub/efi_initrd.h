// Initial RAM disk loading (efi_initrd.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status efi_load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                    uint64_t *record);
efi_status efi_load_files_from_options(uint64_t image, const efi_char16 *option, int option_size,
                                       uint64_t soft_limit, uint64_t hard_limit,
                                       uint64_t *out_address, uint64_t *out_size);
}
