// Switch between 4-level and 5-level paging. The image keeps the paging level
// it was entered with for now.
#include <stdint.h>

#include "boot_block.h"

extern "C" void configure_paging_levels(boot_block *, uint64_t) {}
