#include "xz_private.h"

namespace {

// Tables for eight bytes per step: slice[k][i] is the CRC of byte i
// followed by k zero bytes. Filled with the byte table, read only after.
uint32_t crc32_slice[7][256];

} // namespace

extern "C" {

uint32_t xz_crc32_table[256];

void crc32_table_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        xz_crc32_table[i] = v;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = xz_crc32_table[i];
        for (int k = 0; k < 7; k++) {
            v = xz_crc32_table[v & 0xFF] ^ (v >> 8);
            crc32_slice[k][i] = v;
        }
    }
}

// The same CRC as one table step per byte; long runs (the kernel's
// uncompressed data) go eight bytes per step.
uint32_t xz_crc32(const uint8_t *bytes, size_t length, uint32_t crc) {
    const uint32_t *t = xz_crc32_table;
    uint32_t v = ~crc;
    while (length >= 8) {
        uint32_t a = xz::load_le32(bytes) ^ v;
        uint32_t b = xz::load_le32(bytes + 4);
        v = crc32_slice[6][a & 0xFF] ^ crc32_slice[5][(a >> 8) & 0xFF] ^
            crc32_slice[4][(a >> 16) & 0xFF] ^ crc32_slice[3][a >> 24] ^ crc32_slice[2][b & 0xFF] ^
            crc32_slice[1][(b >> 8) & 0xFF] ^ crc32_slice[0][(b >> 16) & 0xFF] ^ t[b >> 24];
        bytes += 8;
        length -= 8;
    }
    while (length--)
        v = t[(v ^ *bytes++) & 0xFF] ^ (v >> 8);
    return ~v;
}
}
