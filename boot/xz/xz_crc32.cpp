#include "xz_private.h"

extern "C" {

uint32_t xz_crc32_table[256];

void crc32_table_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        xz_crc32_table[i] = v;
    }
}

uint32_t xz_crc32(const uint8_t *bytes, size_t length, uint32_t crc) {
    uint32_t v = ~crc;
    for (size_t i = 0; i < length; i++)
        v = xz_crc32_table[(v ^ bytes[i]) & 0xFF] ^ (v >> 8);
    return ~v;
}
}
