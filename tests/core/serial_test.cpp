/*
 * Checks how the early serial console is chosen from the command line and how the UART is
 * programmed for it. One group of tests runs on fake UARTs and looks at their registers and the
 * port log; another replaces the entries of port_io_table and compares the complete access
 * sequence. The last test calls parse_earlyprintk directly to check where it stops reading. A port
 * of 0 stands throughout for a console that stays off.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "fake_uart.h"
#include "param_name.h"
#include "serial.h"
#include "serial_option_cases.h"

namespace {

class serial_setup : public boot_env {
  protected:
    // All three exist in every test, so a set-up that picked the wrong port would program a UART
    // the test can inspect.
    fake_uart com1{0x3f8}, com2{0x2f8}, other{0x2e8};

    fake_uart *uart_at(uint16_t port) {
        for (fake_uart *u : {&com1, &com2, &other})
            if (u->base == port) return u;
        // Callers have to check for null, which means the expected port belongs to none of the
        // three UARTs.
        return nullptr;
    }
};

TEST_F(serial_setup, init_programs_the_uart_in_order) {
    com1.lcr = 0x1b; // whatever the firmware left
    serial_port_init(0x3f8, 57600);
    // Line control is set to 0x03 first, so the later read returns 0x03 and not the 0x1b left
    // before. Setting bit 0x80 turns the first two registers into the divisor latch, and the last
    // write turns them back. The divisor is 115200 / 57600 = 2.
    std::vector<fake_cpu::port_access> want = {
        {true, 8, 0x3fb, 0x03}, {true, 8, 0x3f9, 0x00},  {true, 8, 0x3fa, 0x00},
        {true, 8, 0x3fc, 0x03}, {false, 8, 0x3fb, 0x03}, {true, 8, 0x3fb, 0x83},
        {true, 8, 0x3f8, 0x02}, {true, 8, 0x3f9, 0x00},  {true, 8, 0x3fb, 0x03},
    };
    EXPECT_EQ(fake_cpu::port_log(), want);
    EXPECT_EQ(serial_base, 0x3f8);
}

TEST_F(serial_setup, init_never_programs_a_zero_divisor) {
    // The divisor is 115200 / baud held within 1 to 0xffff: 300 gives 384, 230400 is raised to 1,
    // and baud 1 would need 115200 and is cut to 0xffff. Zero and negative speeds fall back to
    // 9600, divisor 12.
    const struct {
        int32_t baud;
        unsigned divisor;
    } cases[] = {
        {9600, 12},  {115200, 1},  {57600, 2},     {300, 384},  {0, 12},    {-1, 12},
        {230400, 1}, {1000000, 1}, {INT32_MAX, 1}, {1, 0xffff}, {2, 57600}, {INT32_MIN, 12},
    };
    for (const auto &c : cases) {
        serial_port_init(0x3f8, c.baud);
        EXPECT_EQ(com1.divisor(), c.divisor) << "baud " << c.baud;
        EXPECT_EQ(com1.lcr, 0x03);
        EXPECT_EQ(com1.mcr, 0x03);
        EXPECT_EQ(com1.ier, 0x00);
        EXPECT_EQ(com1.fcr, 0x00);
    }
}

class serial_options : public serial_setup, public ::testing::WithParamInterface<option_case> {};

TEST_P(serial_options, port_and_speed) {
    const option_case &c = GetParam();
    // Preset divisors matter for options that name no speed, where the one already in the UART is
    // read back and kept.
    other.dll = 6; // 19200 already programmed on the third port
    com1.dll = 1;  // 115200 on COM1
    set_command_line(c.cmdline);
    early_serial_console_setup();
    EXPECT_EQ(serial_base, c.port) << c.cmdline;
    if (c.port) {
        fake_uart *u = uart_at(c.port);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->divisor(), c.divisor) << c.cmdline;
        EXPECT_EQ(u->lcr, 0x03);
    } else {
        // Reads are allowed here; only a write would disturb a port nobody asked for.
        for (const auto &a : fake_cpu::port_log())
            EXPECT_FALSE(a.write) << "no port touched for " << c.cmdline;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, serial_options, serial_option_cases(),
                         [](const ::testing::TestParamInfo<option_case> &i) {
                             // The command line becomes the test's name, so name_of has to give a
                             // different valid name for each case.
                             return zk_test::name_of(i.param.cmdline);
                         });

TEST_F(serial_setup, no_command_line_leaves_the_console_off) {
    early_serial_console_setup();
    EXPECT_EQ(serial_base, 0);
    EXPECT_TRUE(fake_cpu::port_log().empty());
}

TEST_F(serial_setup, zero_divisor_read_back_falls_back_to_9600) {
    // Both halves of the latch are zero, so there is no speed to keep; dividing by this value must
    // be avoided.
    other.dll = other.dlm = 0;
    set_command_line("console=uart,io,0x2e8");
    early_serial_console_setup();
    EXPECT_EQ(serial_base, 0x2e8);
    EXPECT_EQ(other.divisor(), 12u);
}

TEST_F(serial_setup, read_back_restores_line_control_as_read) {
    other.lcr = 0x1b;
    other.dll = 12;
    set_command_line("console=uart,io,0x2e8");
    early_serial_console_setup();
    // The first five accesses are the read-back: line control 0x1b is read, written with bit 0x80
    // added as 0x9b, and put back after both divisor bytes. Everything later belongs to
    // serial_port_init.
    std::vector<fake_cpu::port_access> head(fake_cpu::port_log().begin(),
                                            fake_cpu::port_log().begin() + 5);
    std::vector<fake_cpu::port_access> want = {
        {false, 8, 0x2eb, 0x1b}, {true, 8, 0x2eb, 0x9b}, {false, 8, 0x2e8, 12},
        {false, 8, 0x2e9, 0},    {true, 8, 0x2eb, 0x1b},
    };
    EXPECT_EQ(head, want);
}

// Every UART access of the set-up goes through port_io_table: a scripted
// table answers the reads and records the whole sequence.
struct scripted_ports {
    struct access {
        bool write;
        uint16_t port;
        uint8_t value;
        bool operator==(const access &) const = default;
    };
    // Static because the table's entries are plain functions without an object; they must be
    // cleared before each use.
    static inline std::vector<access> seen;
    static inline std::vector<std::pair<uint16_t, uint8_t>> answers; // in order of the reads

    static uint8_t read8(uint16_t port) {
        // A read with no answer left returns 0xff and is still recorded, so it shows up as a
        // difference in the sequence.
        uint8_t v = 0xff;
        // Takes the first remaining answer for the port and removes it. Two answers for 0x3fb are
        // thus given out in order, 0x1b and then 0x03.
        for (auto it = answers.begin(); it != answers.end(); ++it) {
            if (it->first == port) {
                v = it->second;
                answers.erase(it);
                break;
            }
        }
        seen.push_back({false, port, v});
        return v;
    }
    static void write8(uint8_t value, uint16_t port) { seen.push_back({true, port, value}); }
    static void write16(uint16_t, uint16_t) { ADD_FAILURE() << "no 16-bit port writes"; }
};

class serial_sequence : public boot_env {
  protected:
    void SetUp() override {
        // The base set-up goes first, so nothing it does to the table can replace the functions
        // installed below.
        boot_env::SetUp();
        scripted_ports::seen.clear();
        scripted_ports::answers.clear();
        port_io_table.read8 = scripted_ports::read8;
        port_io_table.write8 = scripted_ports::write8;
        port_io_table.write16 = scripted_ports::write16;
    }
};

TEST_F(serial_sequence, whole_set_up_through_the_table) {
    using a = scripted_ports::access;
    // The programming sequence of serial_port_init for base b, divisor d,
    // with line control read back as 0x03.
    auto init = [](uint16_t b, uint16_t d) {
        // For divisor 384, which is 0x0180, the latch receives 0x80 at b and 0x01 at b + 1.
        return std::vector<a>{
            {true, uint16_t(b + 3), 0x03},  {true, uint16_t(b + 1), 0},
            {true, uint16_t(b + 2), 0},     {true, uint16_t(b + 4), 0x03},
            {false, uint16_t(b + 3), 0x03}, {true, uint16_t(b + 3), 0x83},
            {true, b, uint8_t(d)},          {true, uint16_t(b + 1), uint8_t(d >> 8)},
            {true, uint16_t(b + 3), 0x03}};
    };
    auto concat = [](std::vector<a> x, const std::vector<a> &y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    const struct {
        const char *cmdline;
        std::vector<std::pair<uint16_t, uint8_t>> answers;
        std::vector<a> sequence;
    } cases[] = {
        {"earlyprintk=serial,0x2e8,57600", {{0x2eb, 0x03}}, init(0x2e8, 2)},
        {"earlyprintk=ttyS1", {{0x2fb, 0x03}}, init(0x2f8, 12)},
        {"console=uart8250,io,0x3f8,38400n8", {{0x3fb, 0x03}}, init(0x3f8, 3)},
        // The speed already programmed (divisor 0x0180 = 300 baud) is read
        // back under the latch, the line control restored as read.
        {"console=uart,io,0x3f8",
         {{0x3fb, 0x1b}, {0x3f8, 0x80}, {0x3f9, 0x01}, {0x3fb, 0x03}},
         concat({{false, 0x3fb, 0x1b},
                 {true, 0x3fb, 0x9b},
                 {false, 0x3f8, 0x80},
                 {false, 0x3f9, 0x01},
                 {true, 0x3fb, 0x1b}},
                init(0x3f8, 384))},
        {"earlyprintk=vga console=tty0", {}, {}},
    };
    for (const auto &c : cases) {
        serial_base = 0;
        scripted_ports::seen.clear();
        scripted_ports::answers = c.answers;
        set_command_line(c.cmdline);
        early_serial_console_setup();
        EXPECT_EQ(scripted_ports::seen, c.sequence) << c.cmdline;
        // An answer left over means that an expected read never took place.
        EXPECT_TRUE(scripted_ports::answers.empty()) << c.cmdline;
    }
    EXPECT_TRUE(fake_cpu::port_log().empty()) << "nothing bypassed the table";
}

// "ttyS" at the very end: nothing after its NUL may be read.
TEST(earlyprintk_value, ttys_at_end_stays_inside_the_value) {
    const struct {
        const char *value;
        uint16_t port;
        int32_t baud;
    } cases[] = {
        {"ttyS", 0x3f8, 9600},  {"serial,ttyS", 0x3f8, 9600}, {",ttyS", 0x3f8, 9600},
        {"ttyS1", 0x2f8, 9600}, {"serial", 0x3f8, 9600},      {"", 0, 9600},
    };
    for (const auto &c : cases) {
        size_t n = std::strlen(c.value) + 1;
        std::unique_ptr<char[]> exact(new char[n]); // any read past it trips ASan
        std::memcpy(exact.get(), c.value, n);
        // Neither start value is an expected result, so the parser has to store both outputs, even
        // for an empty value.
        uint16_t port = 1;
        int32_t baud = 1;
        parse_earlyprintk(exact.get(), &port, &baud);
        EXPECT_EQ(port, c.port) << c.value;
        EXPECT_EQ(baud, c.baud) << c.value;
    }
    // Bytes after the NUL are not taken as the speed.
    const char trailing[] = "ttyS\0"
                            "57600";
    // The literal for trailing is split in two because "\057" written in one piece would be a
    // single octal escape, not a NUL followed by digits.
    uint16_t port;
    int32_t baud;
    parse_earlyprintk(trailing, &port, &baud);
    EXPECT_EQ(port, 0x3f8);
    EXPECT_EQ(baud, 9600);
}

} // namespace
