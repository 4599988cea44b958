/*
 * Runs configure_paging_levels on a faked processor: CR3, CR4, CPUID and low memory are plain test
 * state, and the trampoline is a callback that loads the new top-level table and flips LA57. A
 * recorded call keeps a copy of the borrowed 8 KiB area, which holds a table in its first page and
 * code in its second. The tests compare that copy, the destination table and a snapshot of low
 * memory, because the area must be handed back unchanged once CR3 has moved to the destination.
 * Table-driven tests call SetUp again per row to start from the same four-level state.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "ident_map.h"
#include "image_layout.h"
#include "low_memory.h"

extern "C" {
extern const uint8_t paging_toggle_trampoline[];
extern const uint16_t trampoline_reloc_offset;
extern uint64_t trampoline_address;
}

namespace {

constexpr uint64_t LA57 = 1u << 12;

struct alignas(4096) table_page {
    uint64_t e[512];
};

// A processor that may have LA57, running on a 4-level map whose tables
// lie outside low memory, with a pattern in low memory to see what changes.
class paging_switch : public boot_env {
  protected:
    table_page pml4{}, pdpt{};
    // The table the processor must end up on, outside the borrowed area so that the area can be
    // restored.
    table_page destination{};

    // Also run again for each row of a table.
    void SetUp() override {
        fake_cpu::reset();
        boot_env::SetUp();
        paging_mode = {0, 39, 1};
        physical_address_mask = 0x000fffffffffffff;
        trampoline_address = 0;
        // Entry 0 is the only one filled: the first 512 GiB go to pdpt, whose single leaf maps the
        // first GiB and with it low memory.
        pml4.e[0] = reinterpret_cast<uint64_t>(&pdpt) | 0x63;
        pdpt.e[0] = 0x83; // 1 GiB leaf
        fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&pml4));
        // Neighbouring bytes differ (3, 10, 17 and so on), so a cleared or shifted range shows up
        // in a comparison with low_copy().
        for (uint64_t a = 0; a < LOW_MEMORY_SIZE; a++) fake_cpu::low_memory()[a] = uint8_t(a * 7 + 3);
        // Written after the pattern, which would otherwise overwrite both words. 639 KiB is
        // 0x9fc00.
        set_u16(0x413, 639);  // base memory in KiB
        set_u16(0x40e, 0);    // no EBDA
        // Toggling instead of setting LA57 lets one callback serve the switch in both directions.
        fake_cpu::on_trampoline([](uint64_t, uint64_t top) {
            fake_cpu::set_cr(3, top);
            fake_cpu::set_cr(4, fake_cpu::cr(4) ^ LA57);
        });
        std::memset(&destination, 0xcc, sizeof destination);
    }
    void TearDown() override {
        paging_mode = {0, 39, 1};
        boot_env::TearDown();
    }
    void set_u16(uint64_t a, uint16_t v) {
        fake_cpu::low_memory()[a] = uint8_t(v);
        fake_cpu::low_memory()[a + 1] = uint8_t(v >> 8);
    }
    void la57_cpu(bool present) {
        // Leaf 0 must report at least 7 before leaf 7 counts; there, bit 16 of ECX announces LA57.
        fake_cpu::set_cpuid(0, 0, {7, 0, 0, 0});
        fake_cpu::set_cpuid(7, 0, {0, 0, present ? 1u << 16 : 0, 0});
    }
    // Appends at the current count without a bounds check, so a test that forces another count
    // must do so after its last entry.
    void add_entry(uint64_t address, uint64_t size, uint32_t type = MEMORY_MAP_USABLE) {
        memory_map_entry &e = block->memory_map[block->memory_map_count++];
        e.address = address;
        e.size = size;
        e.type = type;
    }
    uint64_t dest() { return reinterpret_cast<uint64_t>(&destination); }
    std::vector<uint8_t> low_copy() {
        return std::vector<uint8_t>(fake_cpu::low_memory(), fake_cpu::low_memory() + LOW_MEMORY_SIZE);
    }
    // The area of the one switch, or 0 when none happened.
    uint64_t switched_at() {
        const auto &calls = fake_cpu::trampoline_calls();
        if (calls.empty()) return 0;
        EXPECT_EQ(calls.size(), 1u);
        // The code lies one page above the table, so the table's address is also the start of the
        // area.
        EXPECT_EQ(calls[0].code, calls[0].top_table + 0x1000);
        return calls[0].top_table;
    }
};

TEST_F(paging_switch, trampoline_block_layout) {
    const uint8_t *t = paging_toggle_trampoline;
    EXPECT_EQ(trampoline_reloc_offset, 0x60);
    EXPECT_EQ(t[0x66] | t[0x67] << 8, 0x60);
    // 0xea is a far jump with a 32-bit offset and a 16-bit selector: opcode at 0x5f, offset at
    // 0x60 to 0x63, selector at 0x64. The relocation offset therefore points just past the opcode.
    EXPECT_EQ(t[0x5f], 0xea);
    uint32_t target;
    std::memcpy(&target, t + 0x60, 4);
    // Still relative to the start of the block; the copy in low memory needs its own address
    // added.
    EXPECT_EQ(target, 0x1du);
    EXPECT_EQ(t[0x64] | t[0x65] << 8, 0x10);
}

TEST_F(paging_switch, to_five_levels_through_low_memory_given_back) {
    // Some command line is needed: without one the mode stays at four levels, as
    // level_already_right_touches_nothing shows.
    set_command_line("console=ttyS0");
    la57_cpu(true);
    add_entry(0, 639 * 1024);
    std::vector<uint8_t> before = low_copy();
    configure_paging_levels(block.get(), dest());

    EXPECT_EQ(paging_mode.five_level, 1u);
    EXPECT_EQ(paging_mode.top_shift, 48u);
    EXPECT_EQ(paging_mode.l4_entries, 512u);
    uint64_t area = switched_at();
    // 0x9f000 less two pages is 0x9d000.
    EXPECT_EQ(area, 0x9f000u - 0x2000) << "8 KiB below the limit";
    EXPECT_EQ(trampoline_address, area);
    const std::vector<uint8_t> &seen = fake_cpu::trampoline_calls()[0].area;
    // Page 0: the new top-level table, entry 0 on the running 4-level one.
    uint64_t e0;
    std::memcpy(&e0, seen.data(), 8);
    EXPECT_EQ(e0, reinterpret_cast<uint64_t>(&pml4) | 0x67);
    for (size_t i = 8; i < 0x1000; i++) ASSERT_EQ(seen[i], 0) << i;
    // Page 1: the block, patched, then zero.
    std::vector<uint8_t> block_copy(paging_toggle_trampoline, paging_toggle_trampoline + 0x68);
    // The code is in the second page, so the jump target becomes 0x9d000 + 0x1000 + 0x1d =
    // 0x9e01d.
    uint32_t target = uint32_t(0x1d + area + 0x1000);
    std::memcpy(block_copy.data() + 0x60, &target, 4);
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 0x1000, seen.begin() + 0x1068), block_copy);
    for (size_t i = 0x1068; i < 0x2000; i++) ASSERT_EQ(seen[i], 0) << i;

    // The borrowed page is given back, so its one entry has to exist in the destination as well.
    EXPECT_EQ(destination.e[0], reinterpret_cast<uint64_t>(&pml4) | 0x67) << "the table moved on";
    EXPECT_EQ(fake_cpu::cr(3), dest());
    EXPECT_EQ(low_copy(), before) << "low memory given back exactly";
}

TEST_F(paging_switch, to_four_levels_copies_the_512gib_table) {
    set_command_line("no5lvl");
    la57_cpu(true);
    table_page pml5{};
    // Under five levels the old four-level table hangs below entry 0. Going down a level makes
    // that table the top one, hence the whole-page comparison with pml4 below.
    pml5.e[0] = reinterpret_cast<uint64_t>(&pml4) | 0x67;
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&pml5));
    fake_cpu::set_cr(4, LA57);
    add_entry(0, 639 * 1024);
    configure_paging_levels(block.get(), dest());
    EXPECT_EQ(paging_mode.five_level, 0u);
    ASSERT_NE(switched_at(), 0u);
    EXPECT_EQ(std::memcmp(&destination, &pml4, 4096), 0);
    EXPECT_EQ(fake_cpu::cr(4) & LA57, 0u);
}

TEST_F(paging_switch, level_already_right_touches_nothing) {
    struct row {
        const char *name;
        const char *cmdline; // nullptr: none
        bool la57_cpu;
        uint32_t max_leaf;
        uint64_t cr4;
        uint32_t five_level;
    };
    // The first four rows each lack one condition for going up. With leaf 6 as the highest, the
    // LA57 bit offered in leaf 7 must not be believed.
    const row rows[] = {
        {"no LA57", "x", false, 7, 0, 0},
        {"leaf 6 is the highest", "x", true, 6, 0, 0},
        {"no command line", nullptr, true, 7, 0, 0},
        {"no5lvl", "a no5lvl b", true, 7, 0, 0},
        {"already 5-level", "x", true, 7, LA57, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        if (r.cmdline) set_command_line(r.cmdline);
        la57_cpu(r.la57_cpu);
        // Has to follow la57_cpu(), which sets the highest leaf to 7.
        fake_cpu::set_cpuid(0, 0, {r.max_leaf, 0, 0, 0});
        fake_cpu::set_cr(4, r.cr4);
        add_entry(0, 639 * 1024);
        std::vector<uint8_t> before = low_copy();
        configure_paging_levels(block.get(), dest());
        EXPECT_EQ(paging_mode.five_level, r.five_level);
        EXPECT_EQ(switched_at(), 0u);
        EXPECT_EQ(destination.e[0], 0xccccccccccccccccu);
        EXPECT_EQ(low_copy(), before);
    }
}

TEST_F(paging_switch, where_the_area_goes) {
    struct entry {
        uint64_t address, size;
        uint32_t type;
    };
    struct row {
        const char *name;
        std::vector<entry> map;
        uint8_t count; // 0xff: the map's size
        const char *signature;
        uint16_t base_kib, ebda_segment;
        uint64_t area;
    };
    // The area is the top 8 KiB below the limit or below the end of the chosen entry. Base memory
    // of 500 KiB ends at 0x7d000 and gives 0x7b000; EBDA segment 0x8000 means address 0x80000 and
    // gives 0x7e000. The entry at 0x50000 ends at 0x54000, hence 0x52000. In the row past 2^64 the
    // plain sum of address and size would wrap to 0xffff, below the entry's own start.
    const row rows[] = {
        {"no entries", {}, 0xff, "", 639, 0, 0x9d000},
        {"EFI loader ignores the BIOS words", {}, 0xff, "EL64", 300, 0x6000, 0x9d000},
        {"base memory 0x280 KiB is above the limit", {}, 0xff, "", 0x280, 0, 0x9d000},
        {"EBDA below base memory", {}, 0xff, "", 639, 0x8000, 0x7e000},
        {"EBDA at the floor is ignored", {}, 0xff, "", 639, 0x2000, 0x9d000},
        {"EBDA above base memory is ignored", {}, 0xff, "", 500, 0x9000, 0x7b000},
        {"highest usable entry first", {{0x10000, 0x20000, 1}, {0x50000, 0x4000, 1}}, 0xff, "", 639, 0, 0x52000},
        {"reserved entries are skipped", {{0x10000, 0x20000, 1}, {0x50000, 0x4000, 2}}, 0xff, "", 639, 0,
         0x2e000},
        {"an entry too small is skipped, not moved below the limit",
         {{0x10000, 0x20000, 1}, {0x60000, 0x1000, 1}}, 0xff, "", 639, 0, 0x2e000},
        {"an entry ending past 2^64 is cut at the limit",
         {{0x10000, 0x20000, 1}, {0x30000, ~uint64_t(0) - 0x20000, 1}}, 0xff, "", 639, 0, 0x9d000},
        {"a count above 128 stays in the table", {{0x10000, 0x20000, 1}}, 200, "", 639, 0, 0x2e000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        set_command_line("x");
        la57_cpu(true);
        std::memcpy(block->efi.loader_signature, r.signature, std::strlen(r.signature));
        set_u16(0x413, r.base_kib);
        set_u16(0x40e, r.ebda_segment);
        for (const entry &e : r.map) add_entry(e.address, e.size, e.type);
        if (r.count != 0xff) block->memory_map_count = r.count;
        std::vector<uint8_t> before = low_copy();
        configure_paging_levels(block.get(), dest());
        EXPECT_EQ(switched_at(), r.area);
        EXPECT_EQ(low_copy(), before);
    }
}

// The running tables in the would-be area: zeroing it would pull them from
// under the processor, so the next lower 8 KiB is taken.
TEST_F(paging_switch, area_holding_live_tables_is_skipped) {
    set_command_line("x");
    la57_cpu(true);
    add_entry(0, 639 * 1024);
    struct row {
        const char *name;
        uint64_t table_page; // low-memory page that becomes a live table
        bool top;            // the top-level table itself, else the next level
        uint64_t area;
    };
    // The first choice covers 0x9d000 to 0x9efff. A live table in either page moves the area down
    // by its full size to 0x9b000; a table at 0x90000 leaves it alone.
    const row rows[] = {
        {"top-level table in the upper page", 0x9e000, true, 0x9b000},
        {"top-level table in the lower page", 0x9d000, true, 0x9b000},
        {"1 GiB-level table in the area", 0x9d000, false, 0x9b000},
        {"tables clear of the area", 0x90000, true, 0x9d000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        SetUp();
        set_command_line("x");
        la57_cpu(true);
        add_entry(0, 639 * 1024);
        // The live table in low memory: entry 0 as the walk expects.
        uint8_t *page = fake_cpu::low_memory() + r.table_page;
        std::memset(page, 0, 4096);
        // The page plays one of two levels: a top table that leads to pdpt, or a replacement for
        // pdpt with its own 1 GiB leaf.
        uint64_t e0 = r.top ? reinterpret_cast<uint64_t>(&pdpt) | 0x63 : 0x83;
        std::memcpy(page, &e0, 8);
        if (r.top)
            fake_cpu::set_cr(3, r.table_page);
        else
            pml4.e[0] = r.table_page | 0x63;
        // Stays 0 if the call throws, so a failed row shows as a mismatch and the remaining rows
        // still run.
        uint64_t got = 0;
        try {
            configure_paging_levels(block.get(), dest());
            got = switched_at();
        } catch (...) {
        }
        EXPECT_EQ(got, r.area);
    }
}

} // namespace
