#include "setup_test_env.h"

namespace {

class setup_edd : public setup_env {
  protected:
    uint32_t disk_calls() { return uint32_t(sim::calls(0x13).size()); }
    uint32_t reads() {
        uint32_t n = 0;
        for (const sim::call &c : sim::calls(0x13))
            n += c.ax == 0x0201;
        return n;
    }
};

TEST_F(setup_edd, options) {
    const struct {
        const char *cmdline;
        bool probes, reads_mbr, message;
    } cases[] = {
        {"edd=off", false, false, false},          {"edd=skipmbr", true, false, true},
        {"edd=skip", true, false, true},           {"edd=on", true, true, true},
        {"edd=whatever", true, true, true},        {"quiet", true, true, false},
        {"edd=skipmbr quiet", true, false, false},
    };
    for (const auto &c : cases) {
        sim::reset();
        sim::the().drives[0x80] = sim::drive{};
        sim::the().drives[0x80].signature = 0x12345678;
        command_line(c.cmdline);
        heap_end = 0xfbf0;
        setup_query_edd();
        EXPECT_EQ(disk_calls() > 0, c.probes) << c.cmdline;
        EXPECT_EQ(reads() > 0, c.reads_mbr) << c.cmdline;
        EXPECT_EQ(setup_block().edd_count, c.probes ? 1 : 0) << c.cmdline;
        EXPECT_EQ(setup_block().mbr_signature_count, c.reads_mbr ? 1 : 0) << c.cmdline;
        std::string message = "Probing EDD (edd=off to disable)... ok\r\n";
        EXPECT_EQ(sim::the().screen_text, c.message ? message : "") << c.cmdline;
    }
}

TEST_F(setup_edd, unreachable_command_line_probes_quietly) {
    sim::header().cmdline_address_low = 0x100000;
    block().header.cmdline_address_low = 0x100000;
    m.drives[0x80] = sim::drive{};
    heap_end = 0xfbf0;
    setup_query_edd();
    EXPECT_EQ(block().edd_count, 1);
    EXPECT_EQ(block().mbr_signature_count, 1);
    EXPECT_EQ(m.screen_text, "");
}

TEST_F(setup_edd, records_signatures_and_counts) {
    for (uint8_t d = 0x80; d < 0x87; d++) { // seven drives with EDD
        m.drives[d] = sim::drive{};
        m.drives[d].signature = 0xa0000000u + d;
        m.drives[d].version = uint8_t(0x20 + d - 0x80);
    }
    m.drives[0x81].marked = false; // signature kept, not counted
    m.drives[0x83].geometry = false;
    m.drives[0x84].readable = false;
    for (uint8_t d = 0x85; d < 0x87; d++)
        m.drives[d].marked = false;
    heap_end = 0xfbf0;
    command_line("quiet");
    setup_query_edd();
    const boot_block &b = block();
    ASSERT_EQ(b.edd_count, 6);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(b.edd_table[i].device, 0x80 + i);
        EXPECT_EQ(b.edd_table[i].version, 0x20 + i);
        EXPECT_EQ(b.edd_table[i].interface_support, 7);
        EXPECT_EQ(b.edd_table[i].params[0], 0x1e); // the size the BIOS filled in
    }
    EXPECT_EQ(b.edd_table[0].legacy_max_cylinder, 0x10);
    EXPECT_EQ(b.edd_table[0].legacy_max_head, 0x0f);
    EXPECT_EQ(b.edd_table[0].legacy_sectors_per_track, 0x3f);
    EXPECT_EQ(b.edd_table[3].legacy_max_cylinder, 0);
    EXPECT_EQ(b.mbr_signatures[0], 0xa0000080u);
    EXPECT_EQ(b.mbr_signatures[1], 0xa0000081u);
    EXPECT_EQ(b.mbr_signatures[4], 0u); // unreadable
    EXPECT_EQ(b.mbr_signatures[6], 0xa0000086u);
    EXPECT_EQ(b.mbr_signature_count, 4); // up to the last marked drive, 0x83
}

TEST_F(setup_edd, count_covers_up_to_the_last_valid_drive) {
    m.drives[0x80] = sim::drive{};
    m.drives[0x81] = sim::drive{};
    m.drives[0x81].marked = false;
    m.drives[0x82] = sim::drive{};
    heap_end = 0xfbf0;
    setup_query_edd();
    EXPECT_EQ(block().mbr_signature_count, 3);
}

TEST_F(setup_edd, no_heap_no_sector_reads) {
    sim::header().load_flags = 0x01;
    block().header.load_flags = 0x01;
    m.drives[0x80] = sim::drive{};
    setup_query_edd();
    EXPECT_EQ(reads(), 0u);
    EXPECT_EQ(block().edd_count, 1);
}

// The sector is read into the heap: never past the setup's own heap end,
// which spares the stack, even when the loader's heap end lies higher.
TEST_F(setup_edd, sector_buffer_stays_below_both_heap_ends) {
    m.drives[0x80] = sim::drive{};
    m.drives[0x80].sector_size = 4096;
    block().header.setup_heap_end = 0xfe00;
    // A low stack: the setup's heap ends right after its data, short of a
    // 4 KiB-aligned 4 KiB buffer.
    heap_end = sim::HEAP_START + 0x400;
    uint8_t guard[0x2000];
    std::memset(guard, 0x5a, sizeof guard);
    std::memcpy(setup_at(heap_end), guard, sizeof guard);
    setup_query_edd();
    for (const sim::call &c : sim::calls(0x13))
        EXPECT_FALSE(c.ax == 0x0201 && (c.edx & 0xff) == 0x80) << "4 KiB sector read anyway";
    EXPECT_EQ(std::memcmp(setup_at(heap_end), guard, sizeof guard), 0) << "the stack was written";
}

TEST_F(setup_edd, reported_sector_below_512_still_gets_a_whole_sector) {
    m.drives[0x80] = sim::drive{};
    m.drives[0x80].sector_size = 256;
    m.drives[0x80].signature = 0xcafef00d;
    // Room for 256 bytes at an aligned place, but not for 512.
    uint32_t base = (uint32_t(sim::SETUP_SEGMENT) << 4) + sim::HEAP_START;
    uint32_t first256 = (base + 255) / 256 * 256 - (uint32_t(sim::SETUP_SEGMENT) << 4);
    heap_end = first256 + 256;
    block().header.setup_heap_end = 0xfe00;
    setup_query_edd();
    for (const sim::call &c : sim::calls(0x13))
        EXPECT_FALSE(c.ax == 0x0201 && (c.edx & 0xff) == 0x80) << "read into 256 bytes";
    EXPECT_EQ(block().mbr_signature_count, 0);
    // With room for 512 the signature at 0x1b8 and the mark at 0x1fe are read.
    sim::reset();
    m.drives[0x80] = sim::drive{};
    m.drives[0x80].sector_size = 256;
    m.drives[0x80].signature = 0xcafef00d;
    heap_end = 0xfbf0;
    setup_query_edd();
    EXPECT_EQ(block().mbr_signatures[0], 0xcafef00du);
    EXPECT_EQ(block().mbr_signature_count, 1);
}

} // namespace
