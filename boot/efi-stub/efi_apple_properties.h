// Apple device properties (efi_apple_properties.cpp).
#pragma once

#include <stdint.h>

#include "boot_block.h"

extern "C" {
void efi_capture_apple_properties(boot_block *block);
}
