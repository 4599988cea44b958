// Memory, string and number routines of the boot image.
//
// Inside the image these are the real C-linkage memcpy, memset, ... (the
// compiler also emits calls to them). In hosted builds the same sources are
// compiled under a zk_ prefix so that tests can exercise them next to libc,
// while other boot code compiled hosted simply calls libc's routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(ZK_HOSTED)
#include <string.h>
#define ZK_LIBC(name) zk_##name
#else
#define ZK_LIBC(name) name
#endif

extern "C" {
void *ZK_LIBC(memset)(void *dest, int c, size_t count);
void *ZK_LIBC(memcpy)(void *dest, const void *src, size_t count);
void *ZK_LIBC(memmove)(void *dest, const void *src, size_t count);
int ZK_LIBC(memcmp)(const void *a, const void *b, size_t count);
int ZK_LIBC(strcmp)(const char *a, const char *b);
int ZK_LIBC(strncmp)(const char *a, const char *b, size_t limit);
size_t ZK_LIBC(strlen)(const char *s);
size_t ZK_LIBC(strnlen)(const char *s, size_t limit);
char *ZK_LIBC(strstr)(const char *haystack, const char *needle);
char *ZK_LIBC(strchr)(const char *s, int c);

int parse_u64_strict(const char *text, unsigned int base, uint64_t *result);
int parse_u64(const char *text, unsigned int base, uint64_t *result);
int parse_ulong(const char *text, unsigned int base, unsigned long *result);
uint64_t parse_u64_prefix(const char *text, char **end, unsigned int base);
}
