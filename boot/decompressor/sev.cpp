// SEV guest detection and enablement. Not supported yet: the image boots as an
// ordinary guest, finds no SEV status and leaves the block untouched.
#include <stdint.h>

#include "sev.h"

extern "C" {
void sev_setup(boot_block *) {}

uint64_t read_sev_status() {
    return 0;
}

uint64_t snp_unsupported_features(uint64_t) {
    return 0;
}
}
