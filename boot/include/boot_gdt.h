// The image's GDT: a 10-byte LGDT operand for 64-bit code, then six slots
// whose null slot holds the 6-byte operand for 32-bit code. Both bases are
// filled at run time (the image runs wherever it is loaded); the 64-bit
// operand starts out holding the slots' offset from itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "x86_regs.h"

struct __attribute__((packed)) gdt_null_slot {
    descriptor_pointer32 pointer;
    uint16_t reserved;
};

// Natural alignment gives the format's offsets (checked below).
struct alignas(16) boot_gdt_record {
    descriptor_pointer64 pointer;
    uint8_t reserved_0a[6];
    gdt_null_slot null_slot;
    segment_descriptor code32;
    segment_descriptor code64;
    segment_descriptor data;
    segment_descriptor task_state[2]; // 16 bytes in 64-bit mode
};
static_assert(sizeof(boot_gdt_record) == 0x40);
static_assert(offsetof(boot_gdt_record, null_slot) == 0x10);
static_assert(offsetof(boot_gdt_record, code32) == 0x18);
static_assert(offsetof(boot_gdt_record, task_state) == 0x30);

constexpr uint16_t gdt_selector(size_t offset) {
    return uint16_t(offset - offsetof(boot_gdt_record, null_slot));
}
constexpr uint16_t SEL_CODE32 = gdt_selector(offsetof(boot_gdt_record, code32));
constexpr uint16_t SEL_CODE64 = gdt_selector(offsetof(boot_gdt_record, code64));
constexpr uint16_t SEL_DATA = gdt_selector(offsetof(boot_gdt_record, data));
constexpr uint16_t SEL_TSS = gdt_selector(offsetof(boot_gdt_record, task_state));
static_assert(SEL_CODE32 == 0x08 && SEL_CODE64 == 0x10 && SEL_DATA == 0x18 && SEL_TSS == 0x20);

constexpr uint16_t BOOT_GDT_LIMIT =
    sizeof(boot_gdt_record) - offsetof(boot_gdt_record, null_slot) - 1;

constexpr boot_gdt_record boot_gdt_initial = {
    .pointer = {BOOT_GDT_LIMIT, offsetof(boot_gdt_record, null_slot)},
    .reserved_0a = {},
    .null_slot = {{BOOT_GDT_LIMIT, 0}, 0},
    .code32 = segment_descriptor::flat(segment_descriptor::TYPE_CODE_READABLE).set_default_32bit(1),
    .code64 = segment_descriptor::flat(segment_descriptor::TYPE_CODE_READABLE).set_long_mode(1),
    .data = segment_descriptor::flat(segment_descriptor::TYPE_DATA_WRITABLE).set_default_32bit(1),
    // Limit 0 and base 0: nothing ever switches tasks; the register only has
    // to hold a valid descriptor.
    .task_state = {segment_descriptor{}
                       .set_type(segment_descriptor::TYPE_TASK_STATE_AVAILABLE)
                       .set_present(1)
                       .set_granularity_4k(1),
                   segment_descriptor{}},
};

extern "C" boot_gdt_record boot_gdt;
