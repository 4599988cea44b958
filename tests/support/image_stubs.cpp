// Defines the image-link symbols for the hosted tests. This file does not see
// the read-only declarations of image_layout.h, so the tests may set them.
#include "test_image.h"

#include <cstring>

namespace {
unsigned teardown_calls;
}

extern "C" {
alignas(4096) uint8_t _head[4096];
alignas(16) uint8_t compressed_payload[test_image::PAYLOAD_CAPACITY];
image_layout_constants_record image_layout_constants;
uint64_t relocation_window;
alignas(16) uint8_t boot_stack[16 * 1024];
alignas(4096) uint8_t sanitise_scratch[4096];
alignas(16) uint8_t boot_heap[64 * 1024];

void idt_teardown(void) {
    teardown_calls++;
}
}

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

void reset() {
    std::memset(compressed_payload, 0, sizeof compressed_payload);
    image_layout_constants = {};
    relocation_window = 0x1f0f000;
    teardown_calls = 0;
}

} // namespace test_image
