// Legacy extraction driver: cleans up the boot_block, brings up the console,
// places, checks and unpacks the kernel, and returns its entry address.
#pragma once

#include <stdint.h>

#include "boot_block.h"

constexpr uint32_t BOOT_BLOCK_KEEP_ENTRIES = 20;
constexpr uint64_t KERNEL_MAPPING_SIZE = 0x40000000;
constexpr uint64_t DESTINATION_ADDRESS_LIMIT = 0x3fffffffffff;

extern "C" {
// Ranges of a boot_block that survive sanitising, in the order they are copied.
extern const boot_block_range boot_block_keep_table[BOOT_BLOCK_KEEP_ENTRIES];

uint64_t place_and_unpack_kernel(boot_block *block, uint64_t output);

// Exception handling is taken down once the kernel is unpacked.
void idt_teardown(void);

// The 64-bit entry's first call: sanitises when the sentinel says so.
void sanitise_boot_block_early(boot_block *block);
}

// Keeps only the ranges of boot_block_keep_table; everything else, the
// sentinel included, reads 0 afterwards.
void sanitise_boot_block(boot_block *block);

// The four checks of the chosen destination; each failure is fatal.
void check_kernel_destination(uint64_t output, uint64_t virt, uint64_t needed);
