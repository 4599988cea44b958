#include "xz_private.h"

namespace {

// Tables for sixteen bytes per step: slice[k][i] is the CRC of byte i
// followed by k + 1 zero bytes. Filled with the byte table, read only after.
constexpr int SLICES = 15;
uint32_t crc32_slice[SLICES][256];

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
        for (int k = 0; k < SLICES; k++) {
            v = xz_crc32_table[v & 0xFF] ^ (v >> 8);
            crc32_slice[k][i] = v;
        }
    }
}

// The same CRC as one table step per byte; long runs (the kernel's
// uncompressed data) go sixteen bytes per step: four words whose lookups
// do not wait for one another.
uint32_t xz_crc32(const uint8_t *bytes, size_t length, uint32_t crc) {
    const uint32_t *t = xz_crc32_table;
    const uint32_t(*c)[256] = crc32_slice;
    uint32_t v = ~crc;
    while (length >= 16) {
        uint32_t a = xz::load_le32(bytes) ^ v;
        uint32_t b = xz::load_le32(bytes + 4);
        uint32_t d = xz::load_le32(bytes + 8);
        uint32_t e = xz::load_le32(bytes + 12);
        v = c[14][a & 0xFF] ^ c[13][(a >> 8) & 0xFF] ^ c[12][(a >> 16) & 0xFF] ^ c[11][a >> 24] ^
            c[10][b & 0xFF] ^ c[9][(b >> 8) & 0xFF] ^ c[8][(b >> 16) & 0xFF] ^ c[7][b >> 24] ^
            c[6][d & 0xFF] ^ c[5][(d >> 8) & 0xFF] ^ c[4][(d >> 16) & 0xFF] ^ c[3][d >> 24] ^
            c[2][e & 0xFF] ^ c[1][(e >> 8) & 0xFF] ^ c[0][(e >> 16) & 0xFF] ^ t[e >> 24];
        bytes += 16;
        length -= 16;
    }
    while (length--)
        v = t[(v ^ *bytes++) & 0xFF] ^ (v >> 8);
    return ~v;
}
}
