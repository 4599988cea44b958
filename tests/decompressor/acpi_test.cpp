/*
 * Builds ACPI and EFI tables in memory and checks how the boot code finds the root pointer and
 * reads the fixed memory ranges from the SRAT. The helpers assemble tables from the inside out,
 * because a table must be stored before its address can go into the next one. One group of tests
 * calls find_rsdp or rsdp_scan with pointers in fake low memory, in the loader's field or in an
 * EFI configuration table. The other calls collect_immovable_regions and compares the filled part
 * of immovable_regions, where a count of 0 means that no range may be used.
 */
#include "acpi.h"

#include <gtest/gtest.h>

#include "efi_tables.h"
#include "fake_cpu.h"
#include "fake_uart.h"
#include "low_memory.h"
#include "placement_env.h"

namespace {

// Adds modulo 256. An ACPI structure is valid when this sum is 0, so its checksum byte is the
// negated sum of the others.
uint8_t sum(const uint8_t *p, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = uint8_t(s + p[i]);
    return s;
}

// Grows the buffer when needed, so passing its current size as the position appends the value. The
// bytes are copied because the position need not be aligned for T.
template <typename T> void put(std::vector<uint8_t> &b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

std::vector<uint8_t> rsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    std::vector<uint8_t> b(36);
    std::memcpy(b.data(), "RSD PTR ", 8);
    b[15] = revision;
    put<uint32_t>(b, 16, rsdt);
    put<uint32_t>(b, 20, 36);
    put<uint64_t>(b, 24, xsdt);
    // The order matters: byte 8 completes the sum of the first 20 bytes and is itself covered by
    // the 36-byte sum, so byte 32 has to be computed last.
    b[8] = uint8_t(-sum(b.data(), 20));
    b[32] = uint8_t(-sum(b.data(), 36));
    return b;
}

std::vector<uint8_t> table(const char *signature, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> b(36);
    std::memcpy(b.data(), signature, 4);
    b.insert(b.end(), body.begin(), body.end());
    // The length is part of the checksummed bytes and must be in place before the sum is taken.
    put<uint32_t>(b, 4, uint32_t(b.size()));
    b[9] = uint8_t(-sum(b.data(), b.size()));
    return b;
}

// T sets the entry width, 64 bits for an XSDT and 32 for an RSDT; higher address bits are cut off
// in the narrow form.
template <typename T> std::vector<uint8_t> root_entries(std::vector<uint64_t> tables) {
    std::vector<uint8_t> body;
    for (uint64_t t : tables)
        put<T>(body, body.size(), T(t));
    return body;
}

struct affinity {
    uint64_t base, length;
    uint32_t flags;
};
constexpr uint32_t ENABLED = 1, HOT_PLUGGABLE = 2;

// The length can be chosen to build a damaged structure. Fields are written only where they fit:
// 24 bytes have room for the base and the length, but not for the flags at offset 28.
std::vector<uint8_t> memory_affinity(const affinity &a, uint8_t length = 40) {
    std::vector<uint8_t> s(length);
    s[0] = 1;
    s[1] = length;
    if (length >= 24) {
        std::memcpy(s.data() + 8, &a.base, 8);
        std::memcpy(s.data() + 16, &a.length, 8);
    }
    if (length >= 32) std::memcpy(s.data() + 28, &a.flags, 4);
    return s;
}

std::vector<uint8_t> srat(const std::vector<std::vector<uint8_t>> &subtables) {
    // Twelve bytes lie between the 36-byte header and the first subtable, which therefore starts
    // at offset 48.
    std::vector<uint8_t> body(12, 0);
    for (auto &s : subtables)
        body.insert(body.end(), s.begin(), s.end());
    return table("SRAT", body);
}

class acpi_lookup : public placement_env {
  protected:
    void SetUp() override { placement_env::SetUp(); }
    uint8_t *low() { return fake_cpu::low_memory(); }
    // Physical addresses below 1 MiB serve directly as offsets into the fake low memory.
    void put_low(uint64_t at, const std::vector<uint8_t> &b) {
        std::memcpy(low() + at, b.data(), b.size());
    }
    // The word at 0x40e holds a real-mode segment, so 0x9fc0 stands for address 0x9fc00.
    void set_ebda_segment(uint16_t segment) { std::memcpy(low() + 0x40e, &segment, 2); }

    // An XSDT-capable root pointer for a single SRAT.
    uint64_t acpi_with_srat(const std::vector<uint8_t> &srat_bytes) {
        uint64_t s = keep(srat_bytes);
        uint64_t xsdt = keep(table("XSDT", root_entries<uint64_t>({s})));
        return keep(rsdp(2, 0, xsdt));
    }
    // Copies the first n entries, so a count of 0 yields an empty list whatever the array still
    // holds.
    std::vector<mem_range> regions(int32_t n) {
        return std::vector<mem_range>(immovable_regions, immovable_regions + n);
    }
};

TEST_F(acpi_lookup, loader_pointer_wins_without_any_search) {
    // The test stores no root pointer at this address, so the value has to be passed on without
    // looking at what it points to.
    block->acpi_root_pointer = 0x12345670;
    std::memcpy(block->efi.loader_signature, "EL64", 4); // no system table: would be fatal
    EXPECT_EQ(find_rsdp(), 0x12345670u);
}

TEST_F(acpi_lookup, bios_areas) {
    // The address 0x9fc00 + 0x400 is the first byte after the searched KiB. In the ROM area
    // 0xfffd0 is the last 16-byte step where 36 bytes still fit, as they end at 0xffff4; from
    // 0xfffe0 they would cross 0x100000.
    struct {
        const char *what;
        uint16_t ebda_segment;
        uint64_t ebda_rsdp, rom_rsdp;
        uint64_t want;
    } cases[] = {
        {"EBDA first", 0x9fc0, 0x9fc00 + 0x30, 0xf5b20, 0x9fc30},
        {"EBDA only its first KiB", 0x9fc0, 0x9fc00 + 0x400, 0xf5b20, 0xf5b20},
        {"EBDA word 0x40 is not searched", 0x40, 0x400, 0xe0000, 0xe0000},
        {"no EBDA: the ROM area", 0, 0, 0xfffd0, 0xfffd0},
        {"nothing anywhere", 0x9fc0, 0, 0, 0},
    };
    for (auto &c : cases) {
        // Clears what the previous case left, which could otherwise be found first.
        std::memset(low(), 0, LOW_MEMORY_SIZE);
        set_ebda_segment(c.ebda_segment);
        if (c.ebda_rsdp) put_low(c.ebda_rsdp, rsdp(0, 0x1000, 0));
        if (c.rom_rsdp) put_low(c.rom_rsdp, rsdp(0, 0x1000, 0));
        EXPECT_EQ(find_rsdp(), c.want) << c.what;
    }
}

TEST_F(acpi_lookup, scan_checks_both_sums) {
    std::vector<uint8_t> bad = rsdp(2, 0x1000, 0x2000);
    bad[32] ^= 1; // 20-byte sum still right
    put_low(0xe0100, bad);
    std::vector<uint8_t> bad20 = rsdp(0, 0x1000, 0);
    bad20[8] ^= 1;
    put_low(0xe0110, bad20);
    put_low(0xe0120, rsdp(2, 0x1000, 0x2000));
    EXPECT_EQ(rsdp_scan(0xe0000, 0x20000), 0xe0120u);
    // A revision 1 pointer does not need the extended sum.
    std::vector<uint8_t> old = rsdp(1, 0x1000, 0);
    old[32] ^= 1;
    put_low(0xe0100, old);
    EXPECT_EQ(rsdp_scan(0xe0000, 0x20000), 0xe0100u);
    // Only 16-byte steps are looked at.
    std::memset(low() + 0xe0000, 0, 0x200);
    // The pointer itself is valid, but 0xe0108 lies halfway between two steps and is never
    // examined.
    put_low(0xe0108, rsdp(0, 0x1000, 0));
    EXPECT_EQ(rsdp_scan(0xe0000, 0x20000), 0u);
}

class acpi_efi : public acpi_lookup {
  protected:
    static constexpr uint8_t ACPI20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                           0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
    static constexpr uint8_t ACPI10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                           0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
    // Lays out a configuration table of 24-byte entries, 16 for the GUID and 8 for the address,
    // and a system table with the entry count at 0x68 and the table's address at 0x70. The boot
    // block receives the system table's address in two 32-bit halves.
    void firmware(std::vector<std::pair<const uint8_t *, uint64_t>> entries) {
        std::vector<uint8_t> config;
        for (auto &[guid, address] : entries) {
            config.insert(config.end(), guid, guid + 16);
            put<uint64_t>(config, config.size(), address);
        }
        // Without entries the address stays 0, which is how the case with no configuration table
        // is produced.
        uint64_t config_at = config.empty() ? 0 : keep(config);
        std::vector<uint8_t> systab(0x78);
        put<uint64_t>(systab, 0x68, entries.size());
        put<uint64_t>(systab, 0x70, config_at);
        uint64_t at = keep(systab);
        std::memcpy(block->efi.loader_signature, "EL64", 4);
        block->efi.system_table_low = uint32_t(at);
        block->efi.system_table_high = uint32_t(at >> 32);
    }
};

TEST_F(acpi_efi, configuration_table_guids) {
    static const uint8_t OTHER[16] = {9};
    // In the first case the 1.0 entry comes first and the 2.0 entry still wins, so the search may
    // not stop at the first ACPI entry.
    struct {
        const char *what;
        std::vector<std::pair<const uint8_t *, uint64_t>> entries;
        uint64_t want;
    } cases[] = {
        {"2.0 before 1.0", {{ACPI10, 0x1111}, {ACPI20, 0x2222}}, 0x2222},
        {"only 1.0", {{OTHER, 0x3333}, {ACPI10, 0x1111}}, 0x1111},
        {"neither: the BIOS areas", {{OTHER, 0x3333}}, 0xf0000},
    };
    for (auto &c : cases) {
        std::memset(low(), 0, LOW_MEMORY_SIZE);
        // A valid pointer is present in the ROM area in every case, so the first two also show
        // that the EFI entry takes precedence.
        put_low(0xf0000, rsdp(0, 0x1000, 0));
        firmware(c.entries);
        EXPECT_EQ(find_rsdp(), c.want) << c.what;
    }
}

TEST_F(acpi_efi, missing_tables_are_fatal) {
    fake_uart uart;
    set_command_line("earlyprintk=serial,ttyS0,115200");
    struct {
        const char *what;
        // The value 1 is a marker that makes the loop call firmware, not an address.
        uint64_t systab;
        bool config;
        const char *message;
    } cases[] = {
        {"no system table", 0, false, "EFI support advertised, but unable to locate system table."},
        {"system table beyond reach", 0x800000000000, false,
         "EFI support advertised, but unable to locate system table."},
        {"no configuration table", 1, false, "EFI config table not found."},
    };
    for (auto &c : cases) {
        if (c.systab == 1) {
            firmware({});
        } else {
            std::memcpy(block->efi.loader_signature, "EL64", 4);
            block->efi.system_table_low = uint32_t(c.systab);
            block->efi.system_table_high = uint32_t(c.systab >> 32);
        }
        EXPECT_EQ(halts([] { find_rsdp(); }), c.message) << c.what;
    }
}

TEST_F(acpi_lookup, srat_lists_fixed_ranges) {
    block->acpi_root_pointer = acpi_with_srat(srat({
        memory_affinity({0, 0xa0000, ENABLED}),
        memory_affinity({0x100000, 0x3ff00000, 0}), // enabled flag not consulted
        memory_affinity({0x40000000, 0x40000000, ENABLED | HOT_PLUGGABLE}),
        memory_affinity({0x80000000, 0, ENABLED}),
        {0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // a processor structure
        memory_affinity({0x100000000, 0x10000000, ENABLED}),
    }));
    int32_t n = collect_immovable_regions();
    // Three of six structures remain. The hot-pluggable and the empty range are dropped, and the
    // processor structure is stepped over by its own length of 16.
    EXPECT_EQ(regions(n), (std::vector<mem_range>{
                              {0, 0xa0000}, {0x100000, 0x3ff00000}, {0x100000000, 0x10000000}}));
}

TEST_F(acpi_lookup, untrusted_srat_gives_no_ranges) {
    // A sound structure precedes the damaged one in each case, so a result of 0 means that ranges
    // already collected are given up too.
    auto good = memory_affinity({0x100000, 0x1000000, ENABLED});
    std::vector<uint8_t> zero_length = {0, 0, 0, 0};
    // The second byte claims 200 bytes where only four exist.
    std::vector<uint8_t> overrun = {0, 200, 0, 0};
    struct {
        const char *what;
        std::vector<std::vector<uint8_t>> subtables;
    } cases[] = {
        {"zero-length subtable", {good, zero_length}},
        {"memory structure shorter than its fields",
         {good, memory_affinity({0x2000000, 1, 1}, 24)}},
        {"subtable past the end", {good, overrun}},
        {"memory structure past the end",
         {good, std::vector<uint8_t>(good.begin(), good.begin() + 30)}},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> s = srat(c.subtables);
        // Bytes after the table that would look like a memory structure.
        std::vector<uint8_t> padded = s;
        // Follows the table's declared end. For the structure cut to 30 bytes, a reader that
        // ignored that end would find its missing ten bytes here.
        auto tail = memory_affinity({0x7000000, 0x1000000, 1});
        padded.insert(padded.end(), tail.begin(), tail.end());
        uint64_t at = keep(padded);
        uint64_t xsdt = keep(table("XSDT", root_entries<uint64_t>({at})));
        block->acpi_root_pointer = keep(rsdp(2, 0, xsdt));
        EXPECT_EQ(collect_immovable_regions(), 0) << c.what;
    }
}

TEST_F(acpi_lookup, range_count_limit) {
    for (uint32_t wanted : {2047u, 2048u}) {
        std::vector<std::vector<uint8_t>> subtables;
        // The index is widened before the shift, since 2047 << 30 does not fit in 32 bits.
        for (uint32_t i = 0; i < wanted; i++)
            subtables.push_back(memory_affinity({uint64_t(i) << 30, 1 << 20, ENABLED}));
        // Ranges that do not qualify do not count towards the limit.
        subtables.push_back(memory_affinity({0, 1 << 20, HOT_PLUGGABLE}));
        reset_arena();
        block->acpi_root_pointer = acpi_with_srat(srat(subtables));
        // One range too many discards the whole list instead of cutting it to 2047.
        EXPECT_EQ(collect_immovable_regions(), wanted == 2047 ? 2047 : 0) << wanted;
    }
}

TEST_F(acpi_lookup, options_choose_the_tables) {
    uint64_t srat_x = keep(srat({memory_affinity({0x1000000, 0x1000000, 1})}));
    uint64_t srat_r = keep(srat({memory_affinity({0x4000000, 0x1000000, 1})}));
    // The leading zero entry must be skipped for the SRAT after it to be found.
    uint64_t xsdt = keep(table("XSDT", root_entries<uint64_t>({0, srat_x})));
    uint64_t rsdt = keep(table("RSDT", root_entries<uint32_t>({srat_r})));
    // The RSDT's address is stored in a 32-bit field, so a higher address would be cut off and
    // spoil the cases that use it.
    ASSERT_LT(rsdt, uint64_t(1) << 32);
    uint64_t rev2 = keep(rsdp(2, uint32_t(rsdt), xsdt));
    uint64_t rev1 = keep(rsdp(1, uint32_t(rsdt), xsdt));
    char hex[32];
    // Always sixteen digits, which with "0x" makes 18 characters, the longest value accepted; one
    // more digit makes it too long.
    std::snprintf(hex, sizeof hex, "0x%016llx", (unsigned long long)rev1);
    ASSERT_EQ(std::strlen(hex), 18u);

    const mem_range from_x = {0x1000000, 0x1000000}, from_r = {0x4000000, 0x1000000};
    // The two SRATs list different ranges, so the result reveals which root table was followed. A
    // revision 2 pointer leads to the XSDT unless "acpi=rsdt" is given, and revision 1 to the
    // RSDT. The word "off" must match exactly: neither "offline" nor "of" disables the lookup.
    struct {
        std::string cmdline;
        uint64_t loader_pointer;
        std::vector<mem_range> want;
    } cases[] = {
        {"", rev2, {from_x}},
        {"acpi=rsdt", rev2, {from_r}},
        {"acpi=off", rev2, {}},
        {"acpi=offline", rev2, {from_x}},
        {"acpi=of", rev2, {from_x}},
        {"", rev1, {from_r}},
        {"", 0, {}},
        {std::string("acpi_rsdp=") + hex, rev2, {from_r}},       // 18 characters: used
        {std::string("acpi_rsdp=") + hex + "0", rev2, {from_x}}, // 19: ignored
        {std::string("acpi_rsdp=+") + (hex + 2), 0, {from_r}},   // plus sign accepted
        {"acpi_rsdp=zz", rev2, {from_x}},
        {"acpi_rsdp=0x800000000000", rev2, {from_x}}, // cannot be reached: absent
        {"acpi_rsdp=0x800000000000", 0, {}},
    };
    for (auto &c : cases) {
        fake_uart uart;
        set_command_line(c.cmdline + " earlyprintk=serial,ttyS0,115200");
        serial_base = 0x3f8;
        block->acpi_root_pointer = c.loader_pointer;
        int32_t n = collect_immovable_regions();
        EXPECT_EQ(regions(n), c.want) << c.cmdline;
        bool warned = uart.sent.find("acpi_rsdp= value too long; ignoring") != std::string::npos;
        // Only the case with 19 characters after the ten of "acpi_rsdp=" has this length;
        // c.cmdline does not include the earlyprintk option appended above.
        EXPECT_EQ(warned, c.cmdline.size() == 10 + 19) << c.cmdline;
        // The fake UART ends with this round, so the console is switched off before it goes.
        serial_base = 0;
    }
}

TEST_F(acpi_lookup, short_root_table_gives_nothing) {
    uint64_t s = keep(srat({memory_affinity({0x1000000, 0x1000000, 1})}));
    std::vector<uint8_t> xsdt = table("XSDT", root_entries<uint64_t>({s}));
    // A length of 43 leaves 7 bytes after the header, and 7 / 8 gives no complete entry.
    put<uint32_t>(xsdt, 4, 36 + 7); // one byte short of an entry
    block->acpi_root_pointer = keep(rsdp(2, 0, keep(xsdt)));
    EXPECT_EQ(collect_immovable_regions(), 0);
}

} // namespace
