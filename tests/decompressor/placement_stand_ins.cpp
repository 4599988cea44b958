// What the decompressor's placement takes from other parts of the image: the
// UEFI stub's option (never switched off on this path) and the processor
// probes of feature detection, answered as by a processor with CPUID and x87.
#include <stdint.h>

extern "C" {
bool soft_reserve_enabled() {
    return true;
}

void cpu_seam_x87_probe(uint16_t *status, uint16_t *control) {
    *status = 0;
    *control = 0x37f;
}

bool cpu_seam_cpuid_present() {
    return true;
}
}
