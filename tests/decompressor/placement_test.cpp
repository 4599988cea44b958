/*
 * Checks where the kernel is placed, physically and virtually, from option parsing up to
 * choose_kernel_location. Options and boot data fill avoid_list and memory_limit; region scans
 * turn usable memory minus the avoided ranges into slot_area records; a random value modulo
 * slot_total then picks one position. The fixtures build on each other: placement drives the
 * parser and the scans directly, choosing runs the whole choice on an E820 table, and
 * choosing_uefi gives it a UEFI memory map. The results are globals, so SetUp runs again between
 * table rows, and repeat_draw recomputes the random value to tell where a choice had to land.
 */
#include "kaslr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "boot_data.h"
#include "boot_heap.h"
#include "cpu_features.h"
#include "fake_cpu.h"
#include "fake_uart.h"
#include "placement_env.h"

namespace {

constexpr uint64_t MiB = 0x100000, GiB = 0x40000000;
// Serves to build ranges whose end reaches or passes 2^64.
constexpr uint64_t TOP = UINT64_MAX;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class placement : public placement_env {
  protected:
    fake_uart uart;

    void SetUp() override {
        placement_env::SetUp();
        // The base fixture leaves the limit at 0, and a position must end at or below the limit,
        // so scans called directly need a real one.
        memory_limit = uint64_t(1) << 46;
        serial_base = 0x3f8;
        // RDRAND only: every draw is the hash of the block mixed with the
        // next queued value, so a test can repeat it.
        cpu_features_loaded = 0;
        std::memset(&cpu_features, 0, sizeof cpu_features);
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        // Bit 30 of ECX in leaf 1 announces RDRAND; leaf 0 above names 1 as the highest leaf, so
        // later leaves offer nothing.
        fake_cpu::set_cpuid(1, {0, 0, 1u << 30, 0});
    }

    std::vector<slot_area_record> areas() const {
        return std::vector<slot_area_record>(slot_area, slot_area + slot_area_count);
    }

    // A chain entry with data, linked to next.
    uint64_t data_entry(uint32_t type, const std::vector<uint8_t> &data, uint64_t next = 0) {
        // The header takes 16 bytes: next at 0, type at 8, length at 12. The length counts the
        // data alone, so the entry occupies length + 16 bytes.
        std::vector<uint8_t> b(16 + data.size());
        put<uint64_t>(b, 0, next);
        put<uint32_t>(b, 8, type);
        put<uint32_t>(b, 12, uint32_t(data.size()));
        std::copy(data.begin(), data.end(), b.begin() + 16);
        return keep(b);
    }
    uint64_t indirect_entry(uint32_t inner_type, uint64_t address, uint64_t length,
                            uint64_t next = 0) {
        // The payload holds the inner type at 0, the length at 8 and the address at 16, with bytes
        // 4 to 7 left zero. The address is only a range to avoid, so it need not point at real
        // data.
        std::vector<uint8_t> d(24);
        put<uint32_t>(d, 0, inner_type);
        put<uint64_t>(d, 8, length);
        put<uint64_t>(d, 16, address);
        return data_entry(BOOT_DATA_INDIRECT, d, next);
    }

    // Everything a recorded position must keep clear of, found without the
    // code under test: the avoid list, the chain and indirect targets.
    std::vector<mem_range> must_avoid() const {
        // Takes unused slots along too: their size is 0, which overlap() treats as touching
        // nothing.
        std::vector<mem_range> out(avoid_list, avoid_list + AVOID_SLOTS);
        std::vector<uint64_t> seen;
        for (uint64_t at = boot_block_ptr->header.boot_data_head; at;) {
            // A chain may lead back into itself, as in cyclic_chain; stopping at the first
            // repeated address ends the walk with each entry listed once.
            if (std::find(seen.begin(), seen.end(), at) != seen.end()) break;
            seen.push_back(at);
            boot_data_entry e;
            std::memcpy(&e, reinterpret_cast<const void *>(at), sizeof e);
            out.push_back({at, 16 + uint64_t(e.length)});
            // A payload under 24 bytes cannot hold the whole record. An indirect entry that names
            // another indirect entry adds no target either, and chain_entries_and_indirect_targets
            // depends on that.
            if (e.type == BOOT_DATA_INDIRECT && e.length >= 24) {
                boot_data_indirect in;
                std::memcpy(&in, reinterpret_cast<const uint8_t *>(at) + 16, sizeof in);
                if (in.type != BOOT_DATA_INDIRECT) out.push_back({in.address, in.length});
            }
            at = e.next;
        }
        return out;
    }

    static bool overlap(uint64_t a, uint64_t a_size, const mem_range &r) {
        if (!r.size || !a_size) return false;
        // Ranges are half-open, so an image that ends at 0x43000000 may sit right below a range
        // that starts there. The avoided range can run past 2^64, so its end comes from range_end
        // and not from a plain sum.
        uint64_t r_end = range_end(r.start, r.size);
        return a < r_end && r.start < a + a_size;
    }

    // Every recorded position p: [p, p + size) in one usable region, at or
    // above minimum, below memory_limit, clear of all that must survive and of
    // the held-back ranges.
    void expect_invariant(const std::vector<mem_range> &usable, uint64_t minimum, uint64_t size,
                          const std::vector<mem_range> &held_back = {}) {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with its
        // own checks.
        std::vector<mem_range> avoid = must_avoid();
        avoid.insert(avoid.end(), held_back.begin(), held_back.end());
        uint64_t total = 0;
        // Positions of an area are consecutive: its first and last position
        // in one region, and the run they span clear, cover every position.
        for (const slot_area_record &a : areas()) {
            total += a.count;
            ASSERT_GT(a.count, 0u);
            // A count of 35 from 0x40000000 puts the last position at 0x40000000 + 34 * 2 MiB =
            // 0x44400000. A count of 0 would wrap here, which is why it is ruled out first.
            uint64_t last = a.start + (a.count - 1) * PLACEMENT_ALIGN;
            ASSERT_EQ(a.start % PLACEMENT_ALIGN, 0u);
            ASSERT_GE(a.start, minimum);
            // Compares with the room left instead of adding size to last, since that sum could
            // wrap and pass.
            ASSERT_LE(size, memory_limit - last) << std::hex << last;
            // The whole run has to fit one region; two adjoining regions do not count as one.
            bool inside = std::any_of(usable.begin(), usable.end(), [&](const mem_range &u) {
                return a.start >= u.start && last >= a.start &&
                       size <= range_end(u.start, u.size) - last;
            });
            ASSERT_TRUE(inside) << a;
            for (const mem_range &r : avoid)
                ASSERT_FALSE(overlap(a.start, last - a.start + size, r)) << a << " " << r;
        }
        EXPECT_EQ(total, slot_total);
    }

    // The draw repeated: the hash of the block as it stands, the value queued.
    uint64_t repeat_draw(uint64_t rdrand) {
        uint64_t left;
        // Empties the queue first: a value that the code under test left unused would otherwise be
        // taken in place of the one queued below.
        while (fake_cpu_rdrand(&left)) {
        }
        // The result also depends on the boot block's bytes, so call this before the test changes
        // the block again.
        fake_cpu::queue_rdrand(rdrand);
        return boot_random_long("again");
    }
};

// Option walk and memmap parsing.
TEST_F(placement, options) {
    constexpr uint64_t DEFAULT = uint64_t(1) << 46;
    // A bare size, or a region that starts at 0, lowers the limit instead of naming a range, and
    // the lowest limit wins: 4G, 8G and 3G leave 3 GiB. Four regions fit; a fifth item, even the
    // empty one after a trailing comma, sets too_many. hugepages counts only while the last
    // hugepagesz is 1G, so a count given before the size is lost. Both mem=0 and a bare -- end the
    // walk, and options after them have no effect.
    struct {
        const char *cmdline;
        std::vector<mem_range> regions;
        uint64_t limit;
        bool too_many = false;
        uint8_t gb_set = 0;
        uint64_t budget = 0;
        size_t repeat_warnings = 0;
    } cases[] = {
        {"memmap=64M$0x100000000", {{0x100000000, 64 * MiB}}, DEFAULT},
        {"memmap=2G", {}, 0x80000000},
        {"memmap=64M$0", {}, 64 * MiB},
        {"memmap=0", {}, DEFAULT},
        {"memmap=64M#0x8000000 memmap=1M!0x20000000",
         {{0x8000000, 64 * MiB}, {0x20000000, MiB}},
         DEFAULT},
        {"memmap=exactmap,512M@0", {}, DEFAULT},
        {"memmap=1G@4G", {}, DEFAULT},
        {"memmap=1G!4G,1G!8G", {{4 * GiB, GiB}, {8 * GiB, GiB}}, DEFAULT},
        // What follows exactmap still counts; the @ items stay ignored.
        {"memmap=exactmap,640K@0,1G@1M,64M$0x20000000", {{0x20000000, 64 * MiB}}, DEFAULT},
        {"memmap=abc,1M!16M", {}, DEFAULT},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M,1M!80M",
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}},
         DEFAULT,
         true},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M memmap=1M!80M",
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}},
         DEFAULT,
         true},
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M,",
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}},
         DEFAULT,
         true},
        // A fifth item sets the flag even when it would only be a limit.
        {"memmap=1M!16M,1M!32M,1M!48M,1M!64M memmap=2G",
         {{16 * MiB, MiB}, {32 * MiB, MiB}, {48 * MiB, MiB}, {64 * MiB, MiB}},
         DEFAULT,
         true},
        {"efi_fake_mem=1G@4G:0x40000", {{4 * GiB, GiB}}, DEFAULT},
        {"efi_fake_mem=1G@4G:0x1", {}, DEFAULT},
        {"efi_fake_mem=1G@4G", {}, DEFAULT},
        {"efi_fake_mem=1G!4G", {{4 * GiB, GiB}}, DEFAULT},
        {"hugepagesz=1G hugepages=4", {}, DEFAULT, false, 1, 4},
        {"hugepagesz=1G hugepagesz=1G", {}, DEFAULT, false, 1, 0, 1},
        {"hugepagesz=1G hugepagesz=2M hugepages=8", {}, DEFAULT, false, 0, 0},
        {"hugepagesz=2M hugepages=512", {}, DEFAULT},
        {"hugepages=4 hugepagesz=1G", {}, DEFAULT, false, 1, 0},
        {"hugepagesz=1G default_hugepagesz=1G hugepages=0x10", {}, DEFAULT, false, 1, 16},
        {"hugepagesz hugepages=4", {}, DEFAULT},
        {"mem=nopentium", {}, DEFAULT},
        {"mem=4G", {}, 4 * GiB},
        {"mem=4G mem=8G memmap=3G", {}, 3 * GiB},
        {"mem=0 memmap=1M!16M mem=1G", {}, DEFAULT},
        {"mem memmap=1M!16M", {{16 * MiB, MiB}}, DEFAULT},
        {"-- memmap=1M!16M", {}, DEFAULT},
        {"--=x memmap=1M!16M", {{16 * MiB, MiB}}, DEFAULT},
        {"  \"memmap=1M!16M\"  ", {{16 * MiB, MiB}}, DEFAULT},
    };
    for (auto &c : cases) {
        SetUp();
        set_command_line(c.cmdline);
        uart.sent.clear();
        placement_parse_options();
        // The memmap ranges share avoid_list with the fixed slots and start at AVOID_MEMMAP; only
        // the first memmap_region_count of them are in use.
        std::vector<mem_range> got(avoid_list + AVOID_MEMMAP,
                                   avoid_list + AVOID_MEMMAP + memmap_region_count);
        EXPECT_EQ(got, c.regions) << c.cmdline;
        EXPECT_EQ(memory_limit, c.limit) << c.cmdline;
        EXPECT_EQ(bool(memmap_too_many), c.too_many) << c.cmdline;
        EXPECT_EQ(gb_page_size_set, c.gb_set) << c.cmdline;
        EXPECT_EQ(gb_page_budget, c.budget) << c.cmdline;
        EXPECT_EQ(count_of(uart.sent, "Repeatedly set hugeTLB page size of 1G!\r\n"),
                  c.repeat_warnings)
            << c.cmdline;
        EXPECT_EQ(boot_heap_live, 0) << "copy released: " << c.cmdline;
        // Parsing cuts words and values apart in a heap copy, so the original must come out byte
        // for byte the same.
        EXPECT_EQ(command_line, c.cmdline) << "the command line itself is not written";
    }
}

TEST_F(placement, option_walk_needs_its_copy) {
    set_command_line(std::string(100, 'x'));
    // 64 bytes cannot hold a copy of 100 characters, and going on without the copy is no option,
    // so the parser halts.
    boot_heap_end = boot_heap_start + 64;
    EXPECT_EQ(halts([] { placement_parse_options(); }), "Failed to allocate space for tmp_cmdline");
}

TEST_F(placement, avoid_list_slots) {
    block->header.working_size = 0x5000000;
    block->header.initrd_address_low = 0x7000000;
    block->initrd_address_high = 1;
    block->header.initrd_size_low = 0x123456;
    block->initrd_size_high = 0;
    set_command_line(std::string(3000, 'c'));
    placement_avoid_setup(0x1800000, 0x1000000);
    // The avoided span runs from the compressed image to the end of the working area: 0x1000000 +
    // 0x5000000 - 0x1800000 = 0x4800000.
    EXPECT_EQ(avoid_list[AVOID_COMPRESSED], (mem_range{0x1800000, 0x4800000}));
    // Address halves are joined: high 1 and low 0x7000000 make 0x107000000.
    EXPECT_EQ(avoid_list[AVOID_INITRD], (mem_range{0x107000000, 0x123456}));
    // The line is 3000 characters long, but the recorded range stops at 2048 bytes.
    EXPECT_EQ(avoid_list[AVOID_CMDLINE],
              (mem_range{reinterpret_cast<uint64_t>(command_line.c_str()), 2048}));
    EXPECT_EQ(avoid_list[AVOID_BOOT_BLOCK],
              (mem_range{reinterpret_cast<uint64_t>(block.get()), 4096}));
    EXPECT_EQ(avoid_list[AVOID_EFI_MEMORY_MAP], (mem_range{0, 0})) << "not an EFI boot";

    // A map a loader hands over is read by placement and by the kernel.
    std::memcpy(block->efi.loader_signature, "EL32", 4);
    block->efi.memory_map_low = 0x3000000;
    block->efi.memory_map_high = 2;
    block->efi.memory_map_size = 0x1230;
    block->header.cmdline_address_low = 0;
    block->cmdline_address_high = 0;
    // Clears the first run's results, so that a slot the second run should leave empty cannot keep
    // an old value or hide a missing write.
    std::memset(avoid_list, 0, sizeof avoid_list);
    placement_avoid_setup(0x1800000, 0x1000000);
    EXPECT_EQ(avoid_list[AVOID_CMDLINE], (mem_range{0, 0})) << "no command line";
    EXPECT_EQ(avoid_list[AVOID_EFI_MEMORY_MAP], (mem_range{0x203000000, 0x1230}));
}

// Region scans, each from a clean table.
TEST_F(placement, region_scans) {
    constexpr uint64_t IMG = 0x3c00000;
    // 128 MiB from 1 GiB. With the 60 MiB image this gives (0x8000000 - 0x3c00000) / 2 MiB + 1 =
    // 35 positions.
    const mem_range base = {GiB, 0x8000000};
    struct row {
        const char *what;
        mem_range region;
        std::vector<mem_range> avoid;
        std::vector<slot_area_record> want;
        uint64_t minimum = 16 * MiB;
        uint64_t limit = uint64_t(1) << 46;
        uint64_t image = IMG;
    };
    // An avoided range splits the region, and a piece counts only if the image fits. With 4 KiB
    // avoided at 0x43000000, the 48 MiB before it are too short; the rest starts at the next 2 MiB
    // boundary, 0x43200000, and has (0x4e00000 - 0x3c00000) / 2 MiB + 1 = 10 positions. With the
    // 62 MiB image, the head of 64 MiB before 0x44000000 has two positions and the tail from
    // 0x44200000 exactly one.
    const row rows[] = {
        {"whole", base, {}, {{GiB, 35}}},
        {"4 KiB avoided inside", base, {{0x43000000, 0x1000}}, {{0x43200000, 10}}},
        {"overlap at the start", base, {{GiB, MiB}}, {{GiB + 2 * MiB, 34}}},
        {"overlap from below the start", base, {{GiB - MiB, 2 * MiB}}, {{GiB + 2 * MiB, 34}}},
        {"misaligned start", {GiB + MiB, 0x8000000}, {}, {{GiB + 2 * MiB, 34}}},
        {"ends before minimum + image", {16 * MiB, 16 * MiB}, {}, {}},
        {"cut by the minimum", {0, 0x8000000}, {}, {{0x4000000, 3}}, 0x4000000},
        {"cut by the limit", base, {}, {{GiB, 3}}, 16 * MiB, GiB + 0x4000000},
        {"head and tail",
         base,
         {{0x44000000, 0x10000}},
         {{GiB, 2}, {0x44200000, 1}},
         16 * MiB,
         uint64_t(1) << 46,
         0x3e00000},
        {"nested avoid ranges",
         base,
         {{0x41000000, 0x3000000}, {0x42000000, 0x1000}},
         {{0x44000000, 2}},
         16 * MiB,
         uint64_t(1) << 46,
         0x3e00000},
        // Sums that pass 2^64: saturated ends, no align-up past the top.
        {"region ending at the top", {TOP - MiB + 1, MiB}, {}, {}, 16 * MiB, TOP},
        {"region whose end wraps", {TOP - 3 * MiB, 8 * MiB}, {}, {}, 16 * MiB, TOP, 2 * MiB},
        {"align-up past the top", {TOP - 0x1ffffe, 0x1ffffe}, {}, {}, 16 * MiB, TOP, 2 * MiB},
        {"avoid range whose end wraps",
         base,
         {{0x44000000, TOP - 0x44000000 + 0x1001}},
         {{GiB, 3}}},
        {"avoid range covering the top", base, {{0x42000000, TOP}}, {}},
    };
    for (const row &r : rows) {
        SetUp();
        memory_limit = r.limit;
        // Writes the memmap slots directly, past the parser, so a row may use ranges that no
        // option could express.
        for (size_t i = 0; i < r.avoid.size(); i++)
            avoid_list[AVOID_MEMMAP + i] = r.avoid[i];
        // The return value says whether the area table is full, not whether something was found;
        // rows without a position give false as well.
        EXPECT_FALSE(scan_region_in_immovable(r.region, r.minimum, r.image)) << r.what;
        EXPECT_EQ(areas(), r.want) << r.what;
        expect_invariant({r.region}, r.minimum, r.image);
    }
}

TEST_F(placement, chain_entries_and_indirect_targets) {
    constexpr uint64_t IMG = 0x200000;
    // The entries themselves lie in the test's arena; the scanned region is
    // the arena's own span, so they fall inside it.
    uint64_t plain = data_entry(1, std::vector<uint8_t>(0x300000, 0xab));
    // The chain runs from to_indirect over to_data to plain. This entry's target, 8 MiB past
    // plain, has to be kept clear.
    uint64_t to_data = indirect_entry(1, plain + 0x800000, 0x1000, plain);
    uint64_t to_indirect = indirect_entry(BOOT_DATA_INDIRECT, plain + 0x400000, 0x1000, to_data);
    block->header.boot_data_head = to_indirect;
    // Starts at the 2 MiB boundary at or below the first entry, and 12 MiB take in the entries and
    // both targets.
    mem_range region = {plain & ~(2 * MiB - 1), 0xc00000};

    scan_region_in_immovable(region, 0, IMG);
    expect_invariant({region}, 0, IMG);
    // The target of the indirect entry that names another indirect entry is
    // not avoided: a slot covers it.
    bool covered = false;
    for (auto &a : areas())
        for (uint64_t i = 0; i < a.count; i++)
            if (a.start + i * PLACEMENT_ALIGN <= plain + 0x400000 &&
                plain + 0x401000 <= a.start + i * PLACEMENT_ALIGN + IMG)
                covered = true;
    EXPECT_TRUE(covered);
}

// A loader's chain that points back into itself: the scan ends, the entry is
// still avoided.
TEST_F(placement, cyclic_chain) {
    uint64_t a = data_entry(1, std::vector<uint8_t>(16));
    uint64_t b = data_entry(1, std::vector<uint8_t>(16), a);
    // Overwrites the next field, the first 8 bytes of the entry: a now leads to b and b back to a.
    // It has to be patched afterwards, because the address of b is not known when a is made.
    std::memcpy(reinterpret_cast<void *>(a), &b, 8);
    block->header.boot_data_head = a;
    mem_range region = {a & ~(2 * MiB - 1), 8 * MiB};
    scan_region_in_immovable(region, 0, 2 * MiB);
    // 8 MiB hold four positions for a 2 MiB image. Both entries lie at the start of the arena and
    // so in the first position, which leaves three.
    EXPECT_EQ(slot_total, 3u);
    expect_invariant({region}, 0, 2 * MiB);
}

TEST_F(placement, held_back_gigabyte_pages) {
    constexpr uint64_t IMG = 0x3c00000;
    // The budget holds back whole, aligned 1 GiB pages from the low end of a region. The region up
    // to 4 GiB contains three of them: a budget of 1 takes the one at 1 GiB, a budget of 5 takes
    // all three and keeps 2. From 0x30000000 to 0x50000000 no full page fits, so the budget stays
    // as it is and the whole region is offered. In the last row one page fits, and the memory on
    // both sides of it remains usable.
    struct {
        uint64_t budget;
        mem_range region;
        std::vector<slot_area_record> want;
        uint64_t budget_after;
        std::vector<mem_range> held;
    } rows[] = {
        {1,
         {0x3fe00000, 0x100000000 - 0x3fe00000},
         {{2 * GiB, (2 * GiB - IMG) / (2 * MiB) + 1}},
         0,
         {{GiB, GiB}}},
        {5, {0x3fe00000, 0x100000000 - 0x3fe00000}, {}, 2, {{GiB, 3 * GiB}}},
        {1, {0x30000000, 0x20000000}, {{0x30000000, 0x20000000 / (2 * MiB) - 29}}, 1, {}},
        {2,
         {0x20000000, 0x90000000},
         {{0x20000000, (0x20000000 - IMG) / (2 * MiB) + 1},
          {2 * GiB, (0x30000000 - IMG) / (2 * MiB) + 1}},
         1,
         {{GiB, GiB}}},
    };
    for (auto &r : rows) {
        SetUp();
        gb_page_budget = r.budget;
        scan_region_in_immovable(r.region, 16 * MiB, IMG);
        EXPECT_EQ(areas(), r.want) << r.region;
        EXPECT_EQ(gb_page_budget, r.budget_after) << r.region;
        expect_invariant({r.region}, 16 * MiB, IMG, r.held);
    }
}

TEST_F(placement, immovable_ranges_cut_regions) {
    immovable_count = 3;
    // The scan uses only the parts of a region that lie in these ranges. The region runs from
    // 0x30000000 to 0x130000000: the first range leaves exactly the 256 MiB the image needs, so
    // one position, the second gives 0x30000000 / 2 MiB + 1 = 385, and the third starts above the
    // region's end.
    immovable_regions[0] = {0, GiB};
    immovable_regions[1] = {3 * GiB, GiB};
    immovable_regions[2] = {5 * GiB, TOP}; // up to the top
    mem_range region = {0x30000000, 0x100000000};
    EXPECT_FALSE(scan_region_in_immovable(region, 16 * MiB, 0x10000000));
    EXPECT_EQ(areas(), (std::vector<slot_area_record>{{0x30000000, 1}, {3 * GiB, 385}}));
    expect_invariant({{0x30000000, GiB - 0x30000000}, {3 * GiB, GiB}}, 16 * MiB, 0x10000000);
}

TEST_F(placement, table_of_one_hundred_areas) {
    // 4 MiB with a 2 MiB image give two positions per region, so 100 areas hold 200. The scan that
    // fills the last record already returns true.
    for (uint32_t i = 0; i < 99; i++)
        EXPECT_FALSE(scan_region_in_immovable({(i + 1) * GiB, 4 * MiB}, 0, 2 * MiB)) << i;
    EXPECT_TRUE(scan_region_in_immovable({100 * GiB, 4 * MiB}, 0, 2 * MiB));
    // A scan on a full table reports full again and must leave both counters as they were.
    EXPECT_TRUE(scan_region_in_immovable({101 * GiB, 4 * MiB}, 0, 2 * MiB));
    EXPECT_EQ(slot_area_count, 100u);
    EXPECT_EQ(slot_total, 200u);
    // One region cut into more than the table holds stops at the table's end.
    SetUp();
    // One-byte holes, each just below a 4 MiB boundary, leave five pieces. The first is 4 MiB less
    // one byte long and still holds one position; the next starts right on the boundary.
    for (uint32_t i = 0; i < 4; i++)
        avoid_list[AVOID_MEMMAP + i] = {GiB + (i + 1) * 4 * MiB - 1, 1};
    scan_region_slots({GiB, 0x40000000}, 0, 2 * MiB);
    EXPECT_EQ(slot_area_count, 5u);
}

class choosing : public placement {
  protected:
    // The preset output address doubles as the lowest address at which a position may start.
    static constexpr uint64_t OUTPUT = 0x1000000;
    uint64_t output = OUTPUT, virt = KERNEL_LINK_ADDRESS;

    void SetUp() override {
        placement::SetUp();
        output = OUTPUT;
        virt = KERNEL_LINK_ADDRESS;
        // Together with the input address 0x1800000 passed in choose(), this makes 0x1800000 to
        // 0x5000000 an avoided range.
        block->header.working_size = 0x4000000;
        block->header.load_flags = LOAD_FLAG_LOADED_HIGH;
    }
    void e820(const std::vector<memory_map_entry> &entries) {
        for (size_t i = 0; i < entries.size(); i++)
            block->memory_map[i] = entries[i];
        block->memory_map_count = uint8_t(entries.size());
    }
    // The physical draw comes first and takes the first queued value. If there is no physical
    // position, that draw is left out and the virtual one takes phys_rdrand instead.
    void choose(uint64_t size, uint64_t phys_rdrand = 0x1111, uint64_t virt_rdrand = 0x2222) {
        fake_cpu::queue_rdrand(phys_rdrand);
        fake_cpu::queue_rdrand(virt_rdrand);
        choose_kernel_location(0x1800000, 0x12345, &output, size, &virt);
    }
    // Where the draw must have landed, from the recorded table.
    uint64_t drawn_address(uint64_t phys_rdrand) {
        // Maps the draw back to an address by walking the areas in order. With areas of 2 and 1
        // positions, slot 2 skips the first area and lands on the start of the second.
        uint64_t slot = repeat_draw(phys_rdrand) % slot_total;
        for (auto &a : areas()) {
            if (slot < a.count) return a.start + slot * PLACEMENT_ALIGN;
            slot -= a.count;
        }
        // No valid position is 0, so running off the table shows up as a mismatch in the caller.
        return 0;
    }
};

TEST_F(choosing, nokaslr) {
    // Only the bare word disables randomisation; a value after it or a letter before it makes it
    // another option.
    struct {
        const char *cmdline;
        bool disabled;
    } cases[] = {
        {"nokaslr", true},
        {"quiet nokaslr mem=64M", true},
        {"nokaslr=1", false},
        {"xnokaslr", false},
    };
    for (auto &c : cases) {
        SetUp();
        uart.sent.clear();
        e820({{0, 0x80000000, MEMORY_MAP_USABLE}});
        set_command_line(c.cmdline);
        choose(0x3200000);
        EXPECT_EQ(count_of(uart.sent, "KASLR disabled: 'nokaslr' on cmdline."),
                  c.disabled ? 1u : 0u)
            << c.cmdline;
        // The flag lives in the boot block, whose bytes go into the draw. It therefore has to be
        // set before the draw, or drawn_address() below would hash a different block.
        EXPECT_EQ(block->header.load_flags,
                  c.disabled ? LOAD_FLAG_LOADED_HIGH : LOAD_FLAG_LOADED_HIGH | LOAD_FLAG_RANDOMISED)
            << c.cmdline;
        if (c.disabled) {
            EXPECT_EQ(output, OUTPUT);
            EXPECT_EQ(virt, KERNEL_LINK_ADDRESS);
            EXPECT_EQ(slot_total, 0u) << "nothing scanned";
        } else {
            EXPECT_EQ(output, drawn_address(0x1111)) << c.cmdline;
        }
    }
}

TEST_F(choosing, e820_walk_and_draw) {
    e820({{0, 0x9fc00, MEMORY_MAP_USABLE},
          {0x100000, 0x7ff00000, MEMORY_MAP_USABLE},
          {0x80000000, 0x10000000, MEMORY_MAP_RESERVED},
          {0x100000000, 0x40000000, MEMORY_MAP_USABLE}});
    choose(0x3200000); // no command line: randomised all the same
    EXPECT_EQ(block->header.load_flags, LOAD_FLAG_LOADED_HIGH | LOAD_FLAG_RANDOMISED);
    EXPECT_EQ(uart.sent, "");
    expect_invariant({{0x100000, 0x7ff00000}, {0x100000000, 0x40000000}}, OUTPUT, 0x3200000);
    EXPECT_EQ(areas().back().start, 0x100000000u) << "the last usable entry was read";
    for (uint64_t draw : {0x1111ull, 0xffffffffffffull, 0x123456789ull}) {
        SetUp();
        e820({{0x100000, 0x7ff00000, MEMORY_MAP_USABLE},
              {0x100000000, 0x40000000, MEMORY_MAP_USABLE}});
        choose(0x3200000, draw);
        EXPECT_EQ(output, drawn_address(draw));
        // The preset address cannot be drawn: 50 MiB from 0x1000000 would reach into the avoided
        // range at 0x1800000.
        EXPECT_NE(output, OUTPUT);
    }
}

TEST_F(choosing, no_position) {
    // In the first row the avoided range leaves 8 MiB below 0x1800000 and 16 MiB from 0x5000000 to
    // 0x6000000, both too short for the 50 MiB image. With mem=32M the limit lies below 0x1000000
    // + 0x3200000. With five memmap regions one could not be recorded, so no position is taken at
    // all, although the map has room.
    struct {
        const char *what;
        const char *cmdline;
        std::vector<memory_map_entry> map;
        uint64_t size;
        bool invalid = false;
    } cases[] = {
        {"only the image's own range",
         "",
         {{0x100000, 0x5f00000, MEMORY_MAP_USABLE}, {0x6000000, GiB, MEMORY_MAP_RESERVED}},
         0x3200000},
        {"mem= below minimum + size", "mem=32M", {{0, 4 * GiB, MEMORY_MAP_USABLE}}, 0x3200000},
        {"too many memmap regions",
         "memmap=1M!2G,1M!3G,1M!5G,1M!6G,1M!7G",
         {{0, 4 * GiB, MEMORY_MAP_USABLE}},
         0x3200000},
        {"an empty map", "", {}, 0x3200000},
        {"only reserved memory", "", {{0, 4 * GiB, MEMORY_MAP_RESERVED}}, 0x3200000},
    };
    for (auto &c : cases) {
        SetUp();
        uart.sent.clear();
        e820(c.map);
        if (*c.cmdline) set_command_line(c.cmdline);
        choose(c.size);
        EXPECT_EQ(output, OUTPUT) << c.what;
        EXPECT_EQ(uart.sent, "\r\n\r\nPhysical KASLR disabled: no suitable memory region!\r\n\r\n")
            << c.what;
        // Without a physical draw the virtual one takes the first value.
        uint64_t virt_draw = repeat_draw(0x1111);
        // For the 50 MiB image there are 0x3be00000 / 2 MiB + 1 = 480 offsets. The highest is 974
        // MiB, and the image then ends exactly at 1 GiB.
        EXPECT_EQ(virt, (virt_draw % ((0x3f000000 - c.size) / (2 * MiB) + 1)) * 2 * MiB + OUTPUT)
            << "the virtual offset is drawn all the same: " << c.what;
    }
}

TEST_F(choosing, only_the_first_128_entries) {
    std::vector<memory_map_entry> map(128, {0, 0x1000, MEMORY_MAP_RESERVED});
    e820(map);
    // The count comes from the loader and can exceed the 128 entries the table holds.
    block->memory_map_count = 200;
    // What entry 128 would be, right after the table.
    memory_map_entry beyond = {0x40000000, 0x40000000, MEMORY_MAP_USABLE};
    // Goes through a byte pointer because the entry lies past the end of the array: 0x2d0 + 128 *
    // 20 = 0xcd0, still inside the block. Read by mistake, it would offer a usable GiB.
    std::memcpy(reinterpret_cast<uint8_t *>(block.get()) + 0x2d0 + 128 * 20, &beyond, 20);
    choose(0x3200000);
    EXPECT_EQ(output, OUTPUT);
    EXPECT_EQ(slot_total, 0u);
}

TEST_F(choosing, virtual_offsets) {
    // Offsets lie 2 MiB apart from 16 MiB up to 1 GiB, so the count is (0x3f000000 - size) / 2 MiB
    // + 1; size 0x3c00000 gives 474 + 1 = 475. A size above the span must give one slot and not a
    // wrapped difference.
    struct {
        uint64_t size;
        uint64_t slots;
    } cases[] = {
        {0x3c00000, 475}, {0x3f000000, 1},
        {0x3f200000, 1}, // larger than the span: the lowest offset, which the check refuses
        {0x80000000, 1},  {0x200000, 0x1f8},
    };
    for (auto &c : cases) {
        for (uint64_t draw : {0ull, 474ull, 475ull, 0x123456789abcdefull}) {
            SetUp();
            set_command_line("nokaslr=0");
            // No memory map is set, so the virtual draw takes the first queued value. Queueing the
            // same value twice makes the result independent of that.
            choose(c.size, draw, draw);
            uint64_t value = repeat_draw(draw);
            EXPECT_EQ(virt, (value % c.slots) * 2 * MiB + 0x1000000) << std::hex << c.size;
            EXPECT_EQ(virt % (2 * MiB), 0u);
            EXPECT_GE(virt, 0x1000000u);
            // Larger images cannot end below 1 GiB at any offset, so the end is checked only for
            // those that fit.
            if (c.size <= 0x3f000000) {
                EXPECT_LE(virt + c.size, 0x40000000u);
            }
        }
    }
}

TEST_F(choosing, five_level_limit) {
    e820({{0x100000, 0x7ff00000, MEMORY_MAP_USABLE}});
    choose(0x3200000);
    EXPECT_EQ(memory_limit, uint64_t(1) << 46);
    SetUp();
    // Has to follow SetUp(), which puts four-level mode back.
    paging_mode = {1, 48, 512};
    choose(0x3200000);
    EXPECT_EQ(memory_limit, uint64_t(1) << 52);
}

class choosing_uefi : public choosing {
  protected:
    struct descriptor {
        uint32_t type;
        uint64_t start, pages, attribute;
    };
    uint64_t map_at = 0;

    // Lays out descriptors with type at 0, start at 8, page count at 0x18 and attribute at 0x20,
    // then points the boot block at them. Bytes not written keep the filler 0x5a, so a field read
    // from a wrong offset does not look like a plausible zero.
    void efi_map(const std::vector<descriptor> &ds, uint32_t stride = 0x30) {
        std::vector<uint8_t> b(ds.size() * stride, 0x5a);
        for (size_t i = 0; i < ds.size(); i++) {
            size_t at = i * stride;
            put<uint32_t>(b, at, ds[i].type);
            // With a stride under 0x28 the later fields would run into the next descriptor, so
            // only the type is written.
            if (stride >= 0x28) {
                put<uint64_t>(b, at + 8, ds[i].start);
                put<uint64_t>(b, at + 0x18, ds[i].pages);
                put<uint64_t>(b, at + 0x20, ds[i].attribute);
            }
        }
        map_at = keep(b, 8);
        std::memcpy(block->efi.loader_signature, "EL64", 4);
        block->efi.memory_map_low = uint32_t(map_at);
        block->efi.memory_map_high = uint32_t(map_at >> 32);
        block->efi.memory_map_size = uint32_t(b.size());
        block->efi.descriptor_size = stride;
        // The E820 table would offer everything.
        e820({{0, 64 * GiB, MEMORY_MAP_USABLE}});
        // No ACPI search through firmware tables here: a pointer is given.
        block->acpi_root_pointer = 0;
    }
};

TEST_F(choosing_uefi, descriptor_filters) {
    constexpr uint64_t MORE_RELIABLE = 0x10000, SPECIFIC_PURPOSE = 0x40000;
    const uint64_t pages = GiB / 4096;
    // Type 7 is conventional memory, the only type offered. One descriptor with the more-reliable
    // attribute restricts the choice to such memory; the type 2 entry that carries it is still not
    // usable. In the wrapping row the page count times 4096 exceeds 2^64, and the region must run
    // up to the 2^46 limit instead of ending at a wrapped address.
    struct {
        const char *what;
        std::vector<descriptor> map;
        uint32_t stride;
        std::vector<mem_range> usable;
    } cases[] = {
        {"conventional only",
         {{7, 2 * GiB, pages, 0}, {4, 3 * GiB, pages, 0}, {7, 5 * GiB, pages, 0xf}},
         0x30,
         {{2 * GiB, GiB}, {5 * GiB, GiB}}},
        {"mirror: only more-reliable memory",
         {{7, 2 * GiB, pages, 0},
          {7, 5 * GiB, pages, MORE_RELIABLE},
          {2, 6 * GiB, 1, MORE_RELIABLE}},
         0x30,
         {{5 * GiB, GiB}}},
        {"specific-purpose memory skipped",
         {{7, 2 * GiB, pages, SPECIFIC_PURPOSE}, {7, 5 * GiB, pages, 0}},
         0x28,
         {{5 * GiB, GiB}}},
        {"page count whose product wraps",
         {{7, 2 * GiB, TOP / 0x800, 0}},
         0x30,
         {{2 * GiB, (uint64_t(1) << 46) - 2 * GiB}}},
        {"a stride shorter than the fields read", {{7, 2 * GiB, pages, 0}}, 0x18, {}},
        {"no stride", {{7, 2 * GiB, pages, 0}}, 0, {}},
    };
    for (auto &c : cases) {
        SetUp();
        efi_map(c.map, c.stride);
        // Gives the map a size although the stride is 0, so it is the stride that has to be
        // refused; size / stride would divide by zero.
        if (c.stride == 0) block->efi.memory_map_size = 0x30;
        choose(0x3200000);
        expect_invariant(c.usable, OUTPUT, 0x3200000);
        EXPECT_EQ(slot_total == 0, c.usable.empty()) << c.what;
        if (c.usable.empty()) {
            EXPECT_EQ(output, OUTPUT) << c.what;
        } else {
            EXPECT_EQ(output, drawn_address(0x1111)) << c.what;
        }
    }
}

// With a 0x18-byte stride, the fields at 0x18 and 0x20 of each descriptor are
// the next one's: bytes laid out so that reading them would yield a
// conventional region. The map must give none.
TEST_F(choosing_uefi, short_stride_yields_no_region) {
    // Used only for its side effects on the boot block; the map address, size and stride are
    // replaced below.
    efi_map({});
    std::vector<uint8_t> raw(0x60, 0);
    put<uint32_t>(raw, 0, 7);
    put<uint64_t>(raw, 8, 2 * GiB);
    // At stride 0x18 this offset is the type field of the second descriptor. Taken as the first
    // one's page count, it would make 1 GiB at 2 GiB.
    put<uint64_t>(raw, 0x18, GiB / 4096);
    uint64_t at = keep(raw, 8);
    block->efi.memory_map_low = uint32_t(at);
    block->efi.memory_map_high = uint32_t(at >> 32);
    // Three descriptors of 0x18 bytes.
    block->efi.memory_map_size = 0x48;
    block->efi.descriptor_size = 0x18;
    choose(0x3200000);
    EXPECT_EQ(slot_total, 0u);
    EXPECT_EQ(output, OUTPUT);
    // The same bytes read with the full stride are that region.
    SetUp();
    efi_map({});
    // Stored anew, because SetUp() has cleared the arena that held the first copy.
    at = keep(raw, 8);
    block->efi.memory_map_low = uint32_t(at);
    block->efi.memory_map_high = uint32_t(at >> 32);
    block->efi.memory_map_size = 0x28;
    block->efi.descriptor_size = 0x28;
    choose(0x3200000);
    EXPECT_EQ(areas(),
              (std::vector<slot_area_record>{{2 * GiB, (GiB - 0x3200000) / (2 * MiB) + 1}}));
}

// The map buffer itself is not placed over: a region with two positions, the
// map on the first.
TEST_F(choosing_uefi, map_buffer_avoided) {
    // A trial run to learn where the arena puts the buffer: the real map has to name the region
    // that contains the map itself.
    efi_map({{7, 0, 0, 0}});
    uint64_t region = (map_at & ~(2 * MiB - 1));
    ASSERT_GE(region, 2 * MiB);
    efi_map({{7, region, 2 * 2 * MiB / 4096, 0}});
    // The second buffer lies a little further on in the arena, so it could have slipped into the
    // other 2 MiB.
    ASSERT_LT(map_at, region + 2 * MiB);
    // The preset output is also the minimum, and the arena may lie below the usual 16 MiB.
    output = 2 * MiB;
    block->header.working_size = 0;
    // Only the second position is free, so whatever the draw, the result has to be the same.
    for (uint64_t draw : {1ull, 2ull, 3ull, 4ull}) {
        choose(2 * MiB, draw);
        EXPECT_EQ(output, region + 2 * MiB);
        // The call has overwritten output with its choice, which would raise the minimum for the
        // next round; the area table is emptied for the same reason, to count one round's
        // positions only.
        output = 2 * MiB;
        slot_area_count = 0;
        slot_total = 0;
    }
}

} // namespace
