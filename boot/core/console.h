// Early text console of the decompressor (serial port and VGA text screen),
// the warning and fatal-error reporters, and the port I/O table through which
// boot code reaches I/O ports.
#pragma once

#include <stdint.h>

#if defined(ZK_HOSTED)
#include <string>
#endif

struct port_io_ops {
    uint8_t (*read8)(uint16_t port);
    void (*write8)(uint8_t value, uint16_t port);
    void (*write16)(uint16_t value, uint16_t port);
};

extern "C" {
// Lives in the uninitialised data: port_io_table_init() must run right after
// every clear of that data, before anything reaches a port.
extern port_io_ops port_io_table;

extern uint16_t serial_base;
extern uint32_t console_columns;
extern uint32_t console_rows;
extern uintptr_t vga_text_base;
extern uint16_t crtc_index_port;

void port_io_table_init(void);
uint8_t port_read8(uint16_t port);
void port_write8(uint8_t value, uint16_t port);
void port_write16(uint16_t value, uint16_t port);

void serial_put_char(uint8_t byte);
void vga_scroll_up(void);
void console_write(const char *text);
void console_write_hex(uint64_t value);

void boot_warn(const char *message);
[[noreturn]] void boot_fatal(const char *message);

// Defined by the head code; hosted builds throw boot_halted instead.
[[noreturn]] void halt_forever(void);
}

#if defined(ZK_HOSTED)
// What a hosted boot_fatal (or halt_forever) throws instead of halting.
struct boot_halted {
    std::string message;
};
#endif
