#include <cstring>
#include <string>

#include "console.h"
#include "fake_cpu.h"
#include "fake_uart.h"
#include "serial_option_cases.h"
#include "setup_test_env.h"

namespace {

// Not checked as printf: the cases include what printf would refuse.
std::string format(const char *f, ...) {
    char buffer[256];
    va_list args;
    va_start(args, f);
    int n = setup_vsprintf(buffer, f, args);
    va_end(args);
    EXPECT_EQ(size_t(n), std::strlen(buffer));
    return buffer;
}

TEST(setup_format, conversions_flags_width_precision) {
    int n = -1;
    const struct {
        std::string got, want;
    } cases[] = {
        {format("%5d|", -12), "  -12|"},
        {format("%-4x|", 255), "ff  |"},
        {format("%#o", 8), "010"},
        {format("%#X", 255), "0XFF"},
        {format("%#x", 255), "0xff"},
        {format("%03d", 7), "007"},
        {format("%.3s", "abcdef"), "abc"},
        {format("%-5s|%5s", "ab", "cd"), "ab   |   cd"},
        {format("%+d % d %d", 5, 5, 0), "+5  5 0"},
        {format("%u %i", 4294967295u, -1), "4294967295 -1"},
        {format("%hd %hu %hx", 0x1ffff, 0x1ffff, 0x12345), "-1 65535 2345"},
        {format("%ld %lx", 123l, 0xabcl), "123 abc"},
        {format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
        {format("%*d|", -4, 1), "1   |"},
        {format("%.*d|%.*s|", 4, 7, -1, "xyz"), "0007||"},
        {format("%.d|%.0s|", 5, "q"), "5||"},
        {format("%c|%3c|%-3c|", 'a', 'b', 'c'), "a|  b|c  |"},
        {format("%p", reinterpret_cast<void *>(0x12ab)), "000012ab"},
        {format("%6p|", reinterpret_cast<void *>(0xab)), "    ab|"},
        {format("ab%n", &n), "ab"},
        {format("%%|%q|%"), "%|%q|%"},
        {format("%08.3x|", 0x1f), "0000001f|"}, // zero padding is kept with a precision
        {format("%-08d|", 3), "3       |"},
        {format("%o %x", 0u, 0u), "0 0"},
        {format("%d", int(0x80000000)), "-2147483648"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(n, 2);
}

class setup_lookup : public setup_env {};

TEST_F(setup_lookup, values_and_flags) {
    command_line("edd=on quiet  edd=skipmbr debugx debug vga=ask");
    char value[8];
    EXPECT_EQ(setup_find_option("edd", value, sizeof value), 7); // the last one wins
    EXPECT_STREQ(value, "skipmbr");
    EXPECT_EQ(setup_find_option("vga", value, 3), 3); // full length, copy cut
    EXPECT_STREQ(value, "as");
    EXPECT_EQ(setup_find_option("none", value, sizeof value), -1);
    EXPECT_EQ(setup_find_flag("quiet"), 8);
    EXPECT_EQ(setup_find_flag("debug"), 34);
    EXPECT_EQ(setup_find_flag("deb"), 0);
}

TEST_F(setup_lookup, out_of_real_mode_reach) {
    for (uint32_t at : {0x100000u, 0x7fff0000u, 0u}) {
        block().header.cmdline_address_low = at;
        char value[8] = "x";
        EXPECT_EQ(setup_find_flag("quiet"), -1) << std::hex << at;
        EXPECT_EQ(setup_find_option("edd", value, sizeof value), -1);
        EXPECT_STREQ(value, "");
    }
}

TEST_F(setup_lookup, scan_stops_at_the_end_of_the_segment) {
    // A command line at a paragraph's offset 0xf: the window ends 0xfff1
    // bytes later, so a word beyond it is not seen.
    uint32_t at = 0x2000f;
    std::string text(0xfff0, 'x');
    text[0] = ' ';
    text += " quiet";
    command_line(text, at);
    EXPECT_EQ(setup_find_flag("quiet"), 0);
}

// The decompressor's table, through the setup's own lookups.
class setup_serial_options : public setup_env, public ::testing::WithParamInterface<option_case> {
  protected:
    void SetUp() override {
        setup_env::SetUp();
        com1 = std::make_unique<fake_uart>(0x3f8);
        com2 = std::make_unique<fake_uart>(0x2f8);
        other = std::make_unique<fake_uart>(0x2e8);
    }
    std::unique_ptr<fake_uart> com1, com2, other;
};

TEST_P(setup_serial_options, port_and_speed) {
    const option_case &c = GetParam();
    other->dll = 6;
    com1->dll = 1;
    command_line(c.cmdline);
    fake_cpu::clear_port_log();
    setup_console_init();
    EXPECT_EQ(serial_base, c.port) << c.cmdline;
    for (fake_uart *u : {com1.get(), com2.get(), other.get()}) {
        if (u->base == c.port) {
            EXPECT_EQ(u->divisor(), c.divisor) << c.cmdline;
        }
    }
    if (!c.port) {
        for (const auto &a : fake_cpu::port_log())
            EXPECT_FALSE(a.write) << "no port touched for " << c.cmdline;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, setup_serial_options, serial_option_cases());

class setup_console : public setup_env {};

TEST_F(setup_console, new_line_is_cr_lf_on_screen_and_serial) {
    fake_uart com1(0x3f8);
    command_line("earlyprintk=ttyS0,115200");
    setup_console_init();
    setup_printf("a%d\n", 1);
    EXPECT_EQ(m.screen_text, "a1\r\n");
    EXPECT_EQ(com1.sent, "a1\r\n");
}

// A UART that reads back divisor 0 is not divided by; it gets 9600 baud.
TEST_F(setup_console, zero_divisor_read_back_falls_back_to_9600) {
    fake_uart uart(0x2e8);
    command_line("console=uart,io,0x2e8");
    setup_console_init();
    EXPECT_EQ(serial_base, 0x2e8);
    EXPECT_EQ(uart.divisor(), 12u);
}

TEST_F(setup_console, serial_that_never_gets_ready_is_written_anyway) {
    fake_uart com1(0x3f8);
    com1.ready = false;
    command_line("earlyprintk=serial");
    setup_console_init();
    setup_putchar('z');
    EXPECT_EQ(com1.sent, "z");
    EXPECT_EQ(com1.lsr_reads, 0xffffu);
}

TEST_F(setup_console, a_long_message_leaves_the_stack_alone) {
    // The formatted text lives in one static buffer, not in a frame.
    std::string text(900, 'm');
    int n = setup_printf("%s", text.c_str());
    EXPECT_EQ(n, 900);
    EXPECT_EQ(m.screen_text, text);
}

} // namespace
