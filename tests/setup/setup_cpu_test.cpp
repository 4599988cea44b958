#include "fake_cpu.h"
#include "setup_test_env.h"

namespace {

constexpr uint32_t AMD[3] = {0x68747541, 0x69746e65, 0x444d4163};       // "AuthenticAMD"
constexpr uint32_t CENTAUR[3] = {0x746e6543, 0x48727561, 0x736c7561};   // "CentaurHauls"
constexpr uint32_t TRANSMETA[3] = {0x756e6547, 0x54656e69, 0x3638784d}; // "GenuineTMx86"
constexpr uint32_t INTEL[3] = {0x756e6547, 0x49656e69, 0x6c65746e};     // "GenuineIntel"
constexpr uint32_t LONG_MODE_EDX0 = 0x078bfbff;

struct cpu_case {
    const char *name;
    bool cpuid, ac, x87;
    const uint32_t *vendor;
    uint32_t leaf1_eax, leaf1_edx, ext_edx;
    const char *text; // what the check prints
    int result;
    uint64_t msr_write_value; // of the fix-up MSR, 0 for none
    uint32_t msr;
};

class setup_cpu : public setup_env, public ::testing::WithParamInterface<cpu_case> {};

TEST_P(setup_cpu, verdict_and_text) {
    const cpu_case &c = GetParam();
    m.cpuid = c.cpuid;
    m.ac_flag = c.ac;
    m.x87 = c.x87;
    fake_cpu::set_cpuid(0, {1, c.vendor[0], c.vendor[2], c.vendor[1]});
    fake_cpu::set_cpuid(1, {c.leaf1_eax, 0, 0, c.leaf1_edx});
    fake_cpu::set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    fake_cpu::set_cpuid(0x80000001, {0, 0, 0, c.ext_edx});
    fake_cpu::set_msr(0xc0010015, 0x8000);
    fake_cpu::set_msr(0x1107, 0);
    fake_cpu::set_msr(0x80860004, 0x1234567800000000);
    if (c.msr == 0xc0010015) // the firmware's switch hides SSE until it is cleared
        fake_cpu::set_cpuid(1, {c.leaf1_eax, 0, 0, c.leaf1_edx});
    EXPECT_EQ(setup_validate_cpu(), c.result) << c.name;
    EXPECT_EQ(m.screen_text, c.text) << c.name;
    bool wrote = false;
    for (const auto &w : fake_cpu::msr_writes())
        if (w.first == c.msr && w.second == c.msr_write_value) wrote = true;
    if (c.msr) {
        EXPECT_TRUE(wrote) << c.name;
    } else {
        EXPECT_TRUE(fake_cpu::msr_writes().empty()) << c.name;
    }
}

const char *const NEED = "This kernel requires the following features not present on the CPU:\r\n";

INSTANTIATE_TEST_SUITE_P(
    cases, setup_cpu,
    ::testing::Values(
        cpu_case{"long mode", true, true, true, AMD, 0x663, LONG_MODE_EDX0, 1u << 29, "", 0, 0, 0},
        cpu_case{"i386 without CPUID or x87", false, false, false, INTEL, 0, 0, 0,
                 "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n", -1, 0,
                 0},
        cpu_case{"i486", false, true, true, INTEL, 0, 0, 0,
                 "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n", -1, 0,
                 0},
        cpu_case{"family 6 without lm", true, true, true, INTEL, 0x6f6, LONG_MODE_EDX0, 0,
                 "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n", -1, 0,
                 0},
        cpu_case{"family 15 counts as 6", true, true, true, INTEL, 0xf43, LONG_MODE_EDX0, 0,
                 "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n", -1, 0,
                 0},
        cpu_case{"cmov and fxsr missing", true, true, true, INTEL, 0x6f6,
                 LONG_MODE_EDX0 & ~((1u << 15) | (1u << 24)), 1u << 29,
                 "This kernel requires the following features not present on the CPU:\r\n"
                 "cmov fxsr \r\n",
                 -1, 0, 0},
        // Every required bit has a name, so none prints as word:bit.
        cpu_case{"x87 missing", true, true, true, INTEL, 0x6f6,
                 LONG_MODE_EDX0 & ~((1u << 13) | 1u), 1u << 29,
                 "This kernel requires the following features not present on the CPU:\r\n"
                 "fpu \r\n",
                 -1, 0, 0},
        cpu_case{"Centaur model 6 with cx8 hidden", true, true, true, CENTAUR, 0x6a6,
                 LONG_MODE_EDX0 & ~(1u << 8), 1u << 29, "", 0, 0x82, 0x1107},
        cpu_case{"Centaur model 5 is not fixed", true, true, true, CENTAUR, 0x656,
                 LONG_MODE_EDX0 & ~(1u << 8), 1u << 29,
                 "This kernel requires the following features not present on the CPU:\r\n"
                 "cx8 \r\n",
                 -1, 0, 0},
        cpu_case{"Transmeta", true, true, true, TRANSMETA, 0x543, LONG_MODE_EDX0 & ~(1u << 15),
                 1u << 29,
                 "This kernel requires the following features not present on the CPU:\r\n"
                 "cmov \r\n",
                 -1, 0x12345678ffffffff, 0x80860004}));

TEST_F(setup_cpu, name_walk_stays_in_step_past_unnamed_bits) {
    // Between PAE (bit 6) and SSE2 (bit 26) lie named and unnamed bits.
    fake_cpu::set_cpuid(1, {0x663, 0, 0, LONG_MODE_EDX0 & ~((1u << 6) | (1u << 26))});
    EXPECT_EQ(setup_validate_cpu(), -1);
    EXPECT_EQ(m.screen_text, std::string(NEED) + "pae sse2 \r\n");
}

TEST_F(setup_cpu, amd_sse_switch_is_cleared_and_flags_read_again) {
    fake_cpu::set_cpuid(0, {1, AMD[0], AMD[2], AMD[1]});
    fake_cpu::set_cpuid(1, {0x663, 0, 0, LONG_MODE_EDX0 & ~((1u << 25) | (1u << 26))});
    fake_cpu::set_msr(0xc0010015, 0x8001);
    // The fake's CPUID does not change with the MSR: the flags read again
    // still lack both, and they are listed.
    EXPECT_EQ(setup_validate_cpu(), -1);
    ASSERT_FALSE(fake_cpu::msr_writes().empty());
    EXPECT_EQ(fake_cpu::msr_writes()[0], (std::pair<uint32_t, uint64_t>(0xc0010015, 0x0001)));
    EXPECT_EQ(m.screen_text, std::string(NEED) + "sse sse2 \r\n");
}

TEST_F(setup_cpu, level_above_five_asks_e980) {
    setup_check_cpu(nullptr, nullptr, nullptr);
    EXPECT_EQ(setup_cpu_info.level, 64u);
    EXPECT_EQ(setup_cpu_info.family, 6u);
}

} // namespace
