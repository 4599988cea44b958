// Walks a boot map as the processor would, for the tests: the address an
// access to va reaches from the top-level table top, or ~0.
#pragma once

#include <cstdint>

#include "ident_map.h"

inline uint64_t translate(uint64_t top, uint64_t va) {
    constexpr uint64_t NOT_MAPPED = ~uint64_t(0);
    uint64_t e = reinterpret_cast<uint64_t *>(top)[(va >> paging_mode.top_shift) & 511];
    if (!(e & PTE_PRESENT)) return NOT_MAPPED;
    if (paging_mode.five_level) {
        e = table_at(e)[(va >> 39) & 511];
        if (!(e & PTE_PRESENT)) return NOT_MAPPED;
    }
    for (unsigned shift : {30u, 21u, 12u}) {
        e = table_at(e)[(va >> shift) & 511];
        if (!(e & PTE_PRESENT)) return NOT_MAPPED;
        uint64_t size = uint64_t(1) << shift;
        if (shift == 12 || (e & PTE_LARGE)) return (e & physical_address_mask & ~(size - 1)) | (va & (size - 1));
    }
    return NOT_MAPPED;
}

inline bool identity(uint64_t top, uint64_t va) {
    return translate(top, va) == va;
}
