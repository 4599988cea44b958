// Switch between 4-level and 5-level paging. The image keeps the paging level
// it was entered with for now.
#include <stdint.h>

#include "boot_block.h"
#include "paging.h"

extern "C" {
paging_mode_record paging_mode = {0, 39, 1};

void configure_paging_levels(boot_block *, uint64_t) {}
}
