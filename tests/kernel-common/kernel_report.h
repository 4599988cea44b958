// What both test kernels report on COM1: one "key: value" line per fact,
// the first failed check kept, and the last line "result: ok" or
// "result: FAIL <why>" before leaving QEMU through isa-debug-exit
// (0 = ok, 1 = a check failed).
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "com1.h"

// Hidden, as the kernels' own declarations are: calls stay PC-relative.
#pragma GCC visibility push(hidden)
namespace report {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t four_gib = 0x100000000;

// COM1 set up, then the line that names the kernel.
void begin(const char *kernel);
// Keeps the first reason; any failure makes the result FAIL.
void fail(const char *why);
[[noreturn]] void finish();

uint64_t read_cr0();
uint64_t read_cr4();
uint64_t read_efer();
uint16_t read_cs();

// The mode the kernel was entered in: interrupts off, long mode, paging on.
void check_cpu_mode(uint64_t entry_rflags);

// "key: N what, M wrong"
void line_count(const char *key, uint32_t checked, const char *what, uint32_t wrong);
// Control characters and bytes above 0x7e as '?'.
void put_printable(uint8_t c);

// The block RSI points at, reported as "boot-block"; null (and a failure)
// when it is not below 4 GiB.
const boot_block *block_at(uint64_t address);
bool has_header_magic(const boot_block &b);
// 64 for "EL64", 32 for "EL32", else 0.
int efi_loader_bits(const boot_block &b);

} // namespace report
#pragma GCC visibility pop
