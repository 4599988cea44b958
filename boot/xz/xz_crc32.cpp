#include "xz_private.h"

namespace {

constexpr uint32_t CRC32_POLY = 0xEDB88320u;

// Tables for sixteen bytes per step: slice[k][i] is the CRC of byte i
// followed by k + 1 zero bytes. Filled with the byte table, read only after.
constexpr int SLICES = 15;
uint32_t crc32_slice[SLICES][256];

// x^(2^k) modulo the polynomial, bit 31 standing for x^0 as in the CRC.
constexpr int POWERS = 64;
uint32_t crc32_x_power[POWERS];

// Long runs are split in two halves whose CRCs are computed side by side
// (each step of one waits for the last, so two chains fill the gaps) and
// then joined; below this the join costs more than it saves.
constexpr size_t SPLIT_MIN = 4096;

// a * b modulo the polynomial; a is a power of x, never 0.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m) {
            product ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        b = (b & 1) ? (b >> 1) ^ CRC32_POLY : b >> 1;
    }
    return product;
}

// The CRC register v followed by n zero bytes: v * x^(8n).
uint32_t append_zeros(uint32_t v, uint64_t n) {
    for (int k = 3; n != 0 && k < POWERS; n >>= 1, k++)
        if (n & 1) v = multiply_mod(crc32_x_power[k], v);
    return v;
}

XZ_INLINE uint32_t step16(uint32_t v, const uint8_t *bytes) {
    const uint32_t(*c)[256] = crc32_slice;
    const uint32_t *t = xz_crc32_table;
    uint32_t a = xz::load_le32(bytes) ^ v;
    uint32_t b = xz::load_le32(bytes + 4);
    uint32_t d = xz::load_le32(bytes + 8);
    uint32_t e = xz::load_le32(bytes + 12);
    return c[14][a & 0xFF] ^ c[13][(a >> 8) & 0xFF] ^ c[12][(a >> 16) & 0xFF] ^ c[11][a >> 24] ^
           c[10][b & 0xFF] ^ c[9][(b >> 8) & 0xFF] ^ c[8][(b >> 16) & 0xFF] ^ c[7][b >> 24] ^
           c[6][d & 0xFF] ^ c[5][(d >> 8) & 0xFF] ^ c[4][(d >> 16) & 0xFF] ^ c[3][d >> 24] ^
           c[2][e & 0xFF] ^ c[1][(e >> 8) & 0xFF] ^ c[0][(e >> 16) & 0xFF] ^ t[e >> 24];
}

// The CRC register after the bytes, from register v.
uint32_t crc32_run(const uint8_t *bytes, size_t length, uint32_t v) {
    for (; length >= 16; bytes += 16, length -= 16)
        v = step16(v, bytes);
    while (length--)
        v = xz_crc32_table[(v ^ *bytes++) & 0xFF] ^ (v >> 8);
    return v;
}

} // namespace

extern "C" {

uint32_t xz_crc32_table[256];

void crc32_table_init(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ CRC32_POLY : v >> 1;
        xz_crc32_table[i] = v;
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = xz_crc32_table[i];
        for (int k = 0; k < SLICES; k++) {
            v = xz_crc32_table[v & 0xFF] ^ (v >> 8);
            crc32_slice[k][i] = v;
        }
    }
    crc32_x_power[0] = 1u << 30;
    for (int k = 1; k < POWERS; k++)
        crc32_x_power[k] = multiply_mod(crc32_x_power[k - 1], crc32_x_power[k - 1]);
}

// The same CRC as one table step per byte; long runs (the kernel's
// uncompressed data) go sixteen bytes per step, four words whose lookups
// do not wait for one another, in two halves at once. The register is
// linear in its start value and in the bytes: the register after A then B
// is that after A followed by |B| zero bytes, plus that of B from 0.
uint32_t xz_crc32(const uint8_t *bytes, size_t length, uint32_t crc) {
    uint32_t v = ~crc;
    if (length >= SPLIT_MIN) {
        size_t half = (length / 2) & ~size_t(15);
        const uint8_t *second = bytes + half;
        uint32_t w = 0;
        for (size_t i = 0; i < half; i += 16) {
            v = step16(v, bytes + i);
            w = step16(w, second + i);
        }
        w = crc32_run(second + half, length - 2 * half, w);
        v = append_zeros(v, length - half) ^ w;
    } else {
        v = crc32_run(bytes, length, v);
    }
    return ~v;
}
}
