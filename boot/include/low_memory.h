// The first MiB of physical memory at its fixed addresses (VGA text buffers,
// BIOS data and ROM areas). The image runs identity-mapped and reaches it
// directly; hosted builds reach the fake machine's copy of it instead.
#pragma once

#include <stdint.h>

constexpr uint64_t LOW_MEMORY_SIZE = 0x100000;

#if defined(ZK_HOSTED)
extern "C" uint8_t *fake_low_memory(uint64_t address);
#endif

// The byte at a physical address. From 1 MiB up, hosted builds take the
// address as a host address (a test's own buffer).
inline uint8_t *low_memory(uint64_t address) {
#if defined(ZK_HOSTED)
    if (address < LOW_MEMORY_SIZE) return fake_low_memory(address);
#endif
    return reinterpret_cast<uint8_t *>(address);
}
