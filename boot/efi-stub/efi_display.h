// Display set-up from the firmware's graphics protocols (efi_display.cpp).
#pragma once

#include <stdint.h>

#include "boot_block.h"

extern "C" {
void efi_setup_display(boot_block *block);
}
