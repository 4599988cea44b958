// Kernel placement randomisation.
#pragma once

#include <stdint.h>

extern "C" {
// input: the compressed payload; output: in the load address, out the chosen
// physical address; output_size: bytes the unpacked kernel needs (a multiple
// of 2 MiB); virt_addr: the chosen virtual address (pre-set to the link address).
void choose_kernel_location(uint64_t input, uint64_t input_size, uint64_t *output,
                            uint64_t output_size, uint64_t *virt_addr);
}
