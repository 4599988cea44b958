// The table-driven CRC32 against the bit-at-a-time definition, over the
// lengths where its step sizes and its split into two halves change.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "xz.h"

namespace {

uint32_t crc32_bitwise(const uint8_t *p, size_t n, uint32_t crc) {
    uint32_t v = ~crc;
    while (n--) {
        v ^= *p++;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    }
    return ~v;
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(12345);
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = uint8_t(rng());
    return b;
}

TEST(xz_crc32, check_value) {
    crc32_table_init();
    const char text[] = "123456789";
    EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t *>(text), 9, 0), 0xCBF43926u);
}

TEST(xz_crc32, every_length_class_alignment_and_start_value) {
    crc32_table_init();
    const std::vector<uint8_t> data = random_bytes((1 << 20) + 64);
    // Around the 16-byte step, the split threshold (4096) and its halves'
    // rounding to 16 bytes, and long runs with odd tails.
    const size_t lengths[] = {
        0,    1,    15,   16,   17,        31,    4095,  4096,   4097,    4111,
        4112, 4127, 4128, 8192, 8192 + 31, 65535, 65536, 100003, 1 << 19, (1 << 20) + 13};
    for (size_t length : lengths)
        for (size_t offset : {0, 1, 3, 8, 13})
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x9E3779B9u})
                ASSERT_EQ(xz_crc32(data.data() + offset, length, start),
                          crc32_bitwise(data.data() + offset, length, start))
                    << "length " << length << ", offset " << offset << ", start " << start;
}

// A CRC carried across calls, as the container computes it over the output
// of each step, equals the CRC of the whole.
TEST(xz_crc32, carried_across_pieces) {
    crc32_table_init();
    const std::vector<uint8_t> data = random_bytes(300000);
    const uint32_t whole = crc32_bitwise(data.data(), data.size(), 0);
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(5000), size_t(65537)}) {
        uint32_t crc = 0;
        for (size_t at = 0; at < data.size(); at += piece)
            crc = xz_crc32(data.data() + at, std::min(piece, data.size() - at), crc);
        EXPECT_EQ(crc, whole) << "pieces of " << piece;
    }
}

} // namespace
