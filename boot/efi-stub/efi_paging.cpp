// The switch between 4-level and 5-level paging under UEFI. For now the
// firmware's paging mode is kept: no trampoline is prepared and nothing is
// switched.
#include "efi_paging.h"

extern "C" efi_status efi_setup_5level_paging() {
    return EFI_SUCCESS;
}

extern "C" void efi_switch_paging_levels() {}
