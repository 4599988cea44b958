// The boot_block the boot path works on: each entry sets it before anything
// reads the command line or the screen record through it.
#include "boot_block.h"

extern "C" {
boot_block *boot_block_ptr;
}
