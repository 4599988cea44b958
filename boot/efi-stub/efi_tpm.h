// TPM measurements and the event log (efi_tpm.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
efi_status efi_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event);
void efi_publish_tpm_log();
int tcg2_event_size(uint64_t event, uint64_t first);
}
