// Stopping PCI bus mastering before boot services are left (efi_pci_dma.cpp).
#pragma once

#include <stdint.h>

extern "C" {
void efi_stop_bridge_dma();
}
