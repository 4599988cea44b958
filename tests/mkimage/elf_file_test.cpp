// The ELF reader refuses files whose tables point outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "elf_builder.h"
#include "elf_file.h"

namespace {

using namespace mkimage;

// The valid file that each case below damages in one place. It has five section headers: null,
// .text, .symtab, .strtab and .shstrtab. They start at 0x1100, so the file is 0x1100 + 5 * 64 =
// 0x1240 bytes long.
std::vector<uint8_t> small_file() {
    test_elf::builder b;
    b.segments = {{PT_LOAD, 5, 0x1000, 0xffffffff81000000, 0x1000000, 0x100, 0x100, 0x200000}};
    b.sections = {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0xffffffff81000000, 0x40}};
    b.symbols = {{"start", 0xffffffff81000000, 1}};
    b.min_size = 0x1100;
    return b.build();
}

// Overwrites bytes in host order without a bounds check, so the offset plus the value's size must
// lie inside the vector. memcpy allows offsets that aren't aligned for T.
template <typename T> void put(std::vector<uint8_t> &b, uint64_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <typename T> T get(const std::vector<uint8_t> &b, uint64_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Offset of section header i.
uint64_t section_header(const std::vector<uint8_t> &b, uint64_t i) {
    // 0x28 is where the ELF header keeps the section header table's offset, and each entry is 64
    // bytes.
    return get<uint64_t>(b, 0x28) + i * 64;
}
uint64_t names_header(const std::vector<uint8_t> &b) {
    // 0x3e holds the index of the section name table's header. A case that overwrites this field
    // can't use this helper afterwards.
    return section_header(b, get<uint16_t>(b, 0x3e));
}

struct reader_case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> change;
    // Only has to occur somewhere in the error text, so a case may give just the part that
    // matters.
    const char *message;
};

// Each change hits one field. For example, 0x4000 section headers of 64 bytes need 1 MiB, far more
// than the file has, and a program header table 8 bytes before the end can't hold its one 56-byte
// entry.
const reader_case reader_cases[] = {
    {"too_short", [](std::vector<uint8_t> &b) { b.resize(40); }, "kernel: not an ELF file"},
    {"bad_magic", [](std::vector<uint8_t> &b) { b[1] = 'e'; }, "kernel: not an ELF file"},
    {"32_bit", [](std::vector<uint8_t> &b) { b[4] = 1; },
     "kernel: not a 64-bit little-endian ELF file"},
    {"big_endian", [](std::vector<uint8_t> &b) { b[5] = 2; },
     "kernel: not a 64-bit little-endian ELF file"},
    {"other_machine", [](std::vector<uint8_t> &b) { put<uint16_t>(b, 0x12, 3); },
     "kernel: not an x86-64 ELF file"},
    {"program_headers_outside",
     [](std::vector<uint8_t> &b) { put<uint64_t>(b, 0x20, b.size() - 8); },
     "kernel: program headers lie outside the file"},
    {"section_headers_outside", [](std::vector<uint8_t> &b) { put<uint16_t>(b, 0x3c, 0x4000); },
     "kernel: section headers lie outside the file"},
    {"section_outside",
     [](std::vector<uint8_t> &b) { put<uint64_t>(b, section_header(b, 1) + 0x18, 1ull << 40); },
     "kernel: section 1 lie outside the file"},
    {"name_table_index", [](std::vector<uint8_t> &b) { put<uint16_t>(b, 0x3e, 0x100); },
     "kernel: bad section name table index"},
    // A name table without contents in the file, placed far beyond it.
    {"name_table_outside",
     [](std::vector<uint8_t> &b) {
         // Within a section header, the type is at 4 and the file offset at 0x18. Both are found
         // through the name table index, which stays valid here.
         put<uint32_t>(b, names_header(b) + 4, SHT_NOBITS);
         put<uint64_t>(b, names_header(b) + 0x18, 1ull << 40);
     },
     "lie outside the file"},
    {"name_outside_table",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, section_header(b, 1), 0x10000); },
     "kernel: name outside its string table"},
};

class ReaderRefuses : public testing::TestWithParam<reader_case> {};

TEST_P(ReaderRefuses, WithAClearMessage) {
    std::vector<uint8_t> bytes = small_file();
    GetParam().change(bytes);
    try {
        elf_file f(bytes, "kernel");
        // FAIL records the failure and returns. It throws nothing, so the handler below can't
        // swallow it.
        FAIL() << "accepted";
    } catch (const error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderRefuses, testing::ValuesIn(reader_cases),
                         [](const testing::TestParamInfo<reader_case> &info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and use only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(Reader, SymbolTableOutsideTheFileIsRefused) {
    std::vector<uint8_t> bytes = small_file();
    elf_file good(bytes, "kernel");
    // The undamaged file is parsed first to learn the symbol table's index. Then only the size at
    // 0x20 in its header is changed, leaving its offset valid.
    for (size_t i = 0; i < good.sections().size(); ++i)
        if (good.sections()[i].type == SHT_SYMTAB)
            put<uint64_t>(bytes, section_header(bytes, i) + 0x20, 1ull << 40);
    try {
        elf_file f(bytes, "kernel");
        // The lookup is inside the try as well, so the test holds whether the table is checked on
        // opening or on first use.
        f.symbol_value("start");
        FAIL() << "accepted";
    } catch (const error &e) {
        EXPECT_NE(std::string(e.what()).find("lie outside the file"), std::string::npos)
            << e.what();
    }
}

TEST(Reader, ReadsWhatTheBuilderWrote) {
    elf_file f(small_file(), "kernel");
    EXPECT_EQ(f.type(), ET_EXEC);
    EXPECT_EQ(f.entry(), 0x1000000u);
    ASSERT_EQ(f.segments().size(), 1u);
    EXPECT_EQ(f.segments()[0].paddr, 0x1000000u);
    EXPECT_EQ(f.symbol_value("start"), 0xffffffff81000000u);
    // A missing symbol gives an empty optional, not an exception.
    EXPECT_FALSE(f.symbol_value("missing").has_value());
}

} // namespace
