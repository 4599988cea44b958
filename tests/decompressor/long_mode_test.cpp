#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_cpu.h"
#include "long_mode.h"

namespace {

constexpr uint32_t MISC_ENABLE = 0x1a0;
constexpr uint64_t XD_DISABLE = uint64_t(1) << 34;
constexpr uint32_t ALL_LEAF1 = 0x07008161; // FPU MSR PAE CX8 CMOV FXSR SSE SSE2
constexpr uint32_t LONG_MODE = 1u << 29;

// Vendor strings as CPUID leaf 0 spreads them over EBX, EDX, ECX.
cpuid_result leaf0(uint32_t max, const char (&vendor)[13]) {
    auto word = [&](int i) {
        return uint32_t(uint8_t(vendor[i])) | uint32_t(uint8_t(vendor[i + 1])) << 8 |
               uint32_t(uint8_t(vendor[i + 2])) << 16 | uint32_t(uint8_t(vendor[i + 3])) << 24;
    };
    return {max, word(0), word(8), word(4)};
}

struct processor {
    const char *name;
    cpuid_result vendor;
    uint32_t signature; // leaf 1 EAX
    uint32_t leaf1_edx = ALL_LEAF1;
    uint32_t max_extended = 0x80000008;
    uint32_t extended_edx = LONG_MODE;
};

void install(const processor &p, uint64_t misc_enable) {
    fake_cpu::reset();
    fake_cpu::set_cpuid(0, p.vendor);
    fake_cpu::set_cpuid(1, {p.signature, 0, 0, p.leaf1_edx});
    fake_cpu::set_cpuid(0x80000000, {p.max_extended, 0, 0, 0});
    fake_cpu::set_cpuid(0x80000001, {0, 0, 0, p.extended_edx});
    fake_cpu::set_msr(MISC_ENABLE, misc_enable);
}

const cpuid_result intel = leaf0(0x16, "GenuineIntel");

// Which processors have the no-execute switch of MSR 0x1a0 turned back on:
// only Intel's, from family 6 model 0x0d on (extended fields included).
TEST(LongModeCpu, IntelNoExecuteSwitchByFamilyAndModel) {
    struct {
        processor cpu;
        bool switched;
    } cases[] = {
        {{"family 6 model 0x0d", intel, 0x000006d0}, true},
        {{"family 6 model 0x0f (Conroe)", intel, 0x000006f6}, true},
        {{"family 6 model 0x0c", intel, 0x000006c0}, false},
        {{"family 6 model 6, extended model 1", intel, 0x00010660}, true},
        {{"family 6 model 0", intel, 0x00000600}, false},
        {{"family 5", intel, 0x000005f0}, false},
        {{"family 15", intel, 0x00000f00}, true},
        {{"family 15, extended family 1", intel, 0x00100f00}, true},
        {{"family 4, extended family 1", intel, 0x00100400}, true},
        {{"AMD family 15", leaf0(0x10, "AuthenticAMD"), 0x00000f00}, false},
        {{"one letter from Intel", leaf0(0x16, "GenuineIntal"), 0x000006d0}, false},
        {{"Intel vendor words in another order", leaf0(0x16, "GenuntelineI"), 0x000006d0}, false},
    };
    for (auto &c : cases) {
        for (uint64_t other_bits : {uint64_t(0), uint64_t(0x850089)}) {
            install(c.cpu, other_bits | XD_DISABLE);
            EXPECT_EQ(check_long_mode_cpu(), 0u) << c.cpu.name;
            if (c.switched) {
                ASSERT_EQ(fake_cpu::msr_writes().size(), 1u) << c.cpu.name;
                EXPECT_EQ(fake_cpu::msr_writes()[0].first, MISC_ENABLE);
                // Only bit 34 changes.
                EXPECT_EQ(fake_cpu::msr_writes()[0].second, other_bits) << c.cpu.name;
            } else {
                EXPECT_TRUE(fake_cpu::msr_writes().empty()) << c.cpu.name;
                EXPECT_EQ(fake_cpu::msr(MISC_ENABLE), other_bits | XD_DISABLE);
            }
        }
        // With the switch already on, nothing is written.
        install(c.cpu, 0x850089);
        EXPECT_EQ(check_long_mode_cpu(), 0u) << c.cpu.name;
        EXPECT_TRUE(fake_cpu::msr_writes().empty()) << c.cpu.name;
    }
}

TEST(LongModeCpu, EachMissingFeatureMakesTheProcessorUnfit) {
    for (int bit = 0; bit < 32; bit++) {
        uint32_t required = 1u << bit;
        if (!(ALL_LEAF1 & required)) continue;
        install({"", intel, 0x000006d0, ALL_LEAF1 & ~required}, 0);
        EXPECT_EQ(check_long_mode_cpu(), 1u) << "leaf 1 EDX bit " << bit;
    }
    // Other leaf 1 bits are not needed.
    install({"", intel, 0x000006d0, ALL_LEAF1}, 0);
    EXPECT_EQ(check_long_mode_cpu(), 0u);

    struct {
        const char *name;
        processor cpu;
        uint32_t result;
    } cases[] = {
        {"no extended leaves", {"", intel, 0x6d0, ALL_LEAF1, 0x80000000}, 1},
        {"extended leaves absent (leaf 0's answer)", {"", intel, 0x6d0, ALL_LEAF1, 0x16}, 1},
        {"extended leaf 0x80000001 only", {"", intel, 0x6d0, ALL_LEAF1, 0x80000001}, 0},
        {"no long mode", {"", intel, 0x6d0, ALL_LEAF1, 0x80000008, ~LONG_MODE}, 1},
        {"AMD", {"", leaf0(0xd, "AuthenticAMD"), 0x00a00f11}, 0},
        {"highest basic leaf 0", {"", leaf0(0, "GenuineIntel"), 0x6d0}, 1},
    };
    for (auto &c : cases) {
        install(c.cpu, 0);
        EXPECT_EQ(check_long_mode_cpu(), c.result) << c.name;
    }
}

// The switch is turned on before the features are judged, even on a
// processor that then turns out unfit; a processor without leaf 1 is never
// asked for the MSR.
TEST(LongModeCpu, NoExecuteSwitchComesBeforeTheVerdict) {
    install({"", intel, 0x6d0, ALL_LEAF1, 0x80000008, 0}, XD_DISABLE);
    EXPECT_EQ(check_long_mode_cpu(), 1u);
    EXPECT_EQ(fake_cpu::msr_writes().size(), 1u);

    install({"", leaf0(0, "GenuineIntel"), 0x6d0}, XD_DISABLE);
    EXPECT_EQ(check_long_mode_cpu(), 1u);
    EXPECT_TRUE(fake_cpu::msr_writes().empty());
}

TEST(LongModeCpu, FlagsAreClearedWhileItRunsAndRestored) {
    for (uint32_t result : {0u, 1u}) {
        install({"", intel, 0x6d0, result ? 0u : ALL_LEAF1}, 0);
        constexpr uint64_t entry_flags = 0x200246 | 0x400; // ID, IF, ZF, PF, DF
        fake_cpu::set_flags(entry_flags);
        EXPECT_EQ(check_long_mode_cpu(), result);
        EXPECT_EQ(fake_cpu::flags(), entry_flags);
        ASSERT_EQ(fake_cpu::flag_writes().size(), 2u);
        EXPECT_EQ(fake_cpu::flag_writes()[0], 0u);
        EXPECT_EQ(fake_cpu::flag_writes()[1], entry_flags);
    }
}

} // namespace
