// Utilities: CRC32, bit reversal, random bytes, string and format helpers.
#pragma once

#include "zk_host/types.h"

// Little-endian (reflected) CRC32, polynomial 0xedb88320, no final
// inversion: the caller chooses seed and inversion.
ZK_API u32 crc32_le(u32 seed, const unsigned char *p, size_t len);

ZK_API u8 byte_rev_table[256];
inline u8 bitrev8(u8 byte) { return byte_rev_table[byte]; }
inline u16 bitrev16(u16 x) { return (u16)((bitrev8(x & 0xff) << 8) | bitrev8(x >> 8)); }
inline u32 bitrev32(u32 x) { return ((u32)bitrev16(x & 0xffff) << 16) | bitrev16(x >> 16); }

ZK_API void get_random_bytes(void *buf, size_t len);

// Copies at most size - 1 bytes and always terminates; returns the length
// copied or -7 (E2BIG) when src did not fit.
ZK_API ssize_t strscpy(char *dst, const char *src, size_t size);

// The C library's names, with its meaning. Declared noexcept so that hosted
// code may see these declarations next to the C library's own.
extern "C" {
char *strncpy(char *dst, const char *src, size_t n) noexcept;
size_t strlen(const char *s) noexcept;
size_t strnlen(const char *s, size_t n) noexcept;
int strcmp(const char *a, const char *b) noexcept;
int strncmp(const char *a, const char *b, size_t n) noexcept;
void *memcpy(void *dst, const void *src, size_t n) noexcept;
void *memmove(void *dst, const void *src, size_t n) noexcept;
void *memset(void *dst, int c, size_t n) noexcept;
int memcmp(const void *a, const void *b, size_t n) noexcept;
int sprintf(char *buf, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
    __attribute__((format(printf, 3, 0)));
int sscanf(const char *buf, const char *fmt, ...) noexcept __attribute__((format(scanf, 2, 3)));
}

// Formats into a page-sized attribute buffer; returns the length written.
ZK_API int sysfs_emit(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
