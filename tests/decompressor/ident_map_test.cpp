#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "cmdline.h"
#include "ident_map.h"
#include "image_layout.h"
#include "long_mode.h"
#include "map_walk.h"
#include "sev.h"

namespace {

constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB2 = PAGE_2M;
constexpr paging_mode_record FOUR_LEVEL = {0, 39, 1};
constexpr paging_mode_record FIVE_LEVEL = {1, 48, 512};

struct alignas(4096) table_page {
    uint64_t e[512];
};

// A pool of its own and an empty top-level table, as setup_identity_maps
// leaves them, for the range code alone.
class identity_ranges : public boot_env {
  protected:
    std::unique_ptr<table_page[]> pool{new table_page[40]()};
    table_page top{};

    void use(paging_mode_record mode, uint64_t pages = 40) {
        paging_mode = mode;
        physical_address_mask = 0x000fffffffffffff;
        std::memset(pool.get(), 0, 40 * sizeof(table_page));
        std::memset(&top, 0, sizeof top);
        pgt_pool = {reinterpret_cast<uint64_t>(pool.get()), pages * PAGE_4K, 0};
        identity_map_params = {};
        identity_map_params.alloc_page = pgt_pool_alloc;
        identity_map_params.alloc_context = &pgt_pool;
        identity_map_params.leaf_flags = IDENT_LEAF_FLAGS;
        identity_map_params.table_flags = IDENT_TABLE_FLAGS;
        boot_top_table = reinterpret_cast<uint64_t>(&top);
    }
    void SetUp() override {
        boot_env::SetUp();
        use(FOUR_LEVEL);
    }
    void TearDown() override {
        paging_mode = FOUR_LEVEL;
        boot_env::TearDown();
    }
    uint64_t pages_used() const { return pgt_pool.used / PAGE_4K; }
};

TEST_F(identity_ranges, map_rounds_outwards_to_2mib_and_splits_per_slot) {
    struct row {
        const char *name;
        paging_mode_record mode;
        uint64_t start, end;
        uint64_t pages;                 // pool pages taken
        std::vector<uint64_t> mapped;   // identity-mapped afterwards
        std::vector<uint64_t> unmapped;
    };
    const uint64_t T512 = uint64_t(512) * GiB;
    const row rows[] = {
        {"one byte", FOUR_LEVEL, 0x1234567, 0x1234568, 2, {0x1200000, 0x13fffff}, {0x11fffff, 0x1400000}},
        {"x, x aligned", FOUR_LEVEL, 0x1400000, 0x1400000, 0, {}, {0x1400000, 0x13fffff}},
        {"x, x inside a page", FOUR_LEVEL, 0x1400010, 0x1400010, 2, {0x1400000, 0x15fffff}, {0x1600000}},
        {"address 0", FOUR_LEVEL, 0, 0x800, 2, {0, 0x1fffff}, {0x200000}},
        {"crossing 1 GiB", FOUR_LEVEL, GiB - 0x1000, GiB + 0x1000, 3, {GiB - MiB2, GiB + MiB2 - 1},
         {GiB - MiB2 - 1, GiB + MiB2}},
        {"crossing 512 GiB", FOUR_LEVEL, T512 - 0x1000, T512 + 0x1000, 4, {T512 - MiB2, T512}, {T512 + MiB2}},
        {"one byte, 5-level", FIVE_LEVEL, 0x1234567, 0x1234568, 3, {0x1200000}, {0x1400000}},
        {"crossing 512 GiB, 5-level", FIVE_LEVEL, T512 - 1, T512 + 1, 5, {T512 - MiB2, T512}, {T512 + MiB2}},
        {"crossing 256 TiB, 5-level", FIVE_LEVEL, (uint64_t(1) << 48) - 1, (uint64_t(1) << 48) + 1, 6,
         {(uint64_t(1) << 48) - MiB2, uint64_t(1) << 48}, {}},
        {"last 2 MiB below 2^47", FOUR_LEVEL, (uint64_t(1) << 47) - MiB2, uint64_t(1) << 47, 2,
         {(uint64_t(1) << 47) - 1}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use(r.mode);
        add_identity_range(r.start, r.end);
        EXPECT_EQ(pages_used(), r.pages);
        for (uint64_t a : r.mapped) EXPECT_TRUE(identity(boot_top_table, a)) << std::hex << a;
        for (uint64_t a : r.unmapped) EXPECT_FALSE(identity(boot_top_table, a)) << std::hex << a;
    }
}

TEST_F(identity_ranges, range_inside_a_mapped_page_writes_nothing) {
    add_identity_range(0x200000, 0x400000);
    std::vector<table_page> before(pool.get(), pool.get() + 40);
    table_page top_before = top;
    add_identity_range(0x201000, 0x202000);
    add_identity_range(0x3fffff, 0x400000);
    EXPECT_EQ(pages_used(), 2u);
    EXPECT_EQ(std::memcmp(before.data(), pool.get(), 40 * sizeof(table_page)), 0);
    EXPECT_EQ(std::memcmp(&top_before, &top, sizeof top), 0);
}

TEST_F(identity_ranges, leaves_carry_the_map_flags_and_existing_entries_stay) {
    add_identity_range(0x400000, 0x600000);
    uint64_t *pmd = table_at(table_at(top.e[0])[0]);
    EXPECT_EQ(pmd[2], 0x400000u | 0x1e3);
    EXPECT_EQ(top.e[0] & 0xfff, 0x063u);
    // A foreign 2 MiB entry (say, one with the encryption bit) is not rewritten.
    pmd[3] = 0x600000 | 0x183 | (uint64_t(1) << 47);
    add_identity_range(0x600000, 0x800000);
    EXPECT_EQ(pmd[3], 0x600000 | 0x183 | (uint64_t(1) << 47));
}

TEST_F(identity_ranges, exhausted_pool_stops_the_boot) {
    use(FOUR_LEVEL, 3);
    add_identity_range(0, MiB2);    // 2 pages
    add_identity_range(GiB, GiB + 1); // 1 more
    try {
        add_identity_range(2 * GiB, 2 * GiB + 1);
        FAIL() << "no halt";
    } catch (const boot_halted &h) {
        EXPECT_EQ(h.message, "Error: kernel_ident_mapping_init() failed\n");
    }
    EXPECT_EQ(pages_used(), 3u);
}

TEST_F(identity_ranges, ranges_the_level_cannot_map_stop_the_boot) {
    struct row {
        const char *name;
        paging_mode_record mode;
        uint64_t start, end;
    };
    const uint64_t L4 = uint64_t(1) << 47, L5 = uint64_t(1) << 52;
    const row rows[] = {
        {"at 2^47, 4-level", FOUR_LEVEL, L4, L4 + 1},
        {"ending past 2^47, 4-level", FOUR_LEVEL, L4 - 0x1000, L4 + 0x1000},
        {"high half", FOUR_LEVEL, 0xffffffff80000000, 0xffffffff80001000},
        {"top 2 MiB", FIVE_LEVEL, ~uint64_t(0) - 0x1000, ~uint64_t(0)},
        {"at 2^52, 5-level", FIVE_LEVEL, L5, L5 + 1},
        {"a sum that wrapped", FOUR_LEVEL, 0x100000, 0x1000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use(r.mode);
        EXPECT_THROW(add_identity_range(r.start, r.end), boot_halted);
        EXPECT_EQ(pages_used(), 0u) << "nothing written into low slots";
        for (uint64_t e : top.e) EXPECT_EQ(e, 0u);
    }
    use(FIVE_LEVEL);
    add_identity_range(L4, L4 + 1);
    EXPECT_TRUE(identity(boot_top_table, L4)) << "5-level maps above 2^47";
}

// boot_entry32's 4 GiB map, extended: nothing new below 4 GiB, one 2 MiB-level
// page per new 1 GiB slot above, and a 1 GiB-level page per new 512 GiB slot.
TEST_F(identity_ranges, extending_the_32bit_entry_map) {
    uint64_t cr3 = build_early_identity_map(reinterpret_cast<page_entry *>(page_table_area), 0);
    ASSERT_EQ(cr3, reinterpret_cast<uint64_t>(page_table_area));
    boot_top_table = cr3;
    pgt_pool = {cr3 + 6 * PAGE_4K, 26 * PAGE_4K, 0};
    std::memset(reinterpret_cast<void *>(pgt_pool.base), 0, pgt_pool.size);
    struct row {
        uint64_t start, end, pages_after;
    };
    const row rows[] = {
        {0, 4 * GiB, 0},
        {3 * GiB + 5, 3 * GiB + 7, 0},
        {4 * GiB, 4 * GiB + 1, 1},
        {4 * GiB + 0x300000, 5 * GiB + 1, 2},
        {600 * GiB, 600 * GiB + 1, 4},
    };
    for (const row &r : rows) {
        add_identity_range(r.start, r.end);
        EXPECT_EQ(pages_used(), r.pages_after) << std::hex << r.start;
        EXPECT_TRUE(identity(boot_top_table, r.start));
    }
    EXPECT_TRUE(identity(boot_top_table, 4 * GiB - 1));
}

// setup_identity_maps on the block of a test: the image stand-ins live in the
// executable, the block and command line on the heap.
class identity_setup : public identity_ranges {
  protected:
    table_page loader_top{}; // some loader's table: the second pool shape
    table_page pml5{};
    uint64_t area = reinterpret_cast<uint64_t>(page_table_area);

    void SetUp() override {
        identity_ranges::SetUp();
        std::memset(page_table_area, 0xee, PAGE_TABLE_AREA_PAGES * PAGE_4K);
        set_command_line("console=ttyS0");
    }
    void setup() {
        try {
            setup_identity_maps(block.get());
        } catch (const boot_halted &h) {
            ADD_FAILURE() << "halted: " << h.message << " pool used " << pgt_pool.used / PAGE_4K;
        }
    }
    void expect_boot_path_mapped() {
        for (uint64_t a : {uint64_t(_head), area, area + PAGE_TABLE_AREA_PAGES * PAGE_4K - 1,
                           uint64_t(block.get()), uint64_t(block.get()) + 4095, get_cmdline_address(),
                           get_cmdline_address() + 0x7ff})
            EXPECT_TRUE(identity(boot_top_table, a)) << std::hex << a;
    }
};

TEST_F(identity_setup, extends_the_32bit_entry_map_in_place) {
    uint64_t cr3 = build_early_identity_map(reinterpret_cast<page_entry *>(page_table_area), 0);
    fake_cpu::set_cr(3, cr3 | 0x18); // cache-control bits of CR3 are no frame
    setup();
    EXPECT_EQ(boot_top_table, area);
    EXPECT_EQ(pgt_pool.base, area + 6 * PAGE_4K);
    EXPECT_EQ(pgt_pool.size, 26 * PAGE_4K);
    EXPECT_EQ(fake_cpu::cr(3), area);
    EXPECT_EQ(boot_block_ptr, block.get());
    expect_boot_path_mapped();
    EXPECT_EQ(test_image::snp_enforce_calls(), 1u);
}

TEST_F(identity_setup, five_level_entry_map_is_found_under_entry_0) {
    build_early_identity_map(reinterpret_cast<page_entry *>(page_table_area), 0);
    paging_mode = FIVE_LEVEL;
    pml5.e[0] = area | 0x63;
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&pml5));
    setup();
    EXPECT_EQ(boot_top_table, reinterpret_cast<uint64_t>(&pml5));
    EXPECT_EQ(pgt_pool.base, area + 6 * PAGE_4K);
    expect_boot_path_mapped();
}

TEST_F(identity_setup, a_loader_map_gets_a_fresh_one_from_the_full_pool) {
    for (paging_mode_record mode : {FOUR_LEVEL, FIVE_LEVEL}) {
        SCOPED_TRACE(mode.five_level);
        use(mode);
        std::memset(page_table_area, 0xee, PAGE_TABLE_AREA_PAGES * PAGE_4K);
        fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&loader_top));
        setup();
        EXPECT_EQ(pgt_pool.base, area);
        EXPECT_EQ(pgt_pool.size, 32 * PAGE_4K);
        EXPECT_EQ(boot_top_table, area) << "the first page of the pool";
        EXPECT_EQ(fake_cpu::cr(3), area);
        expect_boot_path_mapped();
        // The pool was zeroed: the pages not handed out are empty.
        const uint8_t *rest = page_table_area + pgt_pool.used;
        for (uint64_t i = 0; i < 32 * PAGE_4K - pgt_pool.used; i++) ASSERT_EQ(rest[i], 0) << i;
        for (uint64_t e : loader_top.e) EXPECT_EQ(e, 0u) << "the loader's table is left alone";
    }
}

// Entries of the chain far apart (their own 1 GiB slots): each needs its own
// table pages, which only the live map can provide. The walk runs with CR3
// already on the new map, so a fault while reading an entry is curable.
class chain_entries : public identity_setup {
  protected:
    std::vector<void *> regions;
    void TearDown() override {
        for (void *r : regions) munmap(r, 4096);
        identity_setup::TearDown();
    }
    // A 16-byte entry at the start of a page at address; 0 when the host
    // cannot place it there.
    boot_data_entry *entry_at(uint64_t address, uint64_t next) {
        void *p = mmap(reinterpret_cast<void *>(address), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED || p != reinterpret_cast<void *>(address)) return nullptr;
        regions.push_back(p);
        boot_data_entry *e = static_cast<boot_data_entry *>(p);
        std::memset(e, 0, sizeof *e);
        e->next = next;
        e->length = 8;
        return e;
    }
    bool build_chain(unsigned count) {
        uint64_t next = 0;
        for (unsigned i = count; i-- > 0;) {
            uint64_t at = 0x200000000000 + uint64_t(i) * GiB;
            if (!entry_at(at, next)) return false;
            next = at;
        }
        block->header.boot_data_head = next;
        return true;
    }
};

TEST_F(chain_entries, are_mapped_after_the_new_map_is_live) {
    if (!build_chain(3)) GTEST_SKIP() << "the host cannot place the chain";
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&loader_top));
    setup();
    for (unsigned i = 0; i < 3; i++)
        EXPECT_TRUE(identity(boot_top_table, 0x200000000000 + uint64_t(i) * GiB + 0x17));
}

TEST_F(chain_entries, walk_runs_on_the_new_map) {
    // More 1 GiB slots than the pool has pages: the walk stops the boot, and
    // by then CR3 already holds the new map.
    if (!build_chain(40)) GTEST_SKIP() << "the host cannot place the chain";
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&loader_top));
    EXPECT_THROW(setup_identity_maps(block.get()), boot_halted);
    EXPECT_EQ(fake_cpu::cr(3), area);
    EXPECT_EQ(fake_cpu::cr(3), boot_top_table);
    EXPECT_EQ(test_image::snp_enforce_calls(), 0u);
}

TEST_F(chain_entries, a_chain_that_loops_is_walked_a_bounded_number_of_times) {
    boot_data_entry *e = entry_at(0x200000000000, 0x200000000000);
    if (!e) GTEST_SKIP() << "the host cannot place the chain";
    block->header.boot_data_head = 0x200000000000;
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&loader_top));
    setup();
    EXPECT_TRUE(identity(boot_top_table, 0x200000000000));
}

} // namespace
