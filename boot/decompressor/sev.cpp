// SEV guest detection and enablement. Not supported yet: the image boots as an
// ordinary guest, finds no SEV status, maps nothing unencrypted and leaves the
// block untouched.
#include <stdint.h>

#include "boot_idt.h"
#include "cpu.h"
#include "sev.h"

extern "C" {
uint64_t encryption_mask = 0;

void sev_setup(boot_block *) {}

uint64_t read_sev_status() {
    return 0;
}

uint64_t snp_unsupported_features(uint64_t) {
    return 0;
}

uint64_t sev_prepare_identity_maps(uint64_t top_table) {
    return top_table;
}

void snp_enforce_features(void) {}

bool is_ghcb_page(uint64_t) {
    return false;
}

void ghcb_shutdown(void) {}
void snp_make_page_shared(uint64_t) {}
void snp_make_page_private(uint64_t) {}

// Without SEV-ES no #VC arrives; should one, nothing can answer it.
void vc_handle_stage1(exception_frame *, uint64_t) {
    for (;;) cpu_hlt();
}
void vc_handle_stage2(exception_frame *, uint64_t) {
    for (;;) cpu_hlt();
}
}
