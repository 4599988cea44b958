// What the stub uses of the boot image core: command-line token helpers,
// unpacking, the random source and the SEV entry points.
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "cpu_features.h"
#include "unpack.h"

extern "C" {
uint64_t read_sev_status();
uint64_t snp_unsupported_features(uint64_t status);
void sev_setup(boot_block *block);
}

inline bool char_is_space(uint8_t c) {
    return char_class_table[c] & CHAR_CLASS_SPACE;
}
