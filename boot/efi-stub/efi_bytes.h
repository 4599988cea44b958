// Little-endian fields at any alignment, read and written a byte at a time:
// firmware records (load options, event logs, tables) need not be aligned.
#pragma once

#include <stdint.h>

inline uint16_t load_le16(const void *at) {
    const uint8_t *p = static_cast<const uint8_t *>(at);
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const void *at) {
    const uint8_t *p = static_cast<const uint8_t *>(at);
    return load_le16(p) | uint32_t(load_le16(p + 2)) << 16;
}
inline uint64_t load_le64(const void *at) {
    const uint8_t *p = static_cast<const uint8_t *>(at);
    return load_le32(p) | uint64_t(load_le32(p + 4)) << 32;
}
inline void store_le16(void *at, uint16_t v) {
    uint8_t *p = static_cast<uint8_t *>(at);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store_le32(void *at, uint32_t v) {
    uint8_t *p = static_cast<uint8_t *>(at);
    store_le16(p, uint16_t(v));
    store_le16(p + 2, uint16_t(v >> 16));
}
