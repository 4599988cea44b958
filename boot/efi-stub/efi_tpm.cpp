// TPM measurements and the event log. For now there is no TPM to talk to.
#include "efi_tpm.h"

extern "C" efi_status efi_measure_tagged_data(uint64_t, uint64_t, uint32_t) {
    return EFI_UNSUPPORTED;
}

extern "C" void efi_publish_tpm_log() {}
