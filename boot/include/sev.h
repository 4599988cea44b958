// SEV guest detection and enablement, shared by the legacy head, the UEFI
// stub, the identity map and the exception handlers.
#pragma once

#include <stdint.h>

#include "boot_block.h"

// Bits of sev_status.
constexpr uint64_t SEV_STATUS_SEV = 1u << 0;
constexpr uint64_t SEV_STATUS_ES = 1u << 1;
constexpr uint64_t SEV_STATUS_SNP = 1u << 2;

extern "C" {
// The status as last read, and the page-table encryption bit (0: none).
extern uint64_t sev_status;
extern uint64_t encryption_mask;

uint64_t read_sev_status();
uint64_t snp_unsupported_features(uint64_t status);
void sev_setup(boot_block *block);

// Seams of the identity map and the page-flag code.
uint64_t sev_prepare_identity_maps(uint64_t top_table);
void snp_enforce_features(void);
bool is_ghcb_page(uint64_t address);
void ghcb_shutdown(void);
void snp_make_page_shared(uint64_t page);
void snp_make_page_private(uint64_t page);
}
