// Secure Boot state and the memory-overwrite request. For now the state is
// reported as unknown and no wipe is requested.
#include "efi_secure_boot.h"

extern "C" uint8_t efi_secure_boot_state() {
    return 1;
}

extern "C" void efi_request_memory_wipe() {}
