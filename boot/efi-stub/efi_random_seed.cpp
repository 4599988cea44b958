// The firmware's random number protocol and the published seed. For now no
// RNG protocol is found, so placement relies on the boot random source alone.
#include "efi_random_seed.h"

extern "C" efi_status efi_read_rng(uint64_t, uint8_t *) {
    return EFI_NOT_FOUND;
}

extern "C" efi_status efi_publish_rng_seed() {
    return EFI_NOT_FOUND;
}
