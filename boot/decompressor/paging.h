// Paging depth of the boot path, decided before placement runs.
#pragma once

#include <stdint.h>

struct paging_mode_record {
    uint32_t five_level;
    uint32_t top_shift;
    uint32_t l4_entries;
};

extern "C" {
extern paging_mode_record paging_mode;
}

// Addresses from this one up cannot be identity-mapped at the current depth
// (they are not canonical, or lie beyond 5-level reach).
inline uint64_t identity_map_limit() {
    return paging_mode.five_level ? uint64_t(1) << 52 : uint64_t(1) << 47;
}

// Whether [address, address + size) lies wholly below that limit.
inline bool identity_mappable(uint64_t address, uint64_t size) {
    uint64_t limit = identity_map_limit();
    return size <= limit && address <= limit - size;
}
