// The setup's console (BIOS screen and the serial port of the core's
// console choice), its command-line lookups and small helpers.
#include "setup.h"

#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "cpu.h"
#include "serial.h"

namespace {

constexpr uint32_t REAL_MODE_LIMIT = 0x100000;
constexpr uint16_t OLD_CMDLINE_MAGIC = 0xa33f;

// printf never re-enters, so one buffer serves every message; on the stack it
// would overrun a loader's small stack (1 KiB behind the data, no heap).
char print_buffer[1024];

uint32_t cmdline_linear() {
    return setup_block().header.cmdline_address_low;
}

// The address the shared scanner reads: in the image the linear address
// itself (it reads through FS), hosted the simulated memory behind it.
uint64_t scan_address(uint32_t linear) {
#if defined(ZK_HOSTED)
    return uint64_t(uintptr_t(setup_segment_base - (uint32_t(setup_segment()) << 4) + linear));
#else
    return linear;
#endif
}

} // namespace

extern "C" {

void bios_regs_init(bios_regs *regs) {
    uint8_t *p = reinterpret_cast<uint8_t *>(regs);
    for (uint32_t i = 0; i < sizeof *regs; i++)
        p[i] = 0;
    regs->eflags = EFLAGS_CF; // a BIOS that leaves the flags alone reads as failed
    uint16_t ds = setup_segment();
    regs->ds = ds;
    regs->es = ds;
#if !defined(ZK_HOSTED)
    asm volatile("movw %%fs, %0" : "=rm"(regs->fs));
    asm volatile("movw %%gs, %0" : "=rm"(regs->gs));
#endif
}

void setup_putchar(int ch) {
    if (ch == '\n') setup_putchar('\r');
    bios_regs in;
    bios_regs_init(&in);
    in.ah = 0x0e;
    in.al = uint8_t(ch);
    in.bx = 0x0007;
    in.cx = 1;
    bios_call(0x10, &in, nullptr);

    if (serial_base) {
        for (uint32_t i = 0; i < 0xffff; i++) {
            if (port_io_table.read8(uint16_t(serial_base + 5)) & 0x20) break;
            cpu_pause();
        }
        port_io_table.write8(uint8_t(ch), serial_base);
    }
}

void setup_puts(const char *s) {
    while (*s)
        setup_putchar(uint8_t(*s++));
}

int setup_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(print_buffer, format, args);
    va_end(args);
    setup_puts(print_buffer);
    return n;
}

int setup_sprintf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = setup_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

void setup_serial_init(uint16_t port, int32_t baud) {
    serial_port_init(port, baud);
}

bool setup_cmdline_reachable(void) {
    uint32_t a = cmdline_linear();
    return a && a < REAL_MODE_LIMIT;
}

int32_t setup_find_option(const char *option, char *buffer, int32_t size) {
    if (!setup_cmdline_reachable()) {
        if (size > 0) buffer[0] = 0;
        return -1;
    }
    return cmdline_find_value_at(scan_address(cmdline_linear()), option, buffer, size);
}

int32_t setup_find_flag(const char *option) {
    if (!setup_cmdline_reachable()) return -1;
    return cmdline_find_flag_at(scan_address(cmdline_linear()), option);
}

// The decompressor's choice and rules, over the setup's lookups.
void setup_console_init(void) {
    serial_console_setup_with(setup_find_option);
}

uint64_t setup_strtoull(const char *text, char **end, unsigned int base) {
    return parse_u64_prefix(text, end, base);
}

void setup_old_cmdline(void) {
    boot_block &b = setup_block();
    const uint16_t *words = setup_at<const uint16_t>(0x20);
    if (b.header.cmdline_address_low || words[0] != OLD_CMDLINE_MAGIC) return;
    uint16_t offset = words[1];
    uint32_t segment = offset < b.header.setup_copy_size ? setup_segment() : 0x9000;
    b.header.cmdline_address_low = (segment << 4) + offset;
}
}

#if !defined(ZK_HOSTED)
// The core's routines report through this; in the setup it is the screen.
extern "C" void boot_warn(const char *message) {
    setup_puts("\n\n");
    setup_puts(message);
    setup_puts("\n\n");
}
#endif
