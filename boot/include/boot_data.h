// The boot_data_entry chain hung off image_header.boot_data_head.
#pragma once

#include <stdint.h>

#include "boot_block.h"

// Far above any real chain; a chain that points back into itself ends here.
constexpr uint32_t BOOT_DATA_WALK_LIMIT = 4096;

// Data of a BOOT_DATA_INDIRECT entry: where the described data lies.
struct __attribute__((packed)) boot_data_indirect {
    uint32_t type;
    uint32_t reserved;
    uint64_t length;
    uint64_t address;
};
static_assert(sizeof(boot_data_indirect) == 24);
ZK_CHECK_OFFSET(boot_data_indirect, length, 0x08);
ZK_CHECK_OFFSET(boot_data_indirect, address, 0x10);

// Calls visit(address, entry) for each entry in link order, at most
// BOOT_DATA_WALK_LIMIT of them; a visit that returns true ends the walk.
template <typename Visit> inline void boot_data_walk(uint64_t head, Visit visit) {
    uint64_t at = head;
    for (uint32_t n = 0; at && n < BOOT_DATA_WALK_LIMIT; n++) {
        const boot_data_entry *entry = reinterpret_cast<const boot_data_entry *>(at);
        if (visit(at, entry)) return;
        at = entry->next;
    }
}
