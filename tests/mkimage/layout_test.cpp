// The image builder's layout checks: the kernel's loadable segments, the
// linked protected-mode part and the working area.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elf_builder.h"
#include "layout.h"

namespace {

using namespace mkimage;

constexpr uint64_t VIRT = 0xffffffff80000000;

// Text at 16 MiB (file offset 0x1000), data at 18 MiB (file offset 0x200000):
// both move down or stay.
test_elf::builder good_kernel() {
    test_elf::builder b;
    b.segments = {
        {PT_LOAD, 5, 0x1000, 0x1000000 + VIRT, 0x1000000, 0x1800, 0x2000, 0x200000},
        {PT_LOAD, 6, 0x200000, 0x1200000 + VIRT, 0x1200000, 0x100, 0x3000, 0x200000},
    };
    b.min_size = 0x200100;
    return b;
}

std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(KernelCheck, SizesOfAGoodKernel) {
    kernel_layout l = check_kernel(elf_file(good_kernel().build(), "kernel"));
    EXPECT_EQ(l.memory_size, 0x203000u);
    EXPECT_EQ(l.text_size, 0x2000u);
    EXPECT_EQ(l.relocation_window, 0x200100u);
}

TEST(KernelCheck, OtherSegmentTypesAreSkipped) {
    test_elf::builder b = good_kernel();
    // A note segment would move upwards and is unaligned: no matter.
    b.segments.push_back({4, 4, 0x40, 0x2000000, 0x2000000, 0x10, 0x10, 4});
    EXPECT_EQ(check_kernel(elf_file(b.build(), "kernel")).memory_size, 0x203000u);
}

// Segments move in table order. The first here moves to the exact end of
// the second's file contents, which are still unmoved: that touches none
// of them; one byte lower it would.
TEST(KernelCheck, SegmentMayLandRightAfterUnmovedContents) {
    const struct {
        uint64_t first_destination;
        bool accepted;
    } cases[] = {{0x2000, true}, {0x1fff, false}, {0x2001, true}};
    for (const auto &c : cases) {
        test_elf::builder b;
        b.segments = {
            {PT_LOAD, 6, 0x3000, 0x1000000 + c.first_destination + VIRT,
             0x1000000 + c.first_destination, 0x1000, 0x1000, 0x200000},
            {PT_LOAD, 5, 0x1000, 0x1000000 + VIRT, 0x1000000, 0x1000, 0x1000, 0x200000},
        };
        std::string message = error_of([&] { check_kernel(elf_file(b.build(), "kernel")); });
        if (c.accepted)
            EXPECT_EQ(message, "(no error)") << std::hex << c.first_destination;
        else
            EXPECT_NE(message.find("LOAD segment 0 lands on the file contents of LOAD segment 1"),
                      std::string::npos)
                << std::hex << c.first_destination << ": " << message;
    }
}

struct kernel_case {
    const char *name;
    std::function<void(test_elf::builder &)> change;
    const char *message;
};

const kernel_case kernel_cases[] = {
    {"unaligned_segment", [](test_elf::builder &b) { b.segments[0].align = 0x1000; },
     "kernel: LOAD segment 0: alignment 0x1000 isn't a multiple of 2 MiB"},
    {"alignment_not_a_multiple", [](test_elf::builder &b) { b.segments[1].align = 0x300000; },
     "kernel: LOAD segment 1: alignment 0x300000 isn't a multiple of 2 MiB"},
    {"moves_upwards", [](test_elf::builder &b) { b.segments[1].offset = 0x2000; },
     "kernel: LOAD segment 1 would move upwards: physical address - 0x1000000 = 0x200000 lies "
     "above its file offset 0x2000"},
    {"below_link_address",
     [](test_elf::builder &b) {
         b.segments[0].paddr = 0xe00000;
         b.segments[0].vaddr = 0xe00000 + VIRT;
     },
     "physical address 0xe00000 lies below the link address 0x1000000"},
    {"file_size_above_memory_size", [](test_elf::builder &b) { b.segments[0].filesz = 0x2001; },
     "file size 0x2001 exceeds its memory size 0x2000"},
    {"contents_outside_file",
     [](test_elf::builder &b) {
         b.segments[1].offset = 0x10000000;
         b.cover_segments = false;
     },
     "kernel: LOAD segment 1: contents lie outside the file"},
    {"virtual_address_mismatch", [](test_elf::builder &b) { b.segments[1].vaddr += 0x1000; },
     "does not match physical address 0x1200000"},
    {"no_load_segment",
     [](test_elf::builder &b) {
         for (test_elf::segment &s : b.segments)
             s.type = 4;
     },
     "kernel: no LOAD segment"},
    {"lands_on_unmoved_contents",
     [](test_elf::builder &b) {
         // Segment 0 goes to 0x1000..0x201000 before segment 1 (file
         // 0x200000) has been moved.
         b.segments[0].offset = 0x202000;
         b.segments[0].paddr = 0x1001000;
         b.segments[0].vaddr = 0x1001000 + VIRT;
         b.segments[0].filesz = b.segments[0].memsz = 0x200000;
         b.min_size = 0x402000;
     },
     "kernel: LOAD segment 0 lands on the file contents of LOAD segment 1 before that one is "
     "moved"},
    {"entry_outside_kernel", [](test_elf::builder &b) { b.entry = 0x1203000; },
     "kernel: entry point 0x1203000 is not a physical address inside the kernel"},
    {"entry_is_virtual", [](test_elf::builder &b) { b.entry = 0xffffffff81000000; },
     "kernel: entry point 0xffffffff81000000 is not a physical address"},
    {"memory_size_wraps", [](test_elf::builder &b) { b.segments[1].memsz = ~uint64_t(0) - 0x1000; },
     "kernel: LOAD segment 1: ends beyond 4 GiB above the link address"},
    {"beyond_4_gib", [](test_elf::builder &b) { b.segments[1].memsz = 0x100000000 - 0x200000; },
     "kernel: LOAD segment 1: ends beyond 4 GiB above the link address"},
    {"not_executable", [](test_elf::builder &b) { b.type = ET_DYN; },
     "kernel: not an executable ELF file"},
};

class KernelRefused : public testing::TestWithParam<kernel_case> {};

TEST_P(KernelRefused, WithAClearMessage) {
    test_elf::builder b = good_kernel();
    GetParam().change(b);
    std::string message = error_of([&] { check_kernel(elf_file(b.build(), "kernel")); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, KernelRefused, testing::ValuesIn(kernel_cases),
                         [](const testing::TestParamInfo<kernel_case> &info) {
                             return std::string(info.param.name);
                         });

// The margin in-place decoding keeps below the unread payload, the test's
// own copy: a chunk's 64 KiB, a byte per 4 KiB of chunk headers, 4 KiB of
// stream framing.
uint64_t full_decode_margin(uint64_t decompressed_length) {
    return 0x10000 + decompressed_length / 4096 + 0x1000;
}

image_link good_link() {
    image_link l;
    l.entry32 = 0;
    l.entry64 = 0x200;
    l.payload_start = 0x2d0;
    l.info_record_offset = 0x6000;
    l.init_data_end = 0x8000;
    l.uninit_data_end = 0x1d000;
    l.page_table_area = 0x1d000;
    l.image_extent = 0x1d000 + 33 * 0x1000;
    return l;
}
constexpr uint64_t PAYLOAD = 0x5000;

TEST(ImageLinkCheck, GoodLinkPasses) {
    EXPECT_NO_THROW(check_image_link(good_link(), PAYLOAD));
}

struct link_case {
    const char *name;
    std::function<void(image_link &, uint64_t &)> change;
    const char *message;
};

const link_case link_cases[] = {
    {"entry32_moved", [](image_link &l, uint64_t &) { l.entry32 = 0x10; },
     "image link: boot_entry32 lies at head + 0x10, not at head + 0"},
    {"entry64_moved", [](image_link &l, uint64_t &) { l.entry64 = 0x240; },
     "image link: boot_entry64 lies at head + 0x240, not at head + 0x200"},
    {"payload_before_entry64", [](image_link &l, uint64_t &) { l.payload_start = 0x100; },
     "image link: the payload at head + 0x100 does not follow boot_entry64"},
    {"payload_beyond_init_data", [](image_link &, uint64_t &size) { size = 0x7d31; },
     "image link: the payload ends beyond INIT_DATA_END"},
    {"info_record_beyond_init_data",
     [](image_link &l, uint64_t &) { l.info_record_offset = 0x7ff8; },
     "image link: image_info_record lies beyond INIT_DATA_END"},
    {"init_data_end_unaligned", [](image_link &l, uint64_t &) { l.init_data_end = 0x8008; },
     "image link: INIT_DATA_END 0x8008 is not a multiple of 16"},
    {"uninit_data_into_page_tables", [](image_link &l, uint64_t &) { l.uninit_data_end = 0x1d008; },
     "image link: UNINIT_DATA_END 0x1d008 runs into the page-table area at 0x1d000"},
    {"page_table_area_too_small", [](image_link &l, uint64_t &) { l.image_extent -= 0x1000; },
     "image link: the page-table area must be the last 33 pages up to IMAGE_EXTENT"},
    {"page_table_area_unaligned",
     [](image_link &l, uint64_t &) {
         l.page_table_area += 0x10;
         l.uninit_data_end += 0x10;
         l.image_extent += 0x10;
     },
     "image link: the page-table area must be the last 33 pages up to IMAGE_EXTENT"},
};

class ImageLinkRefused : public testing::TestWithParam<link_case> {};

TEST_P(ImageLinkRefused, WithAClearMessage) {
    image_link l = good_link();
    uint64_t payload = PAYLOAD;
    GetParam().change(l, payload);
    std::string message = error_of([&] { check_image_link(l, payload); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageLinkRefused, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

// A setup as the build links it: code from 0x26c, data after the compat
// record, the signature as the last word.
setup_part good_setup() {
    setup_part s;
    s.entry = 0x26c;
    s.init_end = 0x4800;
    s.signature = 0x47fc;
    s.uninit_end = 0x6000;
    s.bytes.assign(0x4800, 0);
    std::fill(s.bytes.begin() + 0x26c, s.bytes.begin() + 0x3000, 0x90);
    std::fill(s.bytes.begin() + 0x400c, s.bytes.begin() + 0x47fc, 0x41);
    const uint8_t signature[4] = {0x55, 0xaa, 0x5a, 0x5a};
    std::copy(signature, signature + 4, s.bytes.begin() + 0x47fc);
    return s;
}

TEST(SetupCheck, GoodSetupPassesAndNeedsItsSectors) {
    EXPECT_NO_THROW(check_setup_part(good_setup()));
    EXPECT_EQ(setup_sectors_needed(good_setup()),
              35u); // 0x4800 bytes = 36 sectors, less the boot sector
}

struct setup_case {
    const char *name;
    std::function<void(setup_part &)> change;
    const char *message;
};

void grow(setup_part &s, uint64_t end) {
    s.bytes.resize(end, 0x41);
    s.signature = end - 4;
    s.init_end = end;
    const uint8_t signature[4] = {0x55, 0xaa, 0x5a, 0x5a};
    std::copy(signature, signature + 4, s.bytes.begin() + long(end - 4));
}

const setup_case setup_cases[] = {
    {"entry_moved", [](setup_part &s) { s.entry = 0x270; },
     "setup: the entry lies at 0x270, not at 0x26c"},
    {"header_room_used", [](setup_part &s) { s.bytes[0x1f1] = 1; },
     "setup: holds data at 0x1f1, in the header's room below 0x26c"},
    {"compat_record_used", [](setup_part &s) { s.bytes[0x4004] = 1; },
     "setup: holds data at 0x4004, on the compat record at 0x4000-0x4008"},
    {"signature_missing", [](setup_part &s) { s.bytes[0x47fc] = 0; },
     "setup: the signature 0x5a5aaa55 is not the last word of the initialised data"},
    {"signature_not_last", [](setup_part &s) { s.signature = 0x47f0; },
     "setup: the signature 0x5a5aaa55 is not the last word"},
    {"binary_shorter_than_the_data", [](setup_part &s) { s.bytes.resize(0x4000); },
     "setup: the binary holds 0x4000 bytes, but the initialised data ends at 0x4800"},
    {"into_the_version_text", [](setup_part &s) { grow(s, 0x4e10); },
     "setup: the initialised data ends at 0x4e10, beyond the version text at 0x4e00"},
    {"more_than_39_sectors", [](setup_part &s) { grow(s, 0x5010); },
     "setup: needs 40 setup sectors (up to 0x5010), more than the 39 before the head at 0x5000"},
    {"footprint_too_large", [](setup_part &s) { s.uninit_end = 0x7004; },
     "setup: the uninitialised data ends at 0x7004, beyond 0x7000"},
};

class SetupRefused : public testing::TestWithParam<setup_case> {};

TEST_P(SetupRefused, WithTheOffsets) {
    setup_part s = good_setup();
    GetParam().change(s);
    std::string message = error_of([&] { check_setup_part(s); });
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupRefused, testing::ValuesIn(setup_cases),
                         [](const testing::TestParamInfo<setup_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(SetupCheck, LaidIntoTheSetupSectorsAroundTheHeader) {
    image_header h{};
    h.setup_sector_count = 39;
    setup_part s = good_setup();
    std::vector<uint8_t> part(0x200, 0xcc);
    std::vector<uint8_t> file = assemble_image_file(h, "v", part, &s);
    EXPECT_EQ(file[0x1f1], 39);   // the header stays
    EXPECT_EQ(file[0x26c], 0x90); // the setup from its entry on
    EXPECT_EQ(file[0x47fc], 0x55);
    EXPECT_EQ(file[0x4e00], 'v');  // the version text
    EXPECT_EQ(file[0x5000], 0xcc); // the head
}

TEST(OutputSize, LargerOfBothRoundedTo2MiB) {
    EXPECT_EQ(output_size(0x3ad8608, 0x3030000), 0x3c00000u);
    EXPECT_EQ(output_size(0x100, 0x200001), 0x400000u);
    EXPECT_EQ(output_size(0x400000, 0x200000), 0x400000u);
}

struct area_case {
    const char *name;
    uint64_t payload_size, decompressed_length, memory_size;
};

// One case for each rule setting the size: the kernel's memory, in-place
// decoding, the output area (decoded data just above 2 MiB); and a payload
// that hardly compresses.
const area_case area_cases[] = {
    {"kernel_memory_rules", 0x6bb0bc, 0x3ad8608, 0x8000000},
    {"decoding_rules", 0x6bb0bc, 0x3ff0000, 0x3030000},
    {"output_area_rules", 0x10000, 0x201000, 0x100000},
    {"incompressible", 0x1001000, 0x1000000, 0x800000},
};

class WorkingArea : public testing::TestWithParam<area_case> {};

working_area_input area_input(const area_case &c) {
    image_link l = good_link();
    l.init_data_end = round_up(l.payload_start + c.payload_size + 0x3000, 0x1000);
    l.info_record_offset = l.init_data_end - 0x100;
    l.uninit_data_end = l.page_table_area = l.init_data_end + 0x15000;
    l.image_extent = l.page_table_area + 33 * 0x1000;
    return {l, c.payload_size, c.decompressed_length, c.memory_size};
}

// The computed size meets every rule, and a page less breaks one.
TEST_P(WorkingArea, ComputedSizeIsTheSmallestThatPasses) {
    working_area_input in = area_input(GetParam());
    uint64_t size = compute_working_size(in);
    EXPECT_EQ(size % 0x1000, 0u);
    EXPECT_GE(size, in.link.image_extent + in.memory_size);
    uint64_t unread_end = size - in.link.image_extent + in.link.payload_start + in.payload_size;
    EXPECT_GE(unread_end, in.decompressed_length + full_decode_margin(in.decompressed_length));
    EXPECT_GE(unread_end, output_size(in.decompressed_length, in.memory_size));
    EXPECT_NO_THROW(check_working_size(in, size));
    EXPECT_THROW(check_working_size(in, size - 0x1000), error);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkingArea, testing::ValuesIn(area_cases),
                         [](const testing::TestParamInfo<area_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(WorkingArea, KernelRunningIntoTheMovedImageIsRefused) {
    working_area_input in = area_input(area_cases[0]);
    uint64_t size = compute_working_size(in);
    std::string message = error_of([&] { check_working_size(in, size - 0x1000); });
    EXPECT_NE(message.find("layout: the kernel's memory (0x8000000 bytes) runs into the moved "
                           "image at 0x7fff000"),
              std::string::npos)
        << message;
}

TEST(WorkingArea, BrokenDecodeMarginIsRefused) {
    working_area_input in = area_input(area_cases[1]);
    uint64_t size = compute_working_size(in);
    std::string message = error_of([&] { check_working_size(in, size - 0x1000); });
    EXPECT_NE(message.find("layout: in-place decode margin broken: the decoded kernel plus margin "
                           "ends at 0x"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(", beyond the end of the payload at 0x"), std::string::npos) << message;
}

TEST(WorkingArea, OutputAreaBeyondThePayloadIsRefused) {
    working_area_input in = area_input(area_cases[2]);
    uint64_t size = compute_working_size(in);
    std::string message = error_of([&] { check_working_size(in, size - 0x1000); });
    EXPECT_NE(message.find("layout: the output area ends at 0x400000, beyond the end of the "
                           "payload at 0x3ff"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("a corrupt payload could overwrite the moved image"), std::string::npos)
        << message;
}

TEST(WorkingArea, DecodeMarginAtItsFullSize) {
    for (uint64_t length : {0ul, 0xffful, 0x1000ul, 0x201000ul, 0x3ad8608ul, 0x4000000ul}) {
        EXPECT_EQ(decode_margin(length), full_decode_margin(length)) << std::hex << length;
    }
    EXPECT_EQ(decode_margin(0x4000000), 0x15000u);
}

TEST(WorkingArea, MoreThan32BitsIsRefused) {
    working_area_input in = area_input({"huge", 0x6bb0bc, 0x3ad8608, 0xffffff000});
    std::string message = error_of([&] { check_working_size(in, compute_working_size(in)); });
    EXPECT_NE(message.find("does not fit the 32-bit working_size"), std::string::npos) << message;
}

TEST(WorkingArea, SmallerThanTheImageIsRefused) {
    working_area_input in = area_input(area_cases[0]);
    std::string message = error_of([&] { check_working_size(in, in.link.image_extent - 0x1000); });
    EXPECT_NE(message.find("of at least IMAGE_EXTENT"), std::string::npos) << message;
}

} // namespace
