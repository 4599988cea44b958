// Display set-up from the firmware's graphics protocols. The record is always
// cleared first; for now no graphics protocol is looked for, so it stays
// clear, as it would on firmware that offers none.
#include "efi_display.h"

#include "boot_string.h"

extern "C" void efi_setup_display(boot_block *block) {
    memset(&block->screen, 0, sizeof(block->screen));
}
