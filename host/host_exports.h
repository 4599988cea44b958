// The host's export table, made from the symbol manifest at build time.
#pragma once

#include <cstddef>
#include <cstdint>

struct zk_host_export {
    const char *name;
    uint32_t crc;
    const void *address;
    bool function;
};

extern const zk_host_export zk_host_exports[];
extern const size_t zk_host_export_count;
