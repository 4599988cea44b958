// Identity page tables. The legacy loaders (and boot_entry32) identity-map the
// first 4 GiB, which holds everything the boot path touches for now, so only
// the block pointer is recorded.
#include "boot_block.h"

extern "C" void setup_identity_maps(boot_block *block) {
    boot_block_ptr = block;
}
