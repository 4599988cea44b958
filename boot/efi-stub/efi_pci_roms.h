// Capture of PCI option ROMs (efi_pci_roms.cpp).
#pragma once

#include <stdint.h>

#include "boot_block.h"

extern "C" {
void efi_capture_pci_roms(boot_block *block);
}
