#include <gtest/gtest.h>

#include <cstring>

#include "boot_gdt.h"
#include "x86_regs.h"

namespace {

struct sample : bit_value<sample, uint32_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(low, 0, 4);
    ZK_BIT_FIELD(middle, 4, 12);
    ZK_BIT_FIELD(flag, 16, 1);
    ZK_BIT_FIELD(top, 24, 8);
};

TEST(BitFields, SettersTouchOnlyTheirField) {
    struct {
        uint32_t before;
        uint32_t (*set)(sample);
        uint32_t after;
    } cases[] = {
        {0, [](sample s) { return s.set_low(0xf).raw(); }, 0x0000000f},
        {0xffffffff, [](sample s) { return s.set_low(0).raw(); }, 0xfffffff0},
        {0, [](sample s) { return s.set_middle(0xabc).raw(); }, 0x0000abc0},
        {0xffffffff, [](sample s) { return s.set_middle(0x123).raw(); }, 0xffff123f},
        // Bits beyond the width are dropped, not spilled into the neighbour.
        {0, [](sample s) { return s.set_low(0x1f).raw(); }, 0x0000000f},
        {0, [](sample s) { return s.set_flag(2).raw(); }, 0},
        {0, [](sample s) { return s.set_top(0x1ff).raw(); }, 0xff000000},
        {0x00ffffff, [](sample s) { return s.set_top(0xa5).raw(); }, 0xa5ffffff},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.set(sample(c.before)), c.after) << std::hex << c.before << " -> " << c.after;

    constexpr sample s = sample(0x8a01abc5);
    static_assert(s.low() == 5 && s.middle() == 0xabc && s.flag() == 1 && s.top() == 0x8a);
    static_assert(sample::middle_mask == 0xfff0 && sample::top_mask == 0xff000000);
}

TEST(BitFields, ControlRegisterValuesOfTheModeSwitch) {
    static_assert(CR4_KEEP.raw() == 0x1060);
    static_assert(cr4_value::pae_mask == 0x20);
    static_assert(efer_value::long_mode_enable_mask == 0x100);
    static_assert(efer_value(0xd01).long_mode_active() == 1 &&
                  efer_value(0xd01).no_execute_enable() == 1);
    EXPECT_EQ(CR0_LONG_MODE.raw(), 0x80050033u);
    cr0_value cr0(0x80050033);
    EXPECT_EQ(cr0.paging(), 1u);
    EXPECT_EQ(cr0.emulation(), 0u);
    EXPECT_EQ(cr0.set_task_switched(1).raw(), 0x8005003bu);
}

TEST(BitFields, PageEntryAddressKeepsToItsBits) {
    struct {
        uint64_t address, raw;
    } cases[] = {
        {0x200000, 0x200000},
        {0x000ffffffffff000, 0x000ffffffffff000},
        // Offset bits and bits above the physical width are not an address.
        {0x12345fff, 0x12345000},
        {0xfff0000000001000, 0x0000000000001000},
    };
    for (auto &c : cases) {
        page_entry e = page_entry(uint64_t(1) << 63 | 0x183).set_address(c.address);
        EXPECT_EQ(e.raw(), c.raw | uint64_t(1) << 63 | 0x183) << std::hex << c.address;
        EXPECT_EQ(e.address(), c.raw);
        EXPECT_EQ(e.no_execute(), 1u);
        EXPECT_EQ(e.large(), 1u);
    }
}

// The table as the 32-bit and 64-bit entries load it.
TEST(BootGdt, BytesAndSelectors) {
    const uint8_t want[0x40] = {
        0x2f, 0x00, 0x10, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, // 10-byte operand
        0x2f, 0x00, 0,    0,    0,    0,    0,    0,                            // 6-byte operand
        0xff, 0xff, 0x00, 0x00, 0x00, 0x9a, 0xcf, 0x00,                         // 0x08 code, 32-bit
        0xff, 0xff, 0x00, 0x00, 0x00, 0x9a, 0xaf, 0x00,                         // 0x10 code, 64-bit
        0xff, 0xff, 0x00, 0x00, 0x00, 0x92, 0xcf, 0x00,                         // 0x18 data
        0x00, 0x00, 0x00, 0x00, 0x00, 0x89, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, // 0x20 task state
    };
    static_assert(sizeof(want) == sizeof(boot_gdt_initial));
    EXPECT_EQ(std::memcmp(&boot_gdt_initial, want, sizeof want), 0);
    EXPECT_EQ(alignof(boot_gdt_record), 16u);

    const segment_descriptor &code64 = boot_gdt_initial.code64;
    EXPECT_EQ(code64.long_mode(), 1u);
    EXPECT_EQ(code64.default_32bit(), 0u);
    EXPECT_EQ(boot_gdt_initial.code32.base(), 0u);
    EXPECT_EQ(boot_gdt_initial.data.limit(), 0xfffffu);
}

} // namespace
