// The status widening of firmware_call32_thunk; the thunk itself is assembly
// (efi_head.S).
#include "efi_mixed.h"

extern "C" efi_status efi_status_from32(uint32_t status) {
    uint64_t error = status & 0x80000000u;
    return (error << 32) | (status & 0x7fffffffu);
}

#if defined(ZK_HOSTED)
// The host tests have no 32-bit mode; one that needs the thunk links its own.
extern "C" __attribute__((weak)) efi_status firmware_call32_thunk(uint32_t, uint64_t, uint64_t,
                                                                  uint64_t, uint64_t, uint64_t,
                                                                  uint64_t, uint64_t, uint64_t) {
    return EFI_UNSUPPORTED;
}
#endif
