// Initial RAM disk loading (efi_initrd.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status efi_load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                    uint64_t *record);
}
