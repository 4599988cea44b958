// Payload unpacking: XZ decode into the output area, ELF segment loading and
// the three relocation lists.
#pragma once

#include <stdint.h>

typedef void (*unpack_error_fn)(const char *message);

constexpr uint64_t UNPACK_FAILED = ~uint64_t(0);
// Relocation items name link-time virtual addresses; this takes them to the
// output area (an item of 0x81000000 is the output's first byte).
constexpr uint64_t RELOCATION_ITEM_BIAS = 0x7f000000;

extern "C" {
uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, unpack_error_fn error);
}

// Bytes the caller reserves at the output address: the larger of the
// decompressed length and the kernel memory size, rounded up to 2 MiB.
uint64_t kernel_output_size();

// Message for a decoder result; null for a finished stream.
const char *xz_result_message(uint32_t result);

// Steps of unpack_kernel_payload after decoding, over decompressed data
// already at output. Both stop through boot_fatal on bad input.
uint64_t load_kernel_segments(uint64_t output);
void apply_relocation_lists(uint64_t output, uint64_t decompressed_end, uint64_t delta);
