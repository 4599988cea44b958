// SEV guest detection and enablement, shared by the legacy head and the UEFI
// stub.
#pragma once

#include <stdint.h>

#include "boot_block.h"

extern "C" {
uint64_t read_sev_status();
uint64_t snp_unsupported_features(uint64_t status);
void sev_setup(boot_block *block);
}
