/*
 * Reports a test kernel's findings as text lines on COM1 and ends the run with a status on the
 * debug-exit port. begin comes first because it sets up the serial port. Checks then record
 * problems through fail without stopping, and finish prints the verdict and does not return.
 */
#include "kernel_report.h"

namespace report {
namespace {

// Null means nothing has failed. Only the pointer is kept, so the text must stay valid until
// finish.
const char *first_failure;

} // namespace

void begin(const char *kernel) {
    com1::init();
    com1::write("\n");
    com1::line_text("kernel", kernel);
}

void fail(const char *why) {
    if (!first_failure) first_failure = why;
}

void finish() {
    if (first_failure) {
        com1::write("result: FAIL ");
        com1::write(first_failure);
        com1::write("\n");
        // Does not return, so the ok line below is never printed after a failure. QEMU exits with
        // 3 here and with 1 on success.
        com1::debug_exit(1);
    }
    com1::write("result: ok\n");
    com1::debug_exit(0);
}

uint64_t read_cr0() {
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

uint64_t read_cr4() {
    uint64_t v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

uint64_t read_efer() {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(0xc0000080u));
    return uint64_t(hi) << 32 | lo;
}

uint16_t read_cs() {
    uint16_t v;
    asm volatile("mov %%cs, %0" : "=r"(v));
    return v;
}

// Runs all three checks even after one fails; the earliest failure becomes the verdict. Bit 9 of
// entry_rflags is the interrupt flag.
void check_cpu_mode(uint64_t entry_rflags) {
    bool interrupts = entry_rflags & 0x200;
    com1::line_text("interrupts", interrupts ? "on" : "off");
    if (interrupts) fail("entered with interrupts on");
    bool long_mode = read_efer() & (1u << 10);
    com1::line_text("cpu-mode", long_mode ? "64-bit" : "not long mode");
    if (!long_mode) fail("EFER.LMA clear");
    bool paging = read_cr0() & 0x80000000u;
    com1::line_text("paging", paging ? "on" : "off");
    if (!paging) fail("paging off");
}

void line_count(const char *key, uint32_t checked, const char *what, uint32_t wrong) {
    com1::key(key);
    com1::write_dec(checked);
    com1::write(" ");
    com1::write(what);
    com1::write(", ");
    com1::write_dec(wrong);
    com1::write(" wrong\n");
}

void put_printable(uint8_t c) {
    com1::put(c >= 0x20 && c < 0x7f ? char(c) : '?');
}

const boot_block *block_at(uint64_t address) {
    com1::line_hex("boot-block", address);
    // A block ending exactly at four_gib is still accepted.
    if (address == 0 || address + sizeof(boot_block) > four_gib) {
        fail("RSI does not point at a boot_block");
        return nullptr;
    }
    return reinterpret_cast<const boot_block *>(address);
}

bool has_header_magic(const boot_block &b) {
    const char *m = b.header.header_magic;
    return m[0] == 'H' && m[1] == 'd' && m[2] == 'r' && m[3] == 'S';
}

// "EL64" gives 64, "EL32" gives 32 and anything else 0.
int efi_loader_bits(const boot_block &b) {
    const char *s = b.efi.loader_signature;
    if (s[0] != 'E' || s[1] != 'L') return 0;
    if (s[2] == '6' && s[3] == '4') return 64;
    if (s[2] == '3' && s[3] == '2') return 32;
    return 0;
}

} // namespace report
