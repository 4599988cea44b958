// Early serial console set-up from the "earlyprintk" and "console" options.
#pragma once

#include <stdint.h>

constexpr uint32_t SERIAL_CLOCK_RATE = 115200;
constexpr int32_t SERIAL_DEFAULT_BAUD = 9600;

// Port and speed named by an "earlyprintk" value; port 0 when it names no UART.
void parse_earlyprintk(const char *value, uint16_t *port, int32_t *baud);

// The command-line value lookup the choice reads its options through.
typedef int32_t (*serial_option_lookup)(const char *name, char *buffer, int32_t size);

extern "C" {
void serial_port_init(uint16_t port, int32_t baud);
void early_serial_console_setup(void);
// The same choice over another lookup (the real-mode setup reads its
// command line through a segment register).
void serial_console_setup_with(serial_option_lookup find_value);
}
