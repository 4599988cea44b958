// The firmware's random number protocol and the published seed
// (efi_random_seed.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status efi_read_rng(uint64_t size, uint8_t *buffer);
efi_status efi_publish_rng_seed();
}
