// Hosted stand-ins for what the image link provides, writable by tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include <utility>
#include <vector>

#include "boot_block.h"

struct exception_frame;

namespace test_image {

constexpr size_t PAYLOAD_CAPACITY = 1 << 20;

uint8_t *payload();
image_layout_constants_record &constants();
uint64_t &window();
// Counted through ghcb_shutdown, which idt_teardown calls first.
unsigned idt_teardown_calls();
// The page is_ghcb_page answers for (none at first).
void set_ghcb_page(uint64_t page);
// snp_make_page_shared (true) and _private (false) calls with their page.
const std::vector<std::pair<bool, uint64_t>> &snp_page_calls();
unsigned snp_enforce_calls();
// What vc_handle_stage1 (stage 1) or vc_handle_stage2 (2) does.
using vc_handler = void (*)(exception_frame *, uint64_t);
void set_vc_handler(int stage, vc_handler handler);
void reset();

} // namespace test_image
