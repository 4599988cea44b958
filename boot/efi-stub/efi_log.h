// Levelled messages on the firmware's text console (efi_log.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

// Stored level prefixes of the stub's messages.
#define EFI_LOG_ERR "\0013"
#define EFI_LOG_WARN "\0014"
#define EFI_LOG_INFO "\0016"
#define EFI_LOG_DEBUG "\0017"

extern "C" {
extern int32_t efi_log_level;
int efi_log_printf(const char *format, ...);
char message_level_of(const char *text);
void firmware_puts(const char *text);
void firmware_puts16(const efi_char16 *text);
}
