// Display set-up from the firmware's graphics protocols. For now the block's
// display_info is left as it is.
#include "efi_stub.h"

extern "C" void efi_setup_display(boot_block *) {}
