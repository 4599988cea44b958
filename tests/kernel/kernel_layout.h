// Addresses and probe kinds shared by the test kernel's assembly, C++ and
// linker script.
#pragma once

#define KERNEL_VIRT_BASE 0xffffffff81000000
#define KERNEL_PHYS_BASE 0x1000000
// Absolute symbol near zero, as per-processor offsets are in a real kernel:
// close enough to the kernel's virtual address for a PC-relative reference.
#define KERNEL_ABS_ANCHOR 0x5a000
#define KERNEL_DATA_MAGIC 0x5a4b2d6461746121

#define PROBE_KIND_64 1
#define PROBE_KIND_32S 2
#define PROBE_KIND_INVERSE 3
