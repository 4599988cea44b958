#include "boot_heap.h"

// A bump allocator: blocks are never reused one by one; the whole heap is
// free again once every block handed out has been released.
extern "C" {

uintptr_t boot_heap_start;
uintptr_t boot_heap_end;
uintptr_t boot_heap_next;
int32_t boot_heap_live;

void *boot_malloc(int32_t size) {
    if (size < 0) return nullptr;
    uintptr_t p = boot_heap_next ? boot_heap_next : boot_heap_start;
    p = (p + 7) & ~uintptr_t(7);
    boot_heap_next = p + uintptr_t(size);
    // The end itself is not usable; a failed request leaves the heap
    // exhausted until every live block is back.
    if (boot_heap_end != 0 && p + uintptr_t(size) >= boot_heap_end) return nullptr;
    boot_heap_live += 1;
    return reinterpret_cast<void *>(p);
}

void boot_free(void *) {
    boot_heap_live -= 1;
    if (boot_heap_live == 0) boot_heap_next = boot_heap_start;
}
}
