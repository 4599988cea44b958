#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "long_mode.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t FOUR_GIB = uint64_t(1) << 32;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

struct EarlyMap : ::testing::Test {
    std::unique_ptr<uint64_t[], free_deleter> area{
        static_cast<uint64_t *>(std::aligned_alloc(PAGE, (EARLY_MAP_PAGES + 1) * PAGE))};
    uint64_t *tables = area.get();

    uint64_t base() const { return reinterpret_cast<uintptr_t>(tables); }
    uint64_t build(uint32_t bit) {
        // Old contents everywhere, and a page after the six that must stay.
        std::memset(tables, 0xa5, (EARLY_MAP_PAGES + 1) * PAGE);
        return build_early_identity_map(reinterpret_cast<page_entry *>(tables), bit);
    }
    const uint64_t *page(unsigned n) const { return tables + n * 512; }

    // The walk the processor makes for a 4-level address with 2 MiB leaves;
    // nullopt where it would fault. Table addresses must be ours.
    std::optional<uint64_t> translate(uint64_t va, uint64_t extra) const {
        uint64_t address_bits = 0x000ffffffffff000 & ~extra;
        uint64_t table = base();
        for (int shift : {39, 30, 21}) {
            uint64_t entry = reinterpret_cast<const uint64_t *>(table)[(va >> shift) & 511];
            if (!(entry & 1)) return std::nullopt;
            if (shift == 21) {
                if (!(entry & 0x80)) return std::nullopt;
                return (entry & address_bits & ~uint64_t(0x1fffff)) | (va & 0x1fffff);
            }
            if (entry & 0x80) return std::nullopt;
            table = entry & address_bits;
            if (table < base() || table >= base() + EARLY_MAP_PAGES * PAGE) return std::nullopt;
        }
        return std::nullopt;
    }
};

// Entry values as the format fixes them: tables 0x007, leaves 0x183 (present,
// writable, 2 MiB, global); the encryption bit lands in the upper half.
TEST_F(EarlyMap, EveryEntryOfTheSixPages) {
    struct {
        uint32_t position;
        uint64_t extra;
    } cases[] = {{0, 0}, {47, uint64_t(1) << 47}, {51, uint64_t(1) << 51}, {32, uint64_t(1) << 32}};
    for (auto &c : cases) {
        EXPECT_EQ(build(c.position), base());
        for (unsigned i = 0; i < 512; i++)
            ASSERT_EQ(page(0)[i], i == 0 ? (base() + PAGE) | 0x007 | c.extra : 0)
                << c.position << " top " << i;
        for (unsigned i = 0; i < 512; i++)
            ASSERT_EQ(page(1)[i], i < 4 ? (base() + (2 + i) * PAGE) | 0x007 | c.extra : 0)
                << c.position << " range " << i;
        for (unsigned i = 0; i < 2048; i++)
            ASSERT_EQ(page(2)[i], (uint64_t(i) * 0x200000) | 0x183 | c.extra)
                << c.position << " leaf " << i;
        EXPECT_EQ(page(6)[0], 0xa5a5a5a5a5a5a5a5u) << "wrote past the six pages";
    }
}

TEST_F(EarlyMap, MapsTheFirstFourGibOneToOne) {
    for (uint32_t position : {0u, 47u}) {
        uint64_t extra = position ? uint64_t(1) << position : 0;
        build(position);
        for (uint64_t va : {uint64_t(0), uint64_t(0xb8000), uint64_t(0x1000000),
                            uint64_t(0x12345678), FOUR_GIB - 0x200000, FOUR_GIB - 1})
            EXPECT_EQ(translate(va, extra), va) << std::hex << va;
        for (uint64_t va :
             {FOUR_GIB, FOUR_GIB + 0x200000, uint64_t(1) << 39, uint64_t(0x7fffffffffff)})
            EXPECT_EQ(translate(va, extra), std::nullopt) << std::hex << va;
    }
}

} // namespace
