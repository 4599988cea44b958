// Apple device properties. For now none are captured.
#include "efi_apple_properties.h"

extern "C" void efi_capture_apple_properties(boot_block *) {}
