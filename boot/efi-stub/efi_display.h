// Display set-up from the firmware's graphics protocols (efi_display.cpp).
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "efi.h"

extern "C" {
void efi_setup_display(boot_block *block);
efi_status efi_configure_gop(display_info *screen, const efi_guid *protocol, uint64_t probe_size);
void efi_configure_uga(display_info *screen);
// masks: red, green, blue, reserved.
uint8_t gop_pixel_depth(int32_t pixel_format, const uint32_t *masks);
void gop_mask_to_field(uint32_t mask, uint8_t *position, uint8_t *size);
efi_status efi_wait_key_or_timeout(uint64_t timeout_us, efi_input_key *key);
}
