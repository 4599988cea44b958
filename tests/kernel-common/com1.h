// COM1 output and the isa-debug-exit port, for the test kernels and the test
// loader (32-bit and 64-bit freestanding code).
#pragma once

#include <stdint.h>

namespace com1 {

constexpr uint16_t base = 0x3f8;
// isa-debug-exit: writing v makes QEMU exit with status (v << 1) | 1.
constexpr uint16_t debug_exit_port = 0xf4;

inline void outb(uint16_t port, uint8_t v) {
    asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
inline void outl(uint16_t port, uint32_t v) {
    asm volatile("outl %0, %1" : : "a"(v), "Nd"(port));
}
inline uint8_t inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// 115200 8N1, no interrupts, FIFOs on.
inline void init() {
    outb(base + 1, 0);
    outb(base + 3, 0x80);
    outb(base + 0, 1);
    outb(base + 1, 0);
    outb(base + 3, 0x03);
    outb(base + 2, 0x07);
    outb(base + 4, 0x03);
}

inline void put(char c) {
    for (uint32_t i = 0; i < 100000 && !(inb(base + 5) & 0x20); ++i)
        asm volatile("pause");
    outb(base, uint8_t(c));
}

inline void write(const char *s) {
    for (; *s; ++s) {
        if (*s == '\n') put('\r');
        put(*s);
    }
}

// 0x prefix, no leading zeros.
inline void write_hex(uint64_t v) {
    put('0');
    put('x');
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        put("0123456789abcdef"[(v >> shift) & 0xf]);
}

inline void write_dec(uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        put(digits[--n]);
}

inline void key(const char *k) {
    write(k);
    write(": ");
}

inline void line_hex(const char *k, uint64_t v) {
    key(k);
    write_hex(v);
    write("\n");
}

inline void line_dec(const char *k, uint32_t v) {
    key(k);
    write_dec(v);
    write("\n");
}

inline void line_text(const char *k, const char *v) {
    key(k);
    write(v);
    write("\n");
}

[[noreturn]] inline void debug_exit(uint32_t v) {
    outl(debug_exit_port, v);
    for (;;)
        asm volatile("cli; hlt");
}

} // namespace com1
