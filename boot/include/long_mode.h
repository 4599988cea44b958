// The 32-bit entries' road into 64-bit mode: the processor test and the first
// page tables. Compiled as 32-bit code into the image (they run before the
// move, at the load address) and hosted for the tests.
#pragma once

#include <stdint.h>

#include "x86_regs.h"

// Pages of the page-table area that the first identity map uses: one top-level
// table, one table of 1 GiB ranges, four tables of 2 MiB leaves.
constexpr unsigned EARLY_MAP_PAGES = 6;

extern "C" {
// 0 when the processor can run this image, 1 when not. The flags are cleared
// while it runs and restored on return.
uint32_t check_long_mode_cpu(void);

// Identity-maps physical 0 to 4 GiB with 2 MiB pages in the EARLY_MAP_PAGES
// page-aligned tables at `tables`, every entry carrying the encryption bit at
// `encryption_bit` (0: none; else a bit of the entries' upper half). Returns
// the address of the top-level table, for CR3.
uintptr_t build_early_identity_map(page_entry *tables, uint32_t encryption_bit);
}
