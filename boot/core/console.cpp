/*
 * Writes boot messages to a serial port and to a VGA text screen, each skipped while its settings
 * are zero. console_write is the centre: the hex printer and both reporters go through it. The
 * screen cursor lives in the boot block and is read and stored back on each write, so text
 * continues where the last writer stopped. Device registers are reached through port_io_table,
 * while screen cells are written directly to memory.
 */
#include "console.h"

#include "boot_block.h"
#include "boot_string.h"
#include "cpu.h"
#include "low_memory.h"
#include "uart_regs.h"

extern "C" {

port_io_ops port_io_table;

uint16_t serial_base;
uint32_t console_columns;
uint32_t console_rows;
uintptr_t vga_text_base;
uint16_t crtc_index_port;

uint8_t port_read8(uint16_t port) {
    return cpu_in8(port);
}
void port_write8(uint8_t value, uint16_t port) {
    cpu_out8(value, port);
}
void port_write16(uint16_t value, uint16_t port) {
    cpu_out16(value, port);
}

// Filled at run time: a pointer table in initialised data would need
// run-time relocations in the position-independent image.
void port_io_table_init(void) {
    port_io_table.read8 = port_read8;
    port_io_table.write8 = port_write8;
    port_io_table.write16 = port_write16;
}

void serial_put_char(uint8_t byte) {
    // The wait is bounded: after 65535 polls the byte is written regardless, so a port that never
    // reports ready can't hang the boot.
    for (unsigned tries = 0; tries < 0xffff; tries++) {
        if (uart_lsr(port_io_table.read8(uint16_t(serial_base + UART_LSR)))
                .transmit_holding_empty())
            break;
        cpu_pause();
    }
    port_io_table.write8(byte, uint16_t(serial_base + UART_DATA));
}

void vga_scroll_up(void) {
    // Without this test, zero rows would make console_rows - 1 wrap around to a huge copy.
    if (!console_rows || !console_columns) return;
    uint8_t *screen = low_memory(vga_text_base);
    uint64_t row_bytes = uint64_t(console_columns) * 2;
    // Source and destination overlap, which rules out memcpy.
    memmove(screen, screen + row_bytes, (console_rows - 1) * row_bytes);
    uint8_t *last = screen + (console_rows - 1) * row_bytes;
    // A cell is a character byte followed by an attribute byte. Only characters are blanked; the
    // bottom row keeps its colours.
    for (uint32_t x = 0; x < console_columns; x++)
        last[x * 2] = ' ';
}

void console_write(const char *text) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    if (serial_base) {
        for (const uint8_t *p = s; *p; p++) {
            if (*p == '\n') serial_put_char('\r');
            serial_put_char(*p);
        }
    }
    if (!console_rows || !console_columns) return;

    display_info &screen_info = boot_block_ptr->screen;
    uint32_t x = screen_info.cursor_x, y = screen_info.cursor_y;
    uint8_t *screen = low_memory(vga_text_base);
    auto new_line = [&] {
        x = 0;
        if (y + 1 >= console_rows)
            vga_scroll_up();
        else
            y++;
    };
    // The cursor comes from the loader: keep every store inside the screen.
    if (y >= console_rows) y = console_rows - 1;
    if (x >= console_columns) new_line();
    for (const uint8_t *p = s; *p; p++) {
        if (*p == '\n') {
            new_line();
            continue;
        }
        // Skips attribute bytes: with 80 columns, row 2, column 5 is cell 165, at byte 330.
        screen[(uint64_t(y) * console_columns + x) * 2] = *p;
        // Wrapping at once keeps x below console_columns for the next store.
        if (++x == console_columns) new_line();
    }
    screen_info.cursor_x = uint8_t(x);
    screen_info.cursor_y = uint8_t(y);

    uint32_t pos = y * console_columns + x;
    // CRTC registers 14 and 15 hold the high and low byte of the cursor cell. Cell 1920 is 0x780,
    // sent as 0x07 and 0x80.
    port_io_table.write8(14, crtc_index_port);
    port_io_table.write8(uint8_t(pos >> 8), uint16_t(crtc_index_port + 1));
    port_io_table.write8(15, crtc_index_port);
    port_io_table.write8(uint8_t(pos & 0xff), uint16_t(crtc_index_port + 1));
}

// Prints all 16 digits, leading zeros included, each as a one-character string.
void console_write_hex(uint64_t value) {
    char digit[2] = {0, 0};
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned d = (value >> shift) & 0xf;
        digit[0] = char(d < 10 ? '0' + d : 'a' + d - 10);
        console_write(digit);
    }
}

void boot_warn(const char *message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void boot_fatal(const char *message) {
    boot_warn(message);
    console_write(" -- System halted");
#if defined(ZK_HOSTED)
    throw boot_halted{message};
#else
    halt_forever();
#endif
}

#if defined(ZK_HOSTED)
void halt_forever(void) {
    throw boot_halted{};
}
#endif
}
