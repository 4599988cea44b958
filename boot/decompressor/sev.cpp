// SEV guest detection and enablement. Not supported yet: the image boots as an
// ordinary guest and leaves the block untouched.
#include "boot_block.h"

extern "C" void sev_setup(boot_block *) {}
