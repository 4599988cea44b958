/*
 * Runs setup's memory sizing and A20 code against a simulated PC and judges it by what lands in
 * the boot block, by the log of BIOS calls and by the log of port accesses. A test describes its
 * machine through the fields of sim::the() before it calls setup, because the simulated BIOS and
 * ports read those fields during the calls. The table rows hold a machine together with its
 * expected result. The E801 and 88h tests have no fixture, so they call sim::reset() themselves.
 */
#include "fake_cpu.h"
#include "setup_test_env.h"

extern int (*a20_test_hook)(uint32_t loops);

namespace {

struct e820_case {
    const char *name;
    std::vector<sim::e820_record> map;
    // Zero-based number of the E820 call that fails or returns a wrong signature; -1 matches no
    // call, since the count starts at 0 after each reset.
    int carry_at, bad_sig_at;
    bool endless;
    uint32_t count;
};

class setup_e820 : public setup_env, public ::testing::WithParamInterface<e820_case> {};

TEST_P(setup_e820, records_as_the_bios_gives_them) {
    const e820_case &c = GetParam();
    m.e820 = c.map;
    m.e820_carry_at = c.carry_at;
    m.e820_bad_sig_at = c.bad_sig_at;
    m.e820_endless = c.endless;
    setup_detect_memory();
    ASSERT_EQ(block().memory_map_count, c.count) << c.name;
    for (uint32_t i = 0; i < c.count; i++) {
        // The endless case stores 128 entries from eight records, so entry 8 has to equal record 0
        // again.
        const sim::e820_record &want = c.map[i % c.map.size()];
        EXPECT_EQ(block().memory_map[i].address, want.base) << c.name << " " << i;
        EXPECT_EQ(block().memory_map[i].size, want.size);
        EXPECT_EQ(block().memory_map[i].type, want.type);
    }
    for (const sim::call &call : sim::calls(0x15)) {
        if (call.ax == 0xe820) {
            // A record is 20 bytes: 8 for the base, 8 for the size and 4 for the type.
            EXPECT_EQ(call.ecx, 20u);
        }
    }
}

// Entries must arrive in this order and with these values, including the zero-length one and the
// unusual types, so sorting or merging during detection would fail the test.
const std::vector<sim::e820_record> ODD = {
    {0x100000, 0x7ff0000, 1},     {0, 0x9fc00, 1},       {0x9fc00, 0x400, 2},
    {0x80000, 0x40000, 1},        {0x200000, 0, 1},      {0x100000000, 0x40000000, 1},
    {0xfec00000, 0x1000, 0x5a5a}, {0xe0000, 0x20000, 7},
};

// A carry ends the map but keeps what came before it: failing call 3 leaves records 0 to 2. A
// wrong signature on call 4 discards the four records already read as well.
INSTANTIATE_TEST_SUITE_P(
    cases, setup_e820,
    ::testing::Values(
        e820_case{"unsorted, overlapping, zero-length, high, odd types", ODD, -1, -1, false, 8},
        e820_case{"carry on the first call", ODD, 0, -1, false, 0},
        e820_case{"carry on the fourth call keeps three", ODD, 3, -1, false, 3},
        e820_case{"wrong signature on the fifth call drops all", ODD, -1, 4, false, 0},
        e820_case{"endless continuation stops at 128", ODD, -1, -1, true, 128},
        e820_case{"one record", {{0, 0x9fc00, 1}}, -1, -1, false, 1}));

struct size_case {
    bool carry;
    uint16_t ax, bx, cx, dx;
    uint32_t alt_kib;
};

TEST(setup_e801, sizes) {
    // The first value of a pair counts KiB and the second counts 64 KiB blocks above 16 MiB. So
    // 0x3c00 + 0x100 * 64 = 0x7c00, and 0x3c00 + 0x1fe0 * 64 = 0x83400. In the last row cx alone
    // is non-zero, which is enough for cx/dx to replace ax/bx.
    const size_case cases[] = {
        {false, 0x3c00, 0x100, 0, 0, 0x7c00},   // ax/bx when cx = dx = 0
        {false, 0, 0, 0x3c00, 0x1fe0, 0x83400}, // cx/dx when given
        {false, 0x1000, 0x200, 0, 0, 0x1000},   // below 15 MiB: the KiB alone
        {false, 0x4000, 0x100, 0, 0, 0x1234},   // implausible: unchanged
        {true, 0x3c00, 0x100, 0, 0, 0x1234},    // carry: unchanged
        {false, 0x3c00, 0x100, 0x2000, 0, 0x2000},
    };
    for (const size_case &c : cases) {
        sim::reset();
        sim::machine &m = sim::the();
        m.e801_carry = c.carry;
        m.e801_ax = c.ax;
        m.e801_bx = c.bx;
        m.e801_cx = c.cx;
        m.e801_dx = c.dx;
        // A marker that no successful row produces, so a field left alone can be told from one
        // that was written.
        setup_block().alt_memory_kib = 0x1234;
        setup_detect_memory();
        EXPECT_EQ(setup_block().alt_memory_kib, c.alt_kib) << std::hex << c.ax << " " << c.cx;
    }
}

TEST(setup_88h, stored_whatever_the_carry) {
    sim::reset();
    sim::the().ext_kib = 0x3bc0;
    setup_detect_memory();
    EXPECT_EQ(setup_block().screen.ext_memory_kib, 0x3bc0);
}

struct a20_case {
    const char *name;
    // The state of the line at the start, then which of the three ways of switching it on work on
    // this machine.
    bool on, bios, kbc_present, kbc_slow, kbc_fixes, port92_fixes;
    bool bios_call_expected, kbc_writes_expected, port92_write_expected;
};

class setup_a20 : public setup_env, public ::testing::WithParamInterface<a20_case> {};

TEST_P(setup_a20, each_machine_gets_the_line_on) {
    const a20_case &c = GetParam();
    m.a20 = c.on;
    m.bios_2401_works = c.bios;
    m.kbc_present = c.kbc_present;
    m.kbc_slow = c.kbc_slow;
    m.kbc_fixes_a20 = c.kbc_fixes;
    m.port92_fixes_a20 = c.port92_fixes;
    // The A20 test borrows the four bytes at 0x200, so a recognisable value there shows whether
    // they are put back.
    uint32_t vector = 0xdeadbeef;
    std::memcpy(sim::memory(0x200), &vector, 4);
    fake_cpu::clear_port_log();
    EXPECT_EQ(a20_enable(), 0) << c.name;
    EXPECT_TRUE(m.a20);
    uint32_t after;
    std::memcpy(&after, sim::memory(0x200), 4);
    EXPECT_EQ(after, vector) << "the borrowed vector is given back";
    bool bios_called = false;
    for (const sim::call &call : sim::calls(0x15))
        bios_called |= call.ax == 0x2401;
    EXPECT_EQ(bios_called, c.bios_call_expected) << c.name;
    bool kbc_writes = false, port92_write = false, other_writes = false;
    for (const auto &a : fake_cpu::port_log()) {
        if (!a.write) continue;
        if (a.port == 0x60 || a.port == 0x64)
            kbc_writes = true;
        else if (a.port == 0x92) {
            // Bit 0 of port 0x92 resets the machine, so a write that switches the line on must
            // keep it clear.
            port92_write = true;
            EXPECT_EQ(a.value & 1, 0u) << "the reset bit";
        } else if (a.port != 0x80)
            other_writes = true;
    }
    EXPECT_EQ(kbc_writes, c.kbc_writes_expected) << c.name;
    EXPECT_EQ(port92_write, c.port92_write_expected) << c.name;
    EXPECT_FALSE(other_writes);
}

// The expected flags fix the order of attempts: BIOS, then keyboard controller, then port 0x92,
// stopping as soon as the line is on. In the second row the controller and the fast gate would
// work too, yet neither may be written.
INSTANTIATE_TEST_SUITE_P(
    cases, setup_a20,
    ::testing::Values(
        a20_case{"already on", true, false, true, false, true, true, false, false, false},
        a20_case{"the BIOS call", false, true, true, false, true, true, true, false, false},
        a20_case{"the controller", false, false, true, false, true, true, true, true, false},
        a20_case{"a slow controller", false, false, true, true, true, true, true, true, false},
        a20_case{"no controller: fast gate", false, false, false, false, false, true, true, false,
                 true},
        a20_case{"a controller that does nothing", false, false, true, false, false, true, true,
                 true, true}));

TEST_F(setup_a20, a_line_that_never_comes_on_fails_after_255_rounds) {
    m.a20 = false;
    // Keeps the line off whichever way is tried, so every attempt fails.
    m.a20_stuck = true;
    m.kbc_present = false;
    // Static because a lambda with captures would not convert to the plain function pointer of the
    // hook.
    static uint32_t tests;
    tests = 0;
    a20_test_hook = [](uint32_t loops) {
        tests++;
        // Long waits are cut to one loop to keep the test quick; the count of tests is unaffected.
        return a20_test(loops > 32 ? 1 : loops);
    };
    int r = a20_enable();
    // The hook is global, so it is removed before the checks and cannot reach later tests.
    a20_test_hook = nullptr;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(tests, 255u * 4); // no controller: four tests a round
    for (const auto &a : fake_cpu::port_log()) {
        if (a.write && a.port == 0x92) {
            EXPECT_EQ(a.value & 1, 0u);
        }
    }
}

TEST_F(setup_a20, test_sees_wrap_and_restores_the_word) {
    uint32_t v = 0x11223344;
    std::memcpy(sim::memory(0x200), &v, 4);
    // With the line off, linear address 0x100200 falls on 0x200; with it on, the two are separate
    // memory.
    m.a20 = false;
    EXPECT_EQ(a20_test(32), 0);
    m.a20 = true;
    EXPECT_NE(a20_test(32), 0);
    uint32_t after;
    std::memcpy(&after, sim::memory(0x200), 4);
    EXPECT_EQ(after, v);
}

TEST_F(setup_a20, absent_controller_gives_up_after_32_readings) {
    // An absent controller reads as 0xff, which never shows an empty buffer, so the limit on
    // readings ends the wait.
    m.kbc_present = false;
    fake_cpu::clear_port_log();
    EXPECT_EQ(kbc_wait_empty(), -1);
    uint32_t reads = 0;
    for (const auto &a : fake_cpu::port_log())
        reads += !a.write && a.port == 0x64;
    EXPECT_EQ(reads, 32u);
}

} // namespace
