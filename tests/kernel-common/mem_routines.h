// memset and memcpy for the test kernels and the test loader, which link no
// library: the compiler may emit calls to them even in freestanding code.
// Include this in one source file of each program.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {
void *memset(void *d, int c, size_t n) {
    auto *p = static_cast<uint8_t *>(d);
    while (n--)
        *p++ = uint8_t(c);
    return d;
}
void *memcpy(void *d, const void *s, size_t n) {
    auto *p = static_cast<uint8_t *>(d);
    auto *q = static_cast<const uint8_t *>(s);
    while (n--)
        *p++ = *q++;
    return d;
}
}
