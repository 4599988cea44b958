// The stub's bounded formatter (efi_format.cpp).
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Hosted builds keep it apart from libc's.
#if defined(ZK_HOSTED)
#define EFI_FMT(name) zk_##name
#else
#define EFI_FMT(name) name
#endif

extern "C" {
int EFI_FMT(vsnprintf)(char *buffer, size_t size, const char *format, va_list args);
int EFI_FMT(snprintf)(char *buffer, size_t size, const char *format, ...);
}
