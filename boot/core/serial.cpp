/*
 * Picks a UART and a speed from the command line and programs it as the early console.
 * serial_console_setup_with reads "earlyprintk" first and falls back to "console" only while
 * serial_base is still 0; both paths turn text into a port and a baud rate and end in
 * serial_port_init. Port 0 stands for no UART throughout the parsing. serial_port_init sets
 * serial_base last, which also tells its caller that a console exists.
 */
#include "serial.h"

#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "uart_regs.h"

namespace {

constexpr uint16_t default_ports[2] = {0x3f8, 0x2f8};

bool starts_with(const char *text, const char *prefix) {
    return !strncmp(text, prefix, strlen(prefix));
}

// A speed beyond what the argument holds is simply faster than the clock.
int32_t baud_or_default(uint64_t baud) {
    if (!baud) return SERIAL_DEFAULT_BAUD;
    return baud > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(baud);
}

// Port numbers are 16 bits; a larger number names no port rather than a
// truncated one.
uint16_t port_or_none(uint64_t port) {
    return port > 0xffff ? 0 : uint16_t(port);
}

void write_reg(uint16_t port, uint16_t reg, uint8_t value) {
    port_io_table.write8(value, uint16_t(port + reg));
}

uint8_t read_reg(uint16_t port, uint16_t reg) {
    return port_io_table.read8(uint16_t(port + reg));
}

} // namespace

// pos moves past each part already understood, so what is left at the end is the speed. For
// "serial,0x3f8,115200" the port parse stops at index 12, the comma is stepped over and 115200 is
// read; with no speed the parse yields 0 and baud_or_default supplies 9600.
void parse_earlyprintk(const char *value, uint16_t *port_out, int32_t *baud_out) {
    uint16_t port = 0;
    size_t pos = 0;
    bool want_tty = true;

    if (starts_with(value, "serial")) {
        port = default_ports[0];
        pos = 6;
        if (value[pos] == ',') {
            pos = 7;
            if (starts_with(value + pos, "0x")) {
                char *end;
                uint16_t n = port_or_none(parse_u64_prefix(value + pos, &end, 16));
                // The end must lie beyond the two prefix characters, since a bare "0x" has no
                // digits; the default port then stays.
                if (n && end > value + pos + 2) {
                    port = n;
                    pos = size_t(end - value);
                }
                want_tty = false;
            }
        }
    } else if (value[0] == ',') {
        pos = 1;
    }

    if (want_tty && starts_with(value + pos, "ttyS")) {
        port = value[pos + 4] == '1' ? default_ports[1] : default_ports[0];
        // "ttyS" may end the value; never step over its NUL.
        pos += value[pos + 4] ? 5 : 4;
    }

    if (value[pos] == ',') pos++;
    *port_out = port;
    *baud_out = baud_or_default(parse_u64_prefix(value + pos, nullptr, 0));
}

extern "C" {

void serial_port_init(uint16_t port, int32_t baud) {
    write_reg(port, UART_LCR, uart_lcr::eight_n_one().raw());
    write_reg(port, UART_IER, 0);
    write_reg(port, UART_FCR, 0);
    write_reg(port, UART_MCR, uart_mcr{}.set_dtr(1).set_rts(1).raw());

    // A zero or missing speed must neither divide by zero nor program a zero
    // divisor; anything faster than the clock gets the fastest divisor, and
    // anything slower than the latch holds gets the slowest.
    if (baud <= 0) baud = SERIAL_DEFAULT_BAUD;
    uint32_t divisor = SERIAL_CLOCK_RATE / uint32_t(baud);
    if (!divisor) divisor = 1;
    if (divisor > 0xffff) divisor = 0xffff;

    uart_lcr c(read_reg(port, UART_LCR));
    // While the divisor latch bit is set, the data and interrupt-enable registers hold the low and
    // high divisor bytes, so the bit must be cleared again before characters can be sent. At 9600
    // baud the divisor is 115200 / 9600 = 12, written as 12 and 0.
    write_reg(port, UART_LCR, uart_lcr(c).set_divisor_latch(1).raw());
    write_reg(port, UART_DATA, uint8_t(divisor & 0xff));
    write_reg(port, UART_IER, uint8_t((divisor >> 8) & 0xff));
    write_reg(port, UART_LCR, c.set_divisor_latch(0).raw());

    serial_base = port;
}

void early_serial_console_setup(void) {
    serial_console_setup_with(cmdline_find_value);
}

void serial_console_setup_with(serial_option_lookup find_value) {
    char value[64];

    if (find_value("earlyprintk", value, 32) > 0) {
        uint16_t port;
        int32_t baud;
        parse_earlyprintk(value, &port, &baud);
        if (port) serial_port_init(port, baud);
    }
    if (serial_base) return;

    if (find_value("console", value, 64) <= 0) return;
    const char *at;
    if (starts_with(value, "uart8250,io,"))
        at = value + 12;
    else if (starts_with(value, "uart,io,"))
        at = value + 8;
    else
        return;

    char *end;
    uint16_t port = port_or_none(parse_u64_prefix(at, &end, 0));
    if (!port) return;

    int32_t baud;
    if (*end == ',') {
        baud = baud_or_default(parse_u64_prefix(end + 1, nullptr, 0));
    } else {
        // With no speed given, the UART keeps the one already programmed, read back through the
        // divisor latch: a high byte of 0 and a low byte of 12 give 115200 / 12 = 9600.
        uart_lcr c(read_reg(port, UART_LCR));
        write_reg(port, UART_LCR, uart_lcr(c).set_divisor_latch(1).raw());
        uint8_t low = read_reg(port, UART_DATA);
        uint8_t high = read_reg(port, UART_IER);
        write_reg(port, UART_LCR, c.raw());
        uint32_t divisor = uint32_t(high) * 256 + low;
        baud = divisor ? int32_t(SERIAL_CLOCK_RATE / divisor) : SERIAL_DEFAULT_BAUD;
    }
    serial_port_init(port, baud);
}
}
