// Initial RAM disk loading. For now no RAM disk is ever found, so the block's
// ramdisk fields stay as the loader left them.
#include "efi_initrd.h"

extern "C" efi_status efi_load_initial_ramdisk(uint64_t, uint64_t, uint64_t, uint64_t *) {
    return EFI_SUCCESS;
}
