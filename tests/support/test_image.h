// Hosted stand-ins for what the image link provides, writable by tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot_block.h"

namespace test_image {

constexpr size_t PAYLOAD_CAPACITY = 1 << 20;

uint8_t *payload();
image_layout_constants_record &constants();
uint64_t &window();
unsigned idt_teardown_calls();
void reset();

} // namespace test_image
