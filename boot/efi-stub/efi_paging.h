// The switch between 4-level and 5-level paging under UEFI (efi_paging.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status efi_setup_5level_paging();
void efi_switch_paging_levels();
}
