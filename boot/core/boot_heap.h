// The decompressor's 64 KiB bump heap (see heap.cpp).
#pragma once

#include <stdint.h>

extern "C" {
extern uintptr_t boot_heap_start;
extern uintptr_t boot_heap_end;
extern uintptr_t boot_heap_next;
extern int32_t boot_heap_live;

void *boot_malloc(int32_t size);
void boot_free(void *block);
}
