// Stopping PCI bus mastering before boot services are left. For now nothing
// is stopped.
#include "efi_pci_dma.h"

extern "C" void efi_stop_bridge_dma() {}
