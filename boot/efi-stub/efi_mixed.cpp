// Calls into 32-bit firmware. Until mixed mode is built, nothing clears
// efi_firmware_64bit, so this is never reached.
#include "efi_mixed.h"

extern "C" efi_status firmware_call32_thunk(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t, uint64_t, uint64_t) {
    return EFI_UNSUPPORTED;
}
