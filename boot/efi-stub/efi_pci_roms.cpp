// Capture of PCI option ROMs into the boot_data_entry chain. For now none are
// captured.
#include "efi_pci_roms.h"

extern "C" void efi_capture_pci_roms(boot_block *) {}
