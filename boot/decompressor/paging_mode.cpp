// The paging depth of the boot path: 4-level until configure_paging_levels
// decides otherwise. Its own file so that placement builds without the switch.
#include "paging.h"

extern "C" {
paging_mode_record paging_mode = {0, 39, 1};
}
