// Random values for placement: a per-build and per-boot hash mixed with the
// best hardware source, spread by a 128-bit multiply.
#include "boot_block.h"
#include "boot_string.h"
#include "console.h"
#include "cpu.h"
#include "cpu_features.h"

namespace {

constexpr uint64_t MIX = 0x5d6008cbf3848dd3ull;
// A timer that never reports a loaded count must not hang the boot.
constexpr int I8254_READ_TRIES = 1000;

// Any fixed 202-byte text serves as the per-build part of the seed.
const char version_text[202] = "Zarku boot image";

uint64_t rotate_right(uint64_t v, int n) {
    return (v >> n) | (v << (64 - n));
}

uint64_t load64(const void *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

uint64_t boot_seed_hash() {
    uint64_t h = 0;
    for (int i = 0; i < 25; i++)
        h = rotate_right(h, 7) ^ load64(version_text + 8 * i);
    const uint8_t *block = reinterpret_cast<const uint8_t *>(boot_block_ptr);
    for (int i = 0; i < 512; i++)
        h = rotate_right(h, 7) ^ load64(block + 8 * i);
    return h;
}

uint64_t read_i8254() {
    uint8_t status, low, high;
    int tries = 0;
    do {
        port_io_table.write8(0xc2, 0x43);
        status = port_io_table.read8(0x40);
        low = port_io_table.read8(0x40);
        high = port_io_table.read8(0x40);
    } while ((status & 0x40) && ++tries < I8254_READ_TRIES);
    return uint64_t(high) << 8 | low;
}

} // namespace

extern "C" uint64_t boot_random_long(const char *) {
    uint64_t h = boot_seed_hash();
    bool mixed = false;
    if (cpu_feature_present(FEATURE_RDRAND)) {
        for (int i = 0; i < 10; i++) {
            uint64_t v;
            if (cpu_rdrand(&v)) {
                h ^= v;
                mixed = true;
                break;
            }
        }
    }
    if (cpu_feature_present(FEATURE_TSC)) {
        h ^= cpu_rdtsc();
        mixed = true;
    }
    if (!mixed) h ^= read_i8254();
    unsigned __int128 product = (unsigned __int128)h * MIX;
    return uint64_t(product) + uint64_t(product >> 64);
}
