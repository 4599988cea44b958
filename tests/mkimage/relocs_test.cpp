// Which relocation of a kernel ELF lands in which list, and which ones the
// image builder refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "relocs.h"

namespace {

using namespace mkimage;

constexpr uint64_t TEXT = 0xffffffff81000000;
constexpr uint64_t DATA = 0xffffffff81200000;
constexpr uint64_t WINDOW = 0x200100;

// Sections (1-based): .text and .data move with the kernel, .debug_info is
// not loaded. Symbols (1-based): one in each moving section, an absolute one
// and an undefined (weak) one.
enum : uint32_t { S_TEXT = 1, S_DATA = 2, S_DEBUG = 3 };
enum : uint32_t { Y_TEXT = 1, Y_DATA = 2, Y_ABS = 3, Y_UNDEF = 4 };

// Besides the given relocations, the kernel carries one of its text that
// lands in no list, as a linked kernel has, unless bare.
test_elf::builder kernel_with(const std::vector<test_elf::relocation> &relocations,
                              bool bare = false) {
    test_elf::builder b;
    b.sections = {
        {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TEXT, 0x100},
        {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, DATA, 0x100},
        {".debug_info", SHT_PROGBITS, 0, 0, 0x100},
    };
    b.symbols = {
        {"text_symbol", TEXT + 0x10, S_TEXT},
        {"data_symbol", DATA + 0x20, S_DATA},
        {"abs_symbol", 0x5a000, SHN_ABS},
        {"undefined_weak", 0, SHN_UNDEF},
    };
    b.relocations = relocations;
    if (!bare) b.relocations.push_back({S_TEXT, TEXT + 0x80, R_X86_64_PC32, Y_TEXT});
    return b;
}

relocation_lists extract(const test_elf::builder &b) {
    elf_file kernel(b.build(), "kernel");
    return extract_relocation_lists(kernel, WINDOW);
}

enum class lands { nowhere, list64, list32, inverse, refused };

struct reloc_case {
    const char *name;
    test_elf::relocation relocation;
    lands expect;
    const char *message; // part of the error when refused
};

const reloc_case cases[] = {
    {"abs64_to_moving_text", {S_DATA, DATA + 0x08, R_X86_64_64, Y_TEXT}, lands::list64, ""},
    {"abs64_to_moving_data", {S_TEXT, TEXT + 0x40, R_X86_64_64, Y_DATA}, lands::list64, ""},
    {"abs64_to_absolute", {S_DATA, DATA + 0x08, R_X86_64_64, Y_ABS}, lands::nowhere, ""},
    {"abs32_to_moving", {S_TEXT, TEXT + 0x03, R_X86_64_32, Y_DATA}, lands::list32, ""},
    {"abs32s_to_moving", {S_TEXT, TEXT + 0x13, R_X86_64_32S, Y_TEXT}, lands::list32, ""},
    {"abs32_to_absolute", {S_TEXT, TEXT + 0x03, R_X86_64_32, Y_ABS}, lands::nowhere, ""},
    {"abs32s_to_absolute", {S_TEXT, TEXT + 0x03, R_X86_64_32S, Y_ABS}, lands::nowhere, ""},
    {"pc32_between_moving", {S_TEXT, TEXT + 0x07, R_X86_64_PC32, Y_DATA}, lands::nowhere, ""},
    {"plt32_between_moving", {S_TEXT, TEXT + 0x07, R_X86_64_PLT32, Y_TEXT}, lands::nowhere, ""},
    {"pc32_to_absolute", {S_DATA, DATA + 0x10, R_X86_64_PC32, Y_ABS}, lands::inverse, ""},
    {"plt32_to_absolute", {S_TEXT, TEXT + 0x21, R_X86_64_PLT32, Y_ABS}, lands::inverse, ""},
    // A weak undefined symbol is 0: as fixed as an absolute one.
    {"pc32_to_undefined_weak", {S_TEXT, TEXT + 0x21, R_X86_64_PC32, Y_UNDEF}, lands::inverse, ""},
    {"none", {S_TEXT, TEXT + 0x21, R_X86_64_NONE, 0}, lands::nowhere, ""},
    {"unloaded_section_ignored", {S_DEBUG, 0x10, 9, Y_TEXT}, lands::nowhere, ""},
    {"gotpcrel_refused",
     {S_TEXT, TEXT + 0x34, 9, Y_DATA},
     lands::refused,
     "unsupported relocation type R_X86_64_GOTPCREL (9) in section .text, offset 0x34"},
    {"pc64_refused",
     {S_DATA, DATA + 0x48, 24, Y_ABS},
     lands::refused,
     "unsupported relocation type R_X86_64_PC64 (24) in section .data, offset 0x48"},
    {"tpoff32_refused",
     {S_TEXT, TEXT + 0x5, 23, Y_TEXT},
     lands::refused,
     "unsupported relocation type R_X86_64_TPOFF32 (23) in section .text, offset 0x5"},
    {"unnamed_type_refused",
     {S_TEXT, TEXT + 0x5, 39, Y_TEXT},
     lands::refused,
     "unsupported relocation type 39 in section .text"},
    {"field_beyond_window",
     {S_DATA, TEXT + WINDOW + 1, R_X86_64_64, Y_TEXT},
     lands::refused,
     "relocated field outside of the kernel image"},
    {"missing_symbol",
     {S_TEXT, TEXT + 0x8, R_X86_64_64, 99},
     lands::refused,
     "names a missing symbol"},
};

class RelocationRule : public testing::TestWithParam<reloc_case> {};

TEST_P(RelocationRule, SortsOrRefuses) {
    const reloc_case &c = GetParam();
    test_elf::builder b = kernel_with({c.relocation});
    if (c.expect == lands::refused) {
        try {
            extract(b);
            FAIL() << "accepted";
        } catch (const error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        return;
    }
    relocation_lists lists = extract(b);
    std::vector<uint32_t> item{uint32_t(c.relocation.offset)};
    std::vector<uint32_t> none;
    EXPECT_EQ(lists.list64, c.expect == lands::list64 ? item : none);
    EXPECT_EQ(lists.list32, c.expect == lands::list32 ? item : none);
    EXPECT_EQ(lists.list_inverse32, c.expect == lands::inverse ? item : none);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelocationRule, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<reloc_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(RelocationLists, FieldAtTheWindowEdgeIsAccepted) {
    // The boot image accepts a place equal to output + window.
    relocation_lists lists = extract(kernel_with({{S_DATA, TEXT + WINDOW, R_X86_64_32, Y_DATA}}));
    EXPECT_EQ(lists.list32, std::vector<uint32_t>{uint32_t(TEXT + WINDOW)});
}

TEST(RelocationLists, ManyRelocationsAreSortedPerList) {
    relocation_lists lists = extract(kernel_with({
        {S_DATA, DATA + 0x18, R_X86_64_64, Y_TEXT},
        {S_TEXT, TEXT + 0x30, R_X86_64_32S, Y_DATA},
        {S_DATA, DATA + 0x08, R_X86_64_64, Y_DATA},
        {S_TEXT, TEXT + 0x10, R_X86_64_32, Y_TEXT},
        {S_TEXT, TEXT + 0x50, R_X86_64_PC32, Y_ABS},
        {S_TEXT, TEXT + 0x20, R_X86_64_PLT32, Y_ABS},
        {S_TEXT, TEXT + 0x60, R_X86_64_PC32, Y_DATA},
    }));
    EXPECT_EQ(lists.list64, (std::vector<uint32_t>{uint32_t(DATA + 0x08), uint32_t(DATA + 0x18)}));
    EXPECT_EQ(lists.list32, (std::vector<uint32_t>{uint32_t(TEXT + 0x10), uint32_t(TEXT + 0x30)}));
    EXPECT_EQ(lists.list_inverse32,
              (std::vector<uint32_t>{uint32_t(TEXT + 0x20), uint32_t(TEXT + 0x50)}));
}

TEST(RelocationLists, RelocationsOfAnUnloadedSectionDoNotCount) {
    relocation_lists lists = extract(
        kernel_with({{S_DEBUG, 0x10, R_X86_64_64, Y_TEXT}, {S_DEBUG, 0x18, R_X86_64_32, Y_DATA}}));
    EXPECT_TRUE(lists.list64.empty());
    EXPECT_TRUE(lists.list32.empty());
}

// Read back as the boot image reads them: from the last u32 down, the 32-bit
// list, then the inverse list, then the 64-bit list, each ended by a zero.
TEST(RelocationLists, EncodingReadsBackFromTheEnd) {
    relocation_lists lists;
    lists.list64 = {0x81200008, 0x81200010};
    lists.list_inverse32 = {0x81000021};
    lists.list32 = {0x81000003, 0x81000013, 0x81000023};
    std::vector<uint8_t> bytes = encode_relocation_lists(lists);
    ASSERT_EQ(bytes.size(), 4u * (3 + 2 + 1 + 3));
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());

    std::vector<std::vector<uint32_t>> read(3);
    size_t at = words.size();
    for (std::vector<uint32_t> &list : read) {
        while (at > 0 && words[--at] != 0)
            list.push_back(words[at]);
    }
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(read[0], (std::vector<uint32_t>{0x81000023, 0x81000013, 0x81000003}));
    EXPECT_EQ(read[1], (std::vector<uint32_t>{0x81000021}));
    EXPECT_EQ(read[2], (std::vector<uint32_t>{0x81200010, 0x81200008}));
}

TEST(RelocationLists, EmptyListsAreThreeZeros) {
    std::vector<uint8_t> bytes = encode_relocation_lists({});
    EXPECT_EQ(bytes, std::vector<uint8_t>(12, 0));
}

// Without relocation sections for loaded sections the kernel could not be
// moved: relocations of unloaded sections alone do not count.
TEST(RelocationLists, KernelWithoutLoadedRelocationsIsRefused) {
    for (const auto &relocations :
         {std::vector<test_elf::relocation>{},
          std::vector<test_elf::relocation>{{S_DEBUG, 0x10, R_X86_64_64, Y_TEXT}}}) {
        try {
            extract(kernel_with(relocations, true));
            FAIL() << "accepted with " << relocations.size() << " relocations";
        } catch (const error &e) {
            EXPECT_NE(std::string(e.what()).find("kernel: no relocation sections for its loaded "
                                                 "sections: link it with --emit-relocs"),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(RelocationLists, RelRelocationsAreRefused) {
    test_elf::builder b = kernel_with({{S_TEXT, TEXT + 3, R_X86_64_32, Y_DATA}});
    std::vector<uint8_t> bytes = b.build();
    // Turn the .rela.text header into SHT_REL.
    elf_file view(bytes, "kernel");
    uint64_t shoff;
    std::memcpy(&shoff, bytes.data() + 0x28, 8);
    for (size_t i = 0; i < view.sections().size(); ++i)
        if (view.sections()[i].type == SHT_RELA) {
            uint32_t rel = SHT_REL;
            std::memcpy(bytes.data() + shoff + i * 64 + 4, &rel, 4);
        }
    try {
        extract_relocation_lists(elf_file(bytes, "kernel"), WINDOW);
        FAIL() << "accepted";
    } catch (const error &e) {
        EXPECT_NE(std::string(e.what()).find("REL relocations are not supported"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
