// Control registers, EFER, page-table entries and segment descriptors as
// typed values (bit_fields.h), so that paging and mode-switch code names the
// fields it writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bit_fields.h"

struct cr0_value : bit_value<cr0_value, uint64_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(protection, 0, 1);
    ZK_BIT_FIELD(monitor_coprocessor, 1, 1);
    ZK_BIT_FIELD(emulation, 2, 1);
    ZK_BIT_FIELD(task_switched, 3, 1);
    ZK_BIT_FIELD(extension_type, 4, 1);
    ZK_BIT_FIELD(numeric_error, 5, 1);
    ZK_BIT_FIELD(write_protect, 16, 1);
    ZK_BIT_FIELD(alignment_mask, 18, 1);
    ZK_BIT_FIELD(not_write_through, 29, 1);
    ZK_BIT_FIELD(cache_disable, 30, 1);
    ZK_BIT_FIELD(paging, 31, 1);
};

struct cr4_value : bit_value<cr4_value, uint64_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(page_size_extension, 4, 1);
    ZK_BIT_FIELD(pae, 5, 1);
    ZK_BIT_FIELD(machine_check, 6, 1);
    ZK_BIT_FIELD(global_pages, 7, 1);
    ZK_BIT_FIELD(osfxsr, 9, 1);
    ZK_BIT_FIELD(osxmmexcpt, 10, 1);
    ZK_BIT_FIELD(la57, 12, 1);
};

constexpr uint32_t MSR_EFER = 0xc0000080;

struct efer_value : bit_value<efer_value, uint64_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(syscall, 0, 1);
    ZK_BIT_FIELD(long_mode_enable, 8, 1);
    ZK_BIT_FIELD(long_mode_active, 10, 1);
    ZK_BIT_FIELD(no_execute_enable, 11, 1);
};

// What the 32-bit entry loads into CR0 to enter 64-bit mode.
constexpr cr0_value CR0_LONG_MODE = cr0_value{}
                                        .set_protection(1)
                                        .set_monitor_coprocessor(1)
                                        .set_extension_type(1)
                                        .set_numeric_error(1)
                                        .set_write_protect(1)
                                        .set_alignment_mask(1)
                                        .set_paging(1);
static_assert(CR0_LONG_MODE.raw() == 0x80050033);

// The CR4 bits the 64-bit entry keeps of whatever the loader left.
constexpr cr4_value CR4_KEEP = cr4_value{}.set_pae(1).set_machine_check(1).set_la57(1);

// An entry of any level of the 4-level or 5-level tables.
struct page_entry : bit_value<page_entry, uint64_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(present, 0, 1);
    ZK_BIT_FIELD(writable, 1, 1);
    ZK_BIT_FIELD(user, 2, 1);
    ZK_BIT_FIELD(write_through, 3, 1);
    ZK_BIT_FIELD(cache_disable, 4, 1);
    ZK_BIT_FIELD(accessed, 5, 1);
    ZK_BIT_FIELD(dirty, 6, 1);
    ZK_BIT_FIELD(large, 7, 1); // 2 MiB or 1 GiB leaf above the last level
    ZK_BIT_FIELD(global, 8, 1);
    ZK_BIT_FIELD(frame, 12, 40);
    ZK_BIT_FIELD(no_execute, 63, 1);

    static constexpr uint64_t PAGE_SIZE = 0x1000;

    constexpr uint64_t address() const { return raw() & frame_mask; }
    constexpr page_entry &set_address(uint64_t address) { return set_frame(address >> 12); }
};
static_assert(sizeof(page_entry) == 8);

constexpr unsigned PAGE_TABLE_ENTRIES = 512;

// An 8-byte code, data or system descriptor of the GDT.
struct segment_descriptor : bit_value<segment_descriptor, uint64_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(limit_low, 0, 16);
    ZK_BIT_FIELD(base_low, 16, 24);
    ZK_BIT_FIELD(type, 40, 4);
    ZK_BIT_FIELD(code_or_data, 44, 1); // clear for system descriptors
    ZK_BIT_FIELD(privilege, 45, 2);
    ZK_BIT_FIELD(present, 47, 1);
    ZK_BIT_FIELD(limit_high, 48, 4);
    ZK_BIT_FIELD(long_mode, 53, 1);
    ZK_BIT_FIELD(default_32bit, 54, 1);
    ZK_BIT_FIELD(granularity_4k, 55, 1);
    ZK_BIT_FIELD(base_high, 56, 8);

    static constexpr uint64_t TYPE_DATA_WRITABLE = 0x2;
    static constexpr uint64_t TYPE_CODE_READABLE = 0xa;
    static constexpr uint64_t TYPE_TASK_STATE_AVAILABLE = 0x9;

    constexpr uint32_t base() const { return uint32_t(base_low() | base_high() << 24); }
    constexpr uint32_t limit() const { return uint32_t(limit_low() | limit_high() << 16); }
    constexpr segment_descriptor &set_limit(uint32_t limit) {
        return set_limit_low(limit & 0xffff).set_limit_high(limit >> 16);
    }

    // Base 0, limit 4 GiB, ring 0.
    static constexpr segment_descriptor flat(uint64_t type) {
        return segment_descriptor{}
            .set_limit(0xfffff)
            .set_granularity_4k(1)
            .set_type(type)
            .set_code_or_data(1)
            .set_present(1);
    }
};
static_assert(sizeof(segment_descriptor) == 8);

// The operands of LGDT and LIDT in 32-bit and in 64-bit mode.
struct __attribute__((packed)) descriptor_pointer32 {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(descriptor_pointer32) == 6);
static_assert(offsetof(descriptor_pointer32, base) == 2);

struct __attribute__((packed)) descriptor_pointer64 {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(descriptor_pointer64) == 10);
static_assert(offsetof(descriptor_pointer64, base) == 2);
