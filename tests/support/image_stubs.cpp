// Defines the image-link symbols for the hosted tests. This file does not see
// the read-only declarations of image_layout.h, so the tests may set them.
#include "test_image.h"

#include <cstring>

#include "boot_gdt.h"
#include "boot_idt.h"
#include "sev.h"

namespace {
unsigned teardown_calls;
uint64_t ghcb_page = ~uint64_t(0);
std::vector<std::pair<bool, uint64_t>> snp_calls;
test_image::vc_handler vc_handlers[2];
unsigned enforce_calls;
}

extern "C" {
// The head page, then the page-table area: one span, as in the image.
alignas(4096) uint8_t _head[4096 + 33 * 4096];
alignas(16) uint8_t compressed_payload[test_image::PAYLOAD_CAPACITY];
image_layout_constants_record image_layout_constants;
uint64_t relocation_window;
alignas(16) uint8_t boot_stack[16 * 1024];
alignas(4096) uint8_t sanitise_scratch[4096];
alignas(16) uint8_t boot_heap[64 * 1024];

uint64_t sev_status;
uint64_t encryption_mask;
boot_gdt_record boot_gdt;

// The SEV seams: no SEV but what a test sets up.
uint64_t sev_prepare_identity_maps(uint64_t top_table) {
    return top_table;
}
void snp_enforce_features(void) {
    enforce_calls++;
}
bool is_ghcb_page(uint64_t address) {
    return (address & ~uint64_t(0xfff)) == ghcb_page;
}
// Called by idt_teardown alone.
void ghcb_shutdown(void) {
    teardown_calls++;
}
void snp_make_page_shared(uint64_t page) {
    snp_calls.push_back({true, page});
}
void snp_make_page_private(uint64_t page) {
    snp_calls.push_back({false, page});
}
void vc_handle_stage1(exception_frame *frame, uint64_t error_code) {
    if (vc_handlers[0]) vc_handlers[0](frame, error_code);
}
void vc_handle_stage2(exception_frame *frame, uint64_t error_code) {
    if (vc_handlers[1]) vc_handlers[1](frame, error_code);
}
}

asm(".globl page_table_area\n\t.set page_table_area, _head + 4096");

namespace test_image {

uint8_t *payload() {
    return compressed_payload;
}
image_layout_constants_record &constants() {
    return image_layout_constants;
}
uint64_t &window() {
    return relocation_window;
}
unsigned idt_teardown_calls() {
    return teardown_calls;
}
void set_ghcb_page(uint64_t page) {
    ghcb_page = page;
}
const std::vector<std::pair<bool, uint64_t>> &snp_page_calls() {
    return snp_calls;
}
unsigned snp_enforce_calls() {
    return enforce_calls;
}
void set_vc_handler(int stage, vc_handler handler) {
    vc_handlers[stage - 1] = handler;
}

void reset() {
    std::memset(compressed_payload, 0, sizeof compressed_payload);
    image_layout_constants = {};
    relocation_window = 0x1f0f000;
    teardown_calls = 0;
    ghcb_page = ~uint64_t(0);
    snp_calls.clear();
    vc_handlers[0] = vc_handlers[1] = nullptr;
    enforce_calls = 0;
    sev_status = 0;
    encryption_mask = 0;
}

} // namespace test_image
