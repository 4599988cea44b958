// The serial console's option table: the decompressor and the real-mode
// setup choose port and speed by the same rules, so both run these cases.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

struct option_case {
    const char *cmdline;
    uint16_t port;    // 0: serial console stays off
    unsigned divisor; // of that port
};

// The third port (0x2e8) has 19200 programmed, COM1 115200, when a case runs.
inline auto serial_option_cases() {
    return ::testing::Values(
        option_case{"earlyprintk=serial", 0x3f8, 12},
        option_case{"earlyprintk=ttyS1,115200", 0x2f8, 1},
        option_case{"earlyprintk=serial,ttyS1", 0x2f8, 12},
        option_case{"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
        option_case{"earlyprintk=serial,0x0", 0x3f8, 12},
        option_case{"earlyprintk=serial,0x", 0x3f8, 12},
        option_case{"earlyprintk=serial,115200", 0x3f8, 1},
        option_case{"earlyprintk=ttyS0", 0x3f8, 12},
        option_case{"earlyprintk=ttyS2,38400", 0x3f8, 3},
        option_case{"earlyprintk=,ttyS1,57600", 0x2f8, 2},
        option_case{"earlyprintk=ttyS1,0", 0x2f8, 12},
        option_case{"earlyprintk=ttyS1,1000000", 0x2f8, 1},
        // speeds past 31 bits are still just too fast, not zero or negative
        option_case{"earlyprintk=ttyS1,4294967296", 0x2f8, 1},
        option_case{"earlyprintk=ttyS1,2147483648", 0x2f8, 1},
        option_case{"earlyprintk=ttyS1,1", 0x2f8, 0xffff},
        // a port number beyond 16 bits is no port; the speed is then read at
        // the port's text, as after a zero port
        option_case{"earlyprintk=serial,0x103f8", 0x3f8, 1},
        option_case{"earlyprintk=serial,0x2e8,0x1c200", 0x2e8, 1},
        option_case{"earlyprintk=serial\tttyS1", 0x3f8, 12},
        option_case{"earlyprintk=ttyS", 0x3f8, 12},
        option_case{"earlyprintk=serial,ttyS", 0x3f8, 12},
        // cut to 31 characters: the speed reads as octal zeros
        option_case{"earlyprintk=ttyS1,0000000000000000000000000115200", 0x2f8, 12},
        option_case{"earlyprintk=vga", 0, 0},
        option_case{"earlyprintk=vga console=uart8250,io,0x2e8,9600", 0x2e8, 12},
        option_case{"earlyprintk=ttyS1 console=uart8250,io,0x2e8,9600", 0x2f8, 12},
        option_case{"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        option_case{"console=uart,io,0x2e8", 0x2e8, 6},
        option_case{"console=uart,io,0x2e8,", 0x2e8, 12},
        option_case{"console=uart,io,0x0,9600", 0, 0},
        option_case{"console=uart,io,0x102e8,9600", 0, 0},
        option_case{"console=uart8250,io,760,57600", 0x2f8, 2},
        option_case{"console=uart8250,io,01370,57600", 0x2f8, 2},
        option_case{"console=uart8250,mmio,0xfe000000", 0, 0},
        option_case{"console=uart8250,io,0x3f8,115200 console=tty0", 0, 0},
        option_case{"console=tty0 console=uart,io,0x2f8,38400", 0x2f8, 3},
        option_case{"console=ttyS0,115200", 0, 0}, option_case{"quiet", 0, 0},
        option_case{"", 0, 0});
}
