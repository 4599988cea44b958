// The image's load options turned into the kernel command line
// (efi_cmdline.cpp).
#pragma once

#include <stdint.h>

extern "C" {
extern uint8_t load_option_warned_descriptor;
extern uint8_t load_option_warned_optional_data;
char *efi_load_options_to_cmdline(uint64_t loaded_image, int *size);
void efi_unwrap_load_option(uint64_t *options, uint32_t *size);
}
