// Secure Boot state and the memory-overwrite request (efi_secure_boot.cpp).
#pragma once

#include <stdint.h>

extern "C" {
uint8_t efi_secure_boot_state();
void efi_request_memory_wipe();
}
