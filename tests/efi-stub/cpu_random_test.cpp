#include <gtest/gtest.h>

#include <vector>

#include "boot_block.h"
#include "console.h"
#include "cpu_features.h"
#include "fake_cpu.h"
#include "stub_env.h"

namespace {

constexpr uint32_t CPUID_1_ECX_RDRAND = 1u << 30;
constexpr uint32_t CPUID_1_EDX_TSC = 1u << 4;
constexpr uint64_t CR0_EM = 1u << 2, CR0_TS = 1u << 3;

struct CpuFeatures : ::testing::Test {
    void SetUp() override { stub_env::reset(); }
    uint32_t word(int i) { return cpu_features.feature_words[i]; }
};

TEST_F(CpuFeatures, WithoutCpuidOnlyTheX87ProbeCounts) {
    fake_cpu::set_cpuid_present(false);
    fake_cpu::set_cpuid(0, {1, 0, 0, 0});
    fake_cpu::set_cpuid(1, {0, 0, 0xffffffff, 0xffffffff});
    EXPECT_TRUE(cpu_feature_present(FEATURE_FPU));
    for (int i = 0; i < int(CPU_FEATURE_WORDS); i++)
        EXPECT_EQ(word(i), i == 0 ? 1u : 0u) << i;

    // No x87 unit: the pre-set all-ones words stay.
    stub_env::reset();
    fake_cpu::set_cpuid_present(false);
    fake_cpu::remove_x87();
    EXPECT_FALSE(cpu_feature_present(FEATURE_FPU));
}

// The CPUID test flips the ID flag and puts the flags back as they were,
// whether or not the flag moved.
TEST_F(CpuFeatures, CpuidPresenceLeavesTheFlagsAsTheyWere) {
    for (bool present : {true, false}) {
        for (uint64_t flags : {uint64_t(0x2), uint64_t(0x2 | FLAGS_ID | 0x400)}) {
            stub_env::reset();
            fake_cpu::set_cpuid_present(present);
            fake_cpu::set_flags(flags);
            fake_cpu::set_cpuid(0, {1, 0, 0, 0});
            fake_cpu::set_cpuid(1, {0, 0, 0, CPUID_1_EDX_TSC});
            EXPECT_EQ(cpu_feature_present(FEATURE_TSC), present) << present << " " << flags;
            EXPECT_EQ(fake_cpu::flags(), flags) << present;
            ASSERT_EQ(fake_cpu::flag_writes().size(), 2u);
            EXPECT_EQ(fake_cpu::flag_writes()[0], flags ^ FLAGS_ID);
        }
    }
}

TEST_F(CpuFeatures, X87UnitIsTakenFromItsStatusAndControlWords) {
    struct {
        uint16_t status, control;
        bool fpu;
    } cases[] = {
        {0, 0x037f, true},                           // the words after FNINIT
        {0, 0x003f, true},                           // only the masked bits count
        {0, 0x0f3f, true},       {0, 0x103f, false}, // bit 12 must be clear
        {0, 0x003e, false},                          // an exception unmasked
        {0x0001, 0x037f, false}, {0xffff, 0xffff, false},
    };
    for (auto &c : cases) {
        stub_env::reset();
        fake_cpu::set_cpuid_present(false);
        fake_cpu::set_x87(c.status, c.control);
        EXPECT_EQ(cpu_feature_present(FEATURE_FPU), c.fpu)
            << std::hex << c.status << " " << c.control;
    }
}

TEST_F(CpuFeatures, LeavesAreReadOnlyWithinTheReportedMaxima) {
    struct {
        uint32_t max_basic, max_ext;
        uint32_t word0, word4, word16, word1, word6;
        bool coherent;
    } cases[] = {
        // A highest basic leaf of 0: words 0 and 4 from the probe alone.
        {0, 0, 1, 0, 0, 0, 0, false},
        {6, 0, 0x10, 0x40000000, 0, 0, 0, false},
        {7, 0, 0x10, 0x40000000, 0x777, 0, 0, false},
        // Out of range for leaf 1, yet leaf 7 is tested on its own.
        {0x10000, 0, 1, 0, 0x777, 0, 0, false},
        {1, 0x80000008, 0x10, 0x40000000, 0, 0x20100800, 0x21, false},
        {1, 0x8000001f, 0x10, 0x40000000, 0, 0x20100800, 0x21, true},
        {1, 0x80010000, 0x10, 0x40000000, 0, 0, 0, true},
    };
    for (auto &c : cases) {
        stub_env::reset();
        fake_cpu::set_cpuid(0, {c.max_basic, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, 0x40000000, 0x10});
        fake_cpu::set_cpuid(7, 0, {0, 0, 0x777, 0});
        fake_cpu::set_cpuid(0x80000000, {c.max_ext, 0, 0, 0});
        fake_cpu::set_cpuid(0x80000001, {0, 0, 0x21, 0x20100800});
        fake_cpu::set_cpuid(0x8000001f, {0, 0x80000000, 0, 0});
        read_cpu_features();
        EXPECT_EQ(word(0), c.word0) << std::hex << c.max_basic;
        EXPECT_EQ(word(4), c.word4) << std::hex << c.max_basic;
        EXPECT_EQ(word(16), c.word16) << std::hex << c.max_basic;
        EXPECT_EQ(word(1), c.word1) << std::hex << c.max_ext;
        EXPECT_EQ(word(6), c.word6) << std::hex << c.max_ext;
        EXPECT_EQ(cpu_feature_present(FEATURE_COHERENT_ENCRYPTION), c.coherent)
            << std::hex << c.max_ext;
        EXPECT_EQ(word(8), c.coherent ? 1u << 5 : 0u);
    }
}

TEST_F(CpuFeatures, BitNumbersMapToWords) {
    fake_cpu::set_cpuid(0, {1, 0, 0, 0});
    fake_cpu::set_cpuid(1, {0, 0, CPUID_1_ECX_RDRAND, CPUID_1_EDX_TSC});
    EXPECT_TRUE(cpu_feature_present(FEATURE_RDRAND));
    EXPECT_TRUE(cpu_feature_present(FEATURE_TSC));
    EXPECT_FALSE(cpu_feature_present(FEATURE_RDRAND + 1));
    EXPECT_FALSE(cpu_feature_present(100)); // word 3 is never filled
    EXPECT_FALSE(cpu_feature_present(32 * CPU_FEATURE_WORDS + 3));
}

TEST_F(CpuFeatures, ReadOnce) {
    fake_cpu::set_cpuid(0, {1, 0, 0, 0});
    fake_cpu::set_cpuid(1, {0, 0, 0, CPUID_1_EDX_TSC});
    EXPECT_TRUE(cpu_feature_present(FEATURE_TSC));
    fake_cpu::set_cpuid(1, {0, 0, 0, 0});
    EXPECT_TRUE(cpu_feature_present(FEATURE_TSC));
    EXPECT_EQ(cpu_features_loaded, 1);
}

TEST_F(CpuFeatures, TaskSwitchedAndEmulationBitsAreCleared) {
    for (bool x87 : {true, false}) {
        stub_env::reset();
        if (!x87) fake_cpu::remove_x87();
        fake_cpu::set_cr(0, 0x80000011 | CR0_TS | CR0_EM);
        read_cpu_features();
        EXPECT_EQ(fake_cpu::cr(0), 0x80000011u) << x87;
    }
}

struct BootRandom : ::testing::Test {
    boot_block block{};
    void SetUp() override {
        stub_env::reset();
        boot_block_ptr = &block;
        port_io_table_init();
    }
    void features(bool rdrand, bool tsc) {
        cpu_features = {};
        cpu_features_loaded = 0;
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, rdrand ? CPUID_1_ECX_RDRAND : 0, tsc ? CPUID_1_EDX_TSC : 0});
    }
    // The hash of the block and version text, mixed with t alone.
    uint64_t with_counter(uint64_t t) {
        features(false, true);
        fake_cpu::set_tsc(t, 0);
        return boot_random_long("test");
    }
};

// h XOR v XOR t mixes the same as h XOR (v XOR t): the sources combine by XOR.
TEST_F(BootRandom, RdrandAndCounterAreBothMixedIn) {
    const uint64_t v = 0x0123456789abcdefull, t = 0x1111222233334444ull;
    features(true, true);
    fake_cpu::queue_rdrand(std::nullopt);
    fake_cpu::queue_rdrand(v);
    fake_cpu::set_tsc(t, 0);
    uint64_t got = boot_random_long("EFI");
    EXPECT_EQ(got, with_counter(t ^ v));
    EXPECT_NE(got, with_counter(t));
    EXPECT_TRUE(fake_cpu::port_log().empty());
}

TEST_F(BootRandom, TenFailedRdrandTriesMixNothing) {
    const uint64_t t = 0x5555666677778888ull;
    features(true, true);
    for (int i = 0; i < 10; i++)
        fake_cpu::queue_rdrand(std::nullopt);
    fake_cpu::queue_rdrand(0xdeadbeef); // an eleventh try would find this
    fake_cpu::set_tsc(t, 0);
    EXPECT_EQ(boot_random_long("EFI"), with_counter(t));
    EXPECT_TRUE(fake_cpu::port_log().empty());
}

TEST_F(BootRandom, RdrandAloneSkipsTheTimer) {
    features(true, false);
    fake_cpu::queue_rdrand(0x42);
    uint64_t got = boot_random_long("Physical");
    EXPECT_EQ(got, with_counter(0x42));
    EXPECT_TRUE(fake_cpu::port_log().empty());
}

TEST_F(BootRandom, TimerIsReadUntilItsCountIsLoaded) {
    features(false, false);
    int rounds = 0, byte = 0;
    fake_cpu::on_port_write(0x43, 0x43, [&](uint16_t, uint32_t, int) {
        rounds++;
        byte = 0;
    });
    fake_cpu::on_port_read(0x40, 0x40, [&](uint16_t, int) -> uint32_t {
        switch (byte++) {
        case 0: return rounds < 3 ? 0x40 : 0x00; // null count for two rounds
        case 1: return 0x34;
        default: return 0x12;
        }
    });
    uint64_t got = boot_random_long("Virtual");
    EXPECT_EQ(rounds, 3);
    std::vector<fake_cpu::port_access> want;
    for (int i = 0; i < 3; i++) {
        want.push_back({true, 8, 0x43, 0xc2});
        for (int j = 0; j < 3; j++)
            want.push_back({false, 8, 0x40,
                            j == 0   ? (i < 2 ? 0x40u : 0u)
                            : j == 1 ? 0x34u
                                     : 0x12u});
    }
    EXPECT_EQ(fake_cpu::port_log(), want);
    fake_cpu::clear_port_log();
    EXPECT_EQ(got, with_counter(0x1234));
}

// A timer that never reports a loaded count must not hang the boot.
TEST_F(BootRandom, TimerLoopIsBounded) {
    features(false, false);
    boot_random_long("EFI"); // unclaimed ports read all ones: status 0xff
    size_t writes = 0;
    for (auto &a : fake_cpu::port_log())
        writes += a.write;
    EXPECT_GT(writes, 1u);
    EXPECT_LE(writes, 1000u);
}

TEST_F(BootRandom, EveryByteOfTheBlockCounts) {
    uint64_t before = with_counter(7);
    block.header.cmdline_address_low = 0x20000;
    EXPECT_NE(with_counter(7), before);
    block.header.cmdline_address_low = 0;
    EXPECT_EQ(with_counter(7), before);
    reinterpret_cast<uint8_t *>(&block)[4095] = 1;
    EXPECT_NE(with_counter(7), before);
}

} // namespace
