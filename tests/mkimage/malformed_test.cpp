// Kernel files damaged at random: the reader, the layout check and the
// relocation extraction either accept them or refuse them with an error,
// never read outside the file (the sanitizers watch).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "elf_builder.h"
#include "layout.h"
#include "relocs.h"

namespace {

using namespace mkimage;

constexpr uint64_t TEXT = 0xffffffff81000000;

std::vector<uint8_t> sample_kernel() {
    test_elf::builder b;
    b.segments = {{PT_LOAD, 5, 0x1000, TEXT, 0x1000000, 0x200, 0x1000, 0x200000}};
    b.sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TEXT, 0x100},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, TEXT + 0x100, 0x100},
    };
    b.symbols = {{"a", TEXT + 0x10, 1}, {"b", TEXT + 0x120, 2}, {"c", 0x5a000, SHN_ABS}};
    b.relocations = {
        {1, TEXT + 0x3, R_X86_64_32S, 2},  {1, TEXT + 0x8, R_X86_64_PC32, 3},
        {2, TEXT + 0x100, R_X86_64_64, 1}, {2, TEXT + 0x108, R_X86_64_PLT32, 3},
        {2, TEXT + 0x110, R_X86_64_32, 1},
    };
    b.min_size = 0x1200;
    return b.build();
}

// Runs everything the tool does with a kernel file; false when refused.
bool process(const std::vector<uint8_t> &bytes) {
    try {
        elf_file kernel(bytes, "kernel");
        kernel_layout layout = check_kernel(kernel);
        encode_relocation_lists(extract_relocation_lists(kernel, layout.relocation_window));
        return true;
    } catch (const error &) {
        return false;
    }
}

TEST(MalformedKernel, SampleIsAccepted) {
    EXPECT_TRUE(process(sample_kernel()));
}

// Damage where the structure is: the ELF and program headers, the symbols,
// names and relocations after them, and the section headers at the end.
TEST(MalformedKernel, RandomDamageIsAcceptedOrRefused) {
    const std::vector<uint8_t> sample = sample_kernel();
    const size_t head = 0x600, tail = 0x1200;
    ASSERT_GT(sample.size(), tail);
    std::mt19937_64 random(20261231);
    int refused = 0;
    const int rounds = 20000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> bytes = sample;
        int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            size_t at = random() % 2 ? random() % head : tail + random() % (bytes.size() - tail);
            switch (random() % 3) {
            case 0: bytes[at] = uint8_t(random()); break;
            case 1: bytes[at] ^= uint8_t(1u << (random() % 8)); break;
            default: bytes[at] = random() % 2 ? 0xff : 0; break;
            }
        }
        if (random() % 16 == 0) bytes.resize(random() % bytes.size());
        refused += !process(bytes);
    }
    // Both outcomes occur; most damage is caught.
    EXPECT_GT(refused, rounds / 4);
    EXPECT_LT(refused, rounds);
}

} // namespace
