// The PE32+ view computed from the link: the reference layout's figures come
// out of the rules, broken links are refused, and the headers land at their
// file offsets without touching the boot protocol header.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe_view.h"

namespace {

using mkimage::image_link;
using mkimage::pe_link;
using mkimage::pe_view;

// The reference layout: head-relative offsets of one build.
image_link reference_link() {
    image_link l;
    l.entry32 = 0;
    l.entry64 = 0x200;
    l.payload_start = 0x2cc;
    l.init_data_end = 0x6d5200;
    l.uninit_data_end = 0x6f9000;
    l.page_table_area = 0x6fa000;
    l.image_extent = 0x71b000;
    l.info_record_offset = 0x6d229c;
    return l;
}

pe_link reference_pe() {
    pe_link p;
    p.pe_entry = 0x6c4000;
    p.pe32_entry = 0x6c5800;
    p.handover32 = 0x6c5220;
    p.handover64 = 0x6c5420;
    p.data_start = 0x6d4000;
    return p;
}

uint32_t u32(const std::vector<uint8_t> &f, size_t at) {
    uint32_t v;
    std::memcpy(&v, &f[at], 4);
    return v;
}

uint16_t u16(const std::vector<uint8_t> &f, size_t at) {
    uint16_t v;
    std::memcpy(&v, &f[at], 2);
    return v;
}

TEST(PeView, ReferenceLayoutGivesItsFigures) {
    pe_view v = mkimage::make_pe_view(reference_pe(), reference_link());
    EXPECT_EQ(v.size_of_code, 0x6d4000u);
    EXPECT_EQ(v.size_of_initialized_data, 0x47000u);
    EXPECT_EQ(v.size_of_image, 0x720000u);
    EXPECT_EQ(v.entry_point, 0x5000u + 0x6c4000);
    EXPECT_EQ(v.compat_entry, 0x5000u + 0x6c5800);

    struct expected {
        const char *name;
        uint32_t virtual_size, address, raw_size, characteristics;
    } want[] = {
        {".setup", 0x3000, 0x1000, 0x3000, 0x42000040},
        {".compat", 0x1000, 0x4000, 0x1000, 0x42000040},
        {".text", 0x6d4000, 0x5000, 0x6d4000, 0x60000020},
        {".data", 0x47000, 0x6d9000, 0x1200, 0xc0000040},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(want[i].name);
        const mkimage::pe_section &s = v.sections[i];
        EXPECT_EQ(std::string(s.name, strnlen(s.name, 8)), want[i].name);
        EXPECT_EQ(s.virtual_size, want[i].virtual_size);
        EXPECT_EQ(s.virtual_address, want[i].address);
        EXPECT_EQ(s.raw_size, want[i].raw_size);
        EXPECT_EQ(s.raw_pointer, want[i].address);
        EXPECT_EQ(s.characteristics, want[i].characteristics);
    }
}

struct broken_case {
    const char *name;
    std::function<void(pe_link &, image_link &)> change;
    const char *message;
};

class PeViewRefuses : public testing::TestWithParam<broken_case> {};

TEST_P(PeViewRefuses, WithTheRuleBroken) {
    pe_link p = reference_pe();
    image_link l = reference_link();
    GetParam().change(p, l);
    try {
        mkimage::make_pe_view(p, l);
        FAIL() << "accepted";
    } catch (const mkimage::error &e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeViewRefuses,
    testing::Values(
        broken_case{"handover_not_0x200_apart",
                    [](pe_link &p, image_link &) { p.handover64 = p.handover32 + 0x1f0; },
                    "not 0x200 past efi32_handover_start"},
        broken_case{"data_not_on_a_page", [](pe_link &p, image_link &) { p.data_start += 0x800; },
                    "does not start a page"},
        broken_case{"data_beyond_the_file",
                    [](pe_link &p, image_link &l) { p.data_start = l.init_data_end + 0xe00; },
                    "does not lie between the payload and INIT_DATA_END"},
        broken_case{"entry_in_data",
                    [](pe_link &p, image_link &) { p.pe_entry = p.data_start + 0x10; },
                    "efi_pe_start at head + 0x6d4010 lies outside .text"},
        broken_case{"compat_entry_in_data",
                    [](pe_link &p, image_link &) { p.pe32_entry = p.data_start; },
                    "efi32_pe_start"},
        broken_case{"extent_not_a_page", [](pe_link &, image_link &l) { l.image_extent += 0x200; },
                    "does not end a page"},
        broken_case{"init_data_not_file_aligned",
                    [](pe_link &, image_link &l) { l.init_data_end -= 0x100; },
                    "not a multiple of the file alignment"}),
    [](const testing::TestParamInfo<broken_case> &info) { return std::string(info.param.name); });

class PeHeaders : public testing::Test {
  protected:
    void SetUp() override {
        view = mkimage::make_pe_view(reference_pe(), reference_link());
        file.assign(0x5000 + reference_link().init_data_end, 0);
        // What assemble_image_file leaves: the boot protocol header at 0x1f1.
        for (size_t i = 0x1f1; i < 0x26c; ++i)
            file[i] = uint8_t(i);
    }
    pe_view view;
    std::vector<uint8_t> file;
};

TEST_F(PeHeaders, LandAtTheirOffsets) {
    mkimage::write_pe_view(file, view);
    EXPECT_EQ(file[0], 'M');
    EXPECT_EQ(file[1], 'Z');
    for (size_t i = 2; i < 0x3c; ++i)
        ASSERT_EQ(file[i], 0) << i;
    EXPECT_EQ(u32(file, 0x3c), 0x40u);
    EXPECT_EQ(u32(file, 0x40), 0x4550u); // "PE\0\0"
    EXPECT_EQ(u16(file, 0x44), 0x8664);
    EXPECT_EQ(u16(file, 0x46), 4);
    EXPECT_EQ(u32(file, 0x50), 1u);
    EXPECT_EQ(u16(file, 0x54), 0xa0);
    EXPECT_EQ(u16(file, 0x56), 0x206);
    EXPECT_EQ(u16(file, 0x58), 0x20b);
    EXPECT_EQ(u32(file, 0x5c), 0x6d4000u);
    EXPECT_EQ(u32(file, 0x60), 0x47000u);
    EXPECT_EQ(u32(file, 0x68), 0x5000u + 0x6c4000);
    EXPECT_EQ(u32(file, 0x6c), 0x5000u);
    EXPECT_EQ(u32(file, 0x90), 0x720000u);
    EXPECT_EQ(u32(file, 0x94), 0x1000u);
    EXPECT_EQ(u16(file, 0x9c), 10);
    EXPECT_EQ(u16(file, 0x9e), 0x100);
    EXPECT_EQ(u32(file, 0xc4), 6u);
    for (size_t i = 0xc8; i < 0xf8; ++i)
        ASSERT_EQ(file[i], 0) << "data directory byte " << i;
    EXPECT_EQ(std::memcmp(&file[0xf8 + 2 * 40], ".text\0\0\0", 8), 0);
    EXPECT_EQ(u32(file, 0xf8 + 3 * 40 + 16), 0x1200u);
    for (size_t i = 0x198; i < 0x1f1; ++i)
        ASSERT_EQ(file[i], 0xff) << i;
    for (size_t i = 0x1f1; i < 0x26c; ++i)
        ASSERT_EQ(file[i], uint8_t(i)) << "boot protocol header byte " << i;

    const uint8_t compat[] = {1, 8, 0x4c, 0x01};
    EXPECT_EQ(std::memcmp(&file[0x4000], compat, 4), 0);
    EXPECT_EQ(u32(file, 0x4004), 0x5000u + 0x6c5800);
    EXPECT_EQ(file[0x4008], 0);
}

TEST_F(PeHeaders, RefuseAFileThatDoesNotEndWithTheData) {
    file.resize(file.size() + 0x200);
    EXPECT_THROW(mkimage::write_pe_view(file, view), mkimage::error);
}

TEST_F(PeHeaders, RefuseToOverwriteSetupBytesAtTheCompatRecord) {
    file[0x4003] = 0x90;
    EXPECT_THROW(mkimage::write_pe_view(file, view), mkimage::error);
}

} // namespace
