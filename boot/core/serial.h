// Early serial console set-up from the "earlyprintk" and "console" options.
#pragma once

#include <stdint.h>

constexpr uint32_t SERIAL_CLOCK_RATE = 115200;
constexpr int32_t SERIAL_DEFAULT_BAUD = 9600;

// Port and speed named by an "earlyprintk" value; port 0 when it names no UART.
void parse_earlyprintk(const char *value, uint16_t *port, int32_t *baud);

extern "C" {
void serial_port_init(uint16_t port, int32_t baud);
void early_serial_console_setup(void);
}
