// zk-mkimage run on a small kernel: the image file it writes is read back
// and checked against the boot protocol's rules, the payload against xz.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "boot_block.h"
#include "elf_builder.h"
#include "elf_file.h"
#include "layout.h"
#include "relocs.h"
#include "run_program.h"

namespace {

// File offset of the protected part: one boot sector plus 39 setup sectors, (39 + 1) * 512 =
// 0x5000. FileEndsWithTheProtectedPart checks it against the image's own sector count.
constexpr uint64_t HEAD = 0x5000;
// Physical address the test kernels are linked at, 16 MiB. Subtracting it from a segment's paddr
// gives the segment's place within the kernel's memory.
constexpr uint64_t LINK = 0x1000000;
// Distance from physical to virtual addresses: LINK + VIRT is 0xffffffff81000000.
constexpr uint64_t VIRT = 0xffffffff80000000;

// Reads a little-endian field of 1 to 8 bytes, zero-extended, since the copy fills the low bytes
// of v first. A read past the end throws, which fails the running test instead of touching foreign
// memory.
uint64_t get(const std::vector<uint8_t> &b, uint64_t at, int width) {
    uint64_t v = 0;
    if (at + width > b.size()) throw std::runtime_error("read beyond the image");
    std::memcpy(&v, b.data() + at, width);
    return v;
}

// How often needle occurs in hay, and where the first one is.
size_t count(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle,
             uint64_t *first = nullptr) {
    size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count too. If there is
    // no match, *first keeps the caller's value.
    for (auto it = hay.begin();; ++it) {
        it = std::search(it, hay.end(), needle.begin(), needle.end());
        if (it == hay.end()) return n;
        if (n++ == 0 && first) *first = uint64_t(it - hay.begin());
    }
}

// Copies the object's memory as it is, including any padding, so a search for it only makes sense
// for records whose every byte is defined.
template <typename T> std::vector<uint8_t> bytes_of(const T &value) {
    std::vector<uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// Runs the tool once for the whole suite. The tests share the result through static members and
// only read the image and kernel; the files they add to the scratch directory need names of their
// own.
class BuiltImage : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new test_run::scratch_dir;
        std::string out = dir->file("image");
        build = new test_run::result(test_run::run(
            {ZK_TEST_MKIMAGE, "--kernel", ZK_TEST_MKIMAGE_KERNEL, "--output", out}, *dir));
        // A failed run leaves image empty. SetUp then reports the tool's error output in each
        // test, before a test reads any field.
        if (build->status == 0) image = test_run::read_bytes(out);
        kernel = test_run::read_bytes(ZK_TEST_MKIMAGE_KERNEL);
    }
    static void TearDownTestSuite() {
        delete build;
        delete dir;
    }
    void SetUp() override {
        ASSERT_EQ(build->status, 0) << build->err;
        // Covers the header fields, which lie in the first sectors, and the first 0x400 bytes of
        // the protected part.
        ASSERT_GT(image.size(), HEAD + 0x400);
    }

    static uint64_t field(uint64_t at, int width) { return get(image, at, width); }
    // Counted from the start of the protected part, not of the file, so HEAD must be added to
    // index the image.
    static uint64_t payload_start() { return field(0x248, 4); }
    // Includes the 4-byte length after the xz stream.
    static uint64_t payload_size() { return field(0x24c, 4); }
    // Builds iterators straight from the header's fields, so the range they give must lie inside
    // the image. PayloadFollowsBootEntry64 checks its end.
    static std::vector<uint8_t> payload() {
        return std::vector<uint8_t>(image.begin() + HEAD + payload_start(),
                                    image.begin() + HEAD + payload_start() + payload_size());
    }
    static std::vector<uint8_t> protected_part() {
        return std::vector<uint8_t>(image.begin() + HEAD, image.end());
    }
    // The decompressed payload, by xz itself.
    static std::vector<uint8_t> decompressed() {
        std::vector<uint8_t> p = payload();
        if (p.size() < 4) throw std::runtime_error("payload shorter than its length field");
        // The last 4 bytes are the decompressed length and not part of the stream. xz would report
        // them as trailing garbage and fail.
        p.resize(p.size() - 4);
        std::string xz = dir->file("payload.xz");
        test_run::write_bytes(xz, p);
        // -c sends the data to standard output, which the runner returns as r.out.
        test_run::result r = test_run::run({ZK_TEST_XZ, "-dc", "--", xz}, *dir);
        if (r.status != 0) throw std::runtime_error("xz -d failed: " + r.err);
        return std::vector<uint8_t>(r.out.begin(), r.out.end());
    }

    static test_run::scratch_dir *dir;
    static test_run::result *build;
    static std::vector<uint8_t> image, kernel;
};

test_run::scratch_dir *BuiltImage::dir;
test_run::result *BuiltImage::build;
std::vector<uint8_t> BuiltImage::image, BuiltImage::kernel;

struct header_value {
    const char *name;
    uint64_t offset;
    // Width in bytes, as passed to get(): 1, 2, 4 or 8.
    int width;
    uint64_t value;
};

// The values every image carries, whatever the kernel.
const header_value fixed_header[] = {
    {"setup_sector_count", 0x1f1, 1, 39},
    {"root_flags_word", 0x1f2, 2, 1},
    {"unused_1f8", 0x1f8, 2, 0},
    {"video_mode_request", 0x1fa, 2, 0xffff},
    {"root_device", 0x1fc, 2, 0},
    {"boot_signature", 0x1fe, 2, 0xaa55},
    {"setup_jump", 0x200, 2, 0x6aeb},
    {"header_magic", 0x202, 4, 0x53726448},
    {"protocol_version", 0x206, 2, 0x20f},
    {"realmode_hook", 0x208, 4, 0},
    {"legacy_load_segment", 0x20c, 2, 0x1000},
    {"loader_type", 0x210, 1, 0},
    {"load_flags", 0x211, 1, 1},
    {"setup_copy_size", 0x212, 2, 0x8000},
    {"protected_entry", 0x214, 4, 0x100000},
    {"initrd_address_low", 0x218, 4, 0},
    {"initrd_size_low", 0x21c, 4, 0},
    {"unused_220", 0x220, 4, 0},
    {"setup_heap_end", 0x224, 2, 0x5ba0},
    {"loader_version_ext", 0x226, 1, 0},
    {"loader_type_ext", 0x227, 1, 0},
    {"cmdline_address_low", 0x228, 4, 0},
    {"initrd_address_limit", 0x22c, 4, 0x7fffffff},
    {"load_alignment", 0x230, 4, 0x200000},
    {"relocatable", 0x234, 1, 1},
    {"min_alignment_log2", 0x235, 1, 21},
    {"ext_load_flags", 0x236, 2, 0x7f},
    {"cmdline_limit", 0x238, 4, 2047},
    {"platform_type", 0x23c, 4, 0},
    {"platform_data", 0x240, 8, 0},
    {"boot_data_head", 0x250, 8, 0},
    {"preferred_load_address", 0x258, 8, 0x1000000},
};

TEST_F(BuiltImage, FixedHeaderValues) {
    for (const header_value &h : fixed_header)
        EXPECT_EQ(field(h.offset, h.width), h.value) << h.name;
}

TEST_F(BuiltImage, FileEndsWithTheProtectedPart) {
    // The count leaves out the boot sector, hence the + 1. The field at 0x1f4 gives the protected
    // part's size in 16-byte units.
    uint64_t setup = field(0x1f1, 1);
    EXPECT_EQ(image.size(), (setup + 1) * 512 + field(0x1f4, 4) * 16);
    EXPECT_EQ((setup + 1) * 512, HEAD);
    // The file ends on a 512-byte boundary (the end of the initialised data).
    EXPECT_EQ(image.size() % 512, 0u);
}

TEST_F(BuiltImage, SentinelBytesAreSet) {
    // Both ends are included, 17 bytes in all. The byte after them, at 0x1f1, is the sector count.
    for (uint64_t at = 0x1e0; at <= 0x1f0; ++at)
        EXPECT_EQ(image[at], 0xff) << "offset " << at;
}

TEST_F(BuiltImage, VersionTextInTheSetupSectors) {
    // The field counts from 0x200, so the text's file offset is the field plus 0x200. It may start
    // no earlier than 0x26c, where the setup code begins.
    uint64_t at = field(0x20e, 2) + 0x200;
    ASSERT_GE(at, 0x26cu);
    ASSERT_LT(at, HEAD);
    const char *text = reinterpret_cast<const char *>(image.data() + at);
    // The bounded scan stops at the end of the setup sectors, so a missing terminator shows as
    // length == HEAD - at and doesn't run on into the protected part.
    size_t length = strnlen(text, HEAD - at);
    ASSERT_LT(length, HEAD - at) << "not terminated inside the setup sectors";
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(text, length).rfind("Zarku", 0), 0u) << text;
    for (size_t i = 0; i < length; ++i)
        EXPECT_TRUE(text[i] >= 0x20 && text[i] < 0x7f) << "byte " << i;
}

TEST_F(BuiltImage, SetupSectorsHoldTheSetup) {
    // The jump at 0x200 leads to code at 0x26c; the signature ends the
    // setup's data before the version text; the compat record stays clear of it.
    EXPECT_EQ(get(image, 0x200, 2), 0x6aebu);
    // The bytes at 0x200 are eb 6a, a two-byte short jump. Its distance counts from the next
    // instruction: 0x202 + 0x6a = 0x26c.
    EXPECT_NE(image[0x26c], 0);
    const uint8_t signature[4] = {0x55, 0xaa, 0x5a, 0x5a};
    // Takes the last occurrence, because the same four bytes may also turn up earlier in the setup
    // sectors.
    auto last = std::find_end(image.begin(), image.begin() + HEAD, signature, signature + 4);
    ASSERT_NE(last, image.begin() + HEAD);
    uint64_t at = uint64_t(last - image.begin());
    // The compat record starts at 0x4000 and its size byte is 8, so it ends at 0x4008. The upper
    // bound 0x4e00 leaves at least the last 512-byte setup sector after the signature.
    EXPECT_GT(at, 0x4008u);
    EXPECT_LT(at, 0x4e00u);
    EXPECT_EQ(get(image, 0x4000, 2), 0x0801u); // the compat record's type and size
}

TEST_F(BuiltImage, InfoRecordWhereTheHeaderSays) {
    uint64_t at = HEAD + field(0x268, 4);
    // Must hold before the reads below, because the string is built from a raw pointer without a
    // bounds check.
    ASSERT_LE(at + 16, image.size());
    EXPECT_EQ(at % 4, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(image.data() + at), 4), "ZToP");
    EXPECT_EQ(get(image, at + 4, 4), 0x10u);
    EXPECT_EQ(get(image, at + 8, 4), 0x10u);
    EXPECT_EQ(get(image, at + 12, 4), 0x80000009u);
    // Read-only data follows the payload.
    EXPECT_GE(field(0x268, 4), payload_start() + payload_size());
}

TEST_F(BuiltImage, PayloadFollowsBootEntry64) {
    // The 64-bit entry point lies 0x200 into the protected part, so the payload has to start after
    // it.
    EXPECT_GT(payload_start(), 0x200u);
    EXPECT_LE(HEAD + payload_start() + payload_size(), image.size());
    std::vector<uint8_t> p = payload();
    static const uint8_t magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    EXPECT_EQ(std::memcmp(p.data(), magic, 6), 0);
    // The stream footer ends 4 bytes before the payload does.
    EXPECT_EQ(p[p.size() - 6], 'Y');
    EXPECT_EQ(p[p.size() - 5], 'Z');
}

// xz, as a peer, reads the stream: one stream, CRC32, the x86 filter before
// LZMA2, and its decompressed size is the trailing length.
TEST_F(BuiltImage, PayloadIsAnXzStreamFollowedByItsLength) {
    std::vector<uint8_t> p = payload();
    // Read before the next line cuts it off. It is compared below with what xz itself says about
    // the stream.
    uint32_t trailing = uint32_t(get(p, p.size() - 4, 4));
    p.resize(p.size() - 4);
    std::string xz = dir->file("list.xz");
    test_run::write_bytes(xz, p);
    // --robot prints tab-separated lines whose first column names the kind of line, and -vv adds
    // the per-block lines that carry the filter chain.
    test_run::result r = test_run::run({ZK_TEST_XZ, "--robot", "--list", "-vv", "--", xz}, *dir);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::vector<std::string>> lines;
    size_t start = 0;
    // Splits the output into lines and each line into columns. Empty columns are kept, so the
    // column numbers used below stay right, and each line has at least a cols[0].
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos) end = r.out.size();
        std::vector<std::string> cols;
        std::string line = r.out.substr(start, end - start);
        size_t c = 0;
        while (true) {
            size_t tab = line.find('\t', c);
            cols.push_back(line.substr(c, tab == std::string::npos ? std::string::npos : tab - c));
            if (tab == std::string::npos) break;
            c = tab + 1;
        }
        lines.push_back(cols);
        start = end + 1;
    }
    int streams = 0, blocks = 0;
    for (const std::vector<std::string> &cols : lines) {
        if (cols[0] == "file") {
            // The size checks are fatal because the columns after them are indexed directly.
            ASSERT_GE(cols.size(), 7u);
            EXPECT_EQ(cols[1], "1") << "streams";
            EXPECT_EQ(cols[3], std::to_string(p.size())) << "compressed size";
            EXPECT_EQ(cols[4], std::to_string(trailing)) << "decompressed size";
            EXPECT_EQ(cols[6], "CRC32");
        } else if (cols[0] == "stream") {
            ++streams;
            ASSERT_GE(cols.size(), 9u);
            EXPECT_EQ(cols[8], "CRC32");
        } else if (cols[0] == "block") {
            ++blocks;
            ASSERT_GE(cols.size(), 16u);
            EXPECT_EQ(cols[9], "CRC32");
            // Only the start is compared, since the LZMA2 settings follow the equals sign.
            EXPECT_EQ(cols[15].rfind("--x86 --lzma2=", 0), 0u) << cols[15];
        }
    }
    EXPECT_EQ(streams, 1);
    EXPECT_GE(blocks, 1);
    // Decodes the stream for real, so the length is checked against actual output and not just
    // against the stream's index.
    EXPECT_EQ(decompressed().size(), trailing);
}

// The ELF file as it was linked, then the three lists, read from the end.
TEST_F(BuiltImage, DecompressedPayloadIsTheKernelAndItsRelocationLists) {
    std::vector<uint8_t> d = decompressed();
    ASSERT_GT(d.size(), kernel.size());
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), d.begin()));
    // What follows the kernel must be whole 32-bit words. The next check catches a remainder that
    // the division dropped.
    std::vector<uint32_t> words((d.size() - kernel.size()) / 4);
    ASSERT_EQ(words.size() * 4, d.size() - kernel.size());
    std::memcpy(words.data(), d.data() + kernel.size(), words.size() * 4);

    std::vector<std::vector<uint32_t>> lists(3); // 32-bit, inverse, 64-bit
    // With one entry per list the words are 0, 64-bit, 0, inverse, 0, 32-bit. Reading backwards
    // gives the 32-bit entry, then the zero that ends its list, and so on until at reaches 0.
    size_t at = words.size();
    for (std::vector<uint32_t> &list : lists)
        while (at > 0 && words[--at] != 0)
            list.push_back(words[at]);
    EXPECT_EQ(at, 0u) << "words before the 64-bit list";

    mkimage::elf_file elf(kernel, "kernel");
    // The lists hold only the low 32 bits of an address, also for 64-bit fields:
    // 0xffffffff81000003 is stored as 0x81000003. That is why the expected values below are cut to
    // uint32_t.
    uint64_t start = *elf.symbol_value("kernel_start");
    uint64_t data = *elf.symbol_value("kernel_data");
    // movq $kernel_data, %rax: a 32-bit field 3 bytes in.
    EXPECT_EQ(lists[0], std::vector<uint32_t>{uint32_t(start + 3)});
    // .long marker_value - . after the .quad.
    EXPECT_EQ(lists[1], std::vector<uint32_t>{uint32_t(data + 8)});
    // .quad kernel_start
    EXPECT_EQ(lists[2], std::vector<uint32_t>{uint32_t(data)});
}

TEST_F(BuiltImage, LayoutConstantsMatchTheKernelAndPayload) {
    mkimage::elf_file elf(kernel, "kernel");
    // Three sizes measured from LINK: memory ends with the last loaded byte including zero-filled
    // parts, window ends with the last byte that has file contents, and text ends with the last
    // executable segment.
    uint64_t memory = 0, text = 0, window = 0;
    for (const mkimage::elf_segment &s : elf.segments()) {
        if (s.type != PT_LOAD) continue;
        memory = std::max(memory, s.paddr - LINK + s.memsz);
        window = std::max(window, s.paddr - LINK + s.filesz);
        if (s.flags & PF_X) text = std::max(text, s.paddr - LINK + s.memsz);
    }
    // Rounds up to a whole page: 0x1001 becomes 0x2000, while 0x1000 stays.
    text = (text + 0xfff) & ~uint64_t(0xfff);
    std::vector<uint8_t> p = payload();
    image_layout_constants_record want{memory, text, uint32_t(payload_size()),
                                       uint32_t(get(p, p.size() - 4, 4))};
    uint64_t at = 0;
    // Exactly one match is required, so that the position found is the record itself and the
    // checks after it look at the right bytes.
    EXPECT_EQ(count(protected_part(), bytes_of(want), &at), 1u);
    EXPECT_GE(at, payload_start() + payload_size()) << "not after the code";
    EXPECT_EQ(at % 8, 0u);
    // The relocation window follows: relocated fields lie in the segments'
    // file contents.
    EXPECT_EQ(get(image, HEAD + at + sizeof want, 8), window);
}

TEST_F(BuiltImage, KeepTableIsInTheImage) {
    static const uint32_t table[20][2] = {
        {0x000, 0x40}, {0x040, 0x14}, {0x058, 8},     {0x060, 0x10},  {0x080, 0x10},
        {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 4},
        {0x1e4, 4},    {0x1e8, 1},    {0x1e9, 1},     {0x1ea, 1},     {0x290, 0x40},
        {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4},
    };
    std::vector<uint8_t> want(sizeof table);
    // All 20 pairs must appear as one unbroken run of 160 bytes, in this order. Changing, adding
    // or reordering an entry in the image's table means changing this copy too.
    std::memcpy(want.data(), table, sizeof table);
    uint64_t at = 0;
    EXPECT_EQ(count(protected_part(), want, &at), 1u);
    EXPECT_GE(at, payload_start() + payload_size());
}

// IMAGE_EXTENT is the PE view's SizeOfImage less the head's file offset; it
// must agree with the image parts: the protected part plus their
// uninitialised data (at least their sizes, at most sizes and alignments),
// then the 33 pages of page tables.
TEST_F(BuiltImage, WorkingSizeCoversKernelMovedImageAndDecoding) {
    ASSERT_EQ(image[0], 'M');
    ASSERT_EQ(image[1], 'Z');
    // The word at 0x3c gives the PE header's file offset. SizeOfImage is 0x50 into it: 4 bytes of
    // signature, 20 of file header and 56 into the optional header.
    uint64_t extent = get(image, get(image, 0x3c, 4) + 0x50, 4) - HEAD;
    mkimage::elf_file parts(test_run::read_bytes(ZK_TEST_IMAGE_PARTS), "image parts");
    uint64_t low = 0, high = 8; // UNINIT_DATA_END is 8-aligned
    for (const mkimage::elf_section &s : parts.sections()) {
        // Only sections that take memory but no file space count here, as the initialised part is
        // already covered by init_end.
        if (s.type != SHT_NOBITS || !(s.flags & SHF_ALLOC)) continue;
        low += s.size;
        // Aligning a section can add less than its alignment in padding, so summing the alignments
        // as well gives an upper bound without knowing the order of the sections.
        high += s.size + s.addralign;
    }
    EXPECT_GT(low, 0x15000u) << "boot stack, scratch page and heap";
    uint64_t init_end = field(0x1f4, 4) * 16;
    auto page = [](uint64_t v) { return (v + 0xfff) & ~uint64_t(0xfff); };
    // The page tables start on a page boundary after the uninitialised data and take 33 * 0x1000 =
    // 0x21000 bytes.
    EXPECT_GE(extent, page(init_end + low) + 33 * 0x1000);
    EXPECT_LE(extent, page(init_end + high) + 33 * 0x1000);

    mkimage::elf_file elf(kernel, "kernel");
    uint64_t memory = 0;
    for (const mkimage::elf_segment &s : elf.segments())
        if (s.type == PT_LOAD) memory = std::max(memory, s.paddr - LINK + s.memsz);
    std::vector<uint8_t> p = payload();
    uint64_t decoded = get(p, p.size() - 4, 4);
    uint64_t unread_end = payload_start() + payload_size();

    // The checks below pin this from both sides: large enough for three separate needs, yet no
    // more than a page above the largest of them.
    uint64_t working = field(0x260, 4);
    EXPECT_EQ(working % 0x1000, 0u);
    // The kernel's memory lies below the moved image...
    uint64_t moved = working - extent;
    EXPECT_GE(moved, memory);
    // ...and in-place decoding stays the margin below the unread payload...
    uint64_t needed = decoded + mkimage::decode_margin(decoded);
    EXPECT_GE(moved + unread_end, needed);
    // (the margin at its full size: a chunk, chunk headers, stream framing)
    EXPECT_EQ(mkimage::decode_margin(decoded), 0x10000 + decoded / 4096 + 0x1000);
    // ...and a decoder filling the whole output area stops at the payload...
    uint64_t area = mkimage::output_size(decoded, memory);
    EXPECT_GE(moved + unread_end, area);
    // ...and a page less would break one of the three.
    EXPECT_TRUE(moved - 0x1000 < memory || moved - 0x1000 + unread_end < needed ||
                moved - 0x1000 + unread_end < area);
}

TEST_F(BuiltImage, ImagesAreReproducible) {
    std::string again = dir->file("again");
    test_run::result r = test_run::run(
        {ZK_TEST_MKIMAGE, "--kernel", ZK_TEST_MKIMAGE_KERNEL, "--output", again}, *dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing that varies between runs, such as a time or the output's path, may get into the
    // image.
    EXPECT_TRUE(test_run::read_bytes(again) == image);
}

// A kernel the tool accepts, made in memory: one text segment with a section
// and a relocation in it that needs no fixing when the kernel moves.
test_elf::builder small_kernel() {
    test_elf::builder b;
    // Only 0x100 of the 0x1000 bytes in memory come from the file, so the segment also has a
    // zero-filled tail. The segment sits at offset 0 from LINK but at 0x1000 in the file.
    b.segments = {{PT_LOAD, 5, 0x1000, LINK + VIRT, LINK, 0x100, 0x1000, 0x200000}};
    b.sections = {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
                   LINK + VIRT, 0x100}};
    b.symbols = {{"text_symbol", LINK + VIRT + 0x10, 1}};
    // Relocates a field 0x20 into .text, section 1, against text_symbol, which is symbol 1 after
    // the null one. Without any relocation the tool would refuse the kernel.
    b.relocations = {{1, LINK + VIRT + 0x20, R_X86_64_PC32, 1}};
    b.min_size = 0x1100;
    return b;
}

// Decides what the tool is given: small_kernel() after the case's change, a file of plain text
// bytes, or just the case's own arguments with no kernel file made.
enum class input { crafted, garbage, arguments };

struct tool_case {
    const char *name;
    input kind;
    // A plain function pointer, so the lambdas can't capture. It is called without a null check
    // for crafted cases, which must set it; the other kinds leave it null.
    void (*change)(test_elf::builder &);
    std::vector<std::string> args;
    const char *message;
};

const tool_case tool_cases[] = {
    {"unaligned_segment",
     input::crafted,
     [](test_elf::builder &b) { b.segments[0].align = 0x1000; },
     {},
     "zk-mkimage: error: kernel: LOAD segment 0: alignment 0x1000 isn't a multiple of 2 MiB"},
    {"segment_moving_upwards",
     input::crafted,
     [](test_elf::builder &b) {
         // Both addresses move together, which keeps their distance at VIRT. The segment's place
         // is now 0x2000 from LINK, above its file offset 0x1000, where before it was 0, below it.
         b.segments[0].paddr += 0x2000;
         b.segments[0].vaddr += 0x2000;
     },
     {},
     "zk-mkimage: error: kernel: LOAD segment 0 would move upwards"},
    {"unsupported_relocation",
     input::crafted,
     [](test_elf::builder &b) {
         // The message gives the offset within the section: the relocation's address less .text's
         // start at LINK + VIRT leaves 0x24.
         b.relocations = {{1, LINK + VIRT + 0x24, 9, 1}};
     },
     {},
     "zk-mkimage: error: kernel: unsupported relocation type R_X86_64_GOTPCREL (9) in section "
     ".text, offset 0x24"},
    {"no_relocation_sections",
     input::crafted,
     [](test_elf::builder &b) { b.relocations.clear(); },
     {},
     "zk-mkimage: error: kernel: no relocation sections for its loaded sections: link it with "
     "--emit-relocs and do not strip it"},
    {"not_elf", input::garbage, nullptr, {}, "zk-mkimage: error: kernel: not an ELF file"},
    {"missing_kernel",
     input::arguments,
     nullptr,
     {"--kernel", "/nonexistent/kernel.elf"},
     "zk-mkimage: error: cannot open /nonexistent/kernel.elf"},
    {"no_kernel",
     input::arguments,
     nullptr,
     {},
     "give --output and one of --kernel or --payload-data"},
    {"both_inputs",
     input::arguments,
     nullptr,
     {"--kernel", "a", "--payload-data", "b"},
     "give --output and one of --kernel or --payload-data"},
    {"unknown_option",
     input::arguments,
     nullptr,
     {"--kernal", "a"},
     "zk-mkimage: unknown argument --kernal"},
    {"unknown_option_with_value",
     input::arguments,
     nullptr,
     {"--kernal=a"},
     "zk-mkimage: unknown argument --kernal=a"},
    {"missing_kernel_inline",
     input::arguments,
     nullptr,
     {"--kernel=/nonexistent/kernel.elf"},
     "zk-mkimage: error: cannot open /nonexistent/kernel.elf"},
    {"value_after_help", input::arguments, nullptr, {"--help=x"}, "--help takes no value"},
    {"option_without_value", input::arguments, nullptr, {"--kernel"}, "--kernel needs a value"},
};

class ToolRefuses : public testing::TestWithParam<tool_case> {};

TEST_P(ToolRefuses, WithAClearMessageAndNoImage) {
    const tool_case &c = GetParam();
    test_run::scratch_dir dir;
    std::string output = dir.file("image");
    // The output is always given, so a case with no arguments of its own lacks only the kernel,
    // and the checks below know which path must stay absent.
    std::vector<std::string> argv{ZK_TEST_MKIMAGE, "--output", output};
    if (c.kind == input::arguments) {
        argv.insert(argv.end(), c.args.begin(), c.args.end());
    } else {
        std::string path = dir.file("kernel.elf");
        if (c.kind == input::garbage) {
            // 100 bytes is longer than the 64-byte ELF header, so this file is refused for its
            // contents and not for being short.
            test_run::write_bytes(path, std::vector<uint8_t>(100, 'x'));
        } else {
            test_elf::builder b = small_kernel();
            c.change(b);
            test_run::write_bytes(path, b.build());
        }
        argv.insert(argv.end(), {"--kernel", path});
    }
    test_run::result r = test_run::run(argv, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(access(output.c_str(), F_OK), -1) << "an image was written";
    // The name with .partial added must be gone too, so a refusal leaves no half-written image
    // beside the requested one.
    EXPECT_EQ(access((output + ".partial").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolRefuses, testing::ValuesIn(tool_cases),
                         [](const testing::TestParamInfo<tool_case> &info) {
                             return std::string(info.param.name);
                         });

// The counterpart to the crafted cases above: the unchanged kernel is accepted, so each of those
// refusals comes from the one change its case makes.
TEST(Tool, SmallCraftedKernelIsAccepted) {
    test_run::scratch_dir dir;
    std::string path = dir.file("kernel.elf"), output = dir.file("image");
    test_run::write_bytes(path, small_kernel().build());
    test_run::result r =
        test_run::run({ZK_TEST_MKIMAGE, "--kernel", path, "--output", output}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(output.c_str(), F_OK), 0);
}

// Real links of a kernel that cannot be moved: no relocation sections.
TEST(Tool, KernelsWithoutRelocationSectionsAreRefused) {
    test_run::scratch_dir dir;
    std::string stripped = dir.file("stripped.elf");
    test_run::result s =
        test_run::run({ZK_TEST_STRIP, "-o", stripped, ZK_TEST_MKIMAGE_KERNEL}, dir);
    ASSERT_EQ(s.status, 0) << s.err;
    // Both kernels use the same output path. That works because each run must leave no file there,
    // which is checked before the next one starts.
    for (const std::string &kernel : {stripped, std::string(ZK_TEST_MKIMAGE_KERNEL_FIXED)}) {
        std::string output = dir.file("image");
        test_run::result r =
            test_run::run({ZK_TEST_MKIMAGE, "--kernel", kernel, "--output", output}, dir);
        EXPECT_EQ(r.status, 1) << kernel;
        EXPECT_NE(r.err.find("zk-mkimage: error: kernel: no relocation sections for its loaded "
                             "sections: link it with --emit-relocs"),
                  std::string::npos)
            << kernel << ": " << r.err;
        EXPECT_EQ(access(output.c_str(), F_OK), -1) << "an image was written";
    }
}

// Values after '=' are the same as values in the next argument.
TEST(Tool, InlineValuesAndVersion) {
    test_run::scratch_dir dir;
    std::string output = dir.file("image"), spaced = dir.file("spaced");
    test_run::result r = test_run::run(
        {ZK_TEST_MKIMAGE, "--kernel=" ZK_TEST_MKIMAGE_KERNEL, "--output=" + output}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    r = test_run::run({ZK_TEST_MKIMAGE, "--kernel", ZK_TEST_MKIMAGE_KERNEL, "--output", spaced},
                      dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test_run::read_bytes(output) == test_run::read_bytes(spaced));
    r = test_run::run({ZK_TEST_MKIMAGE, "--version"}, dir);
    EXPECT_EQ(r.status, 0);
    // Only the fixed start is compared, so a new version number doesn't break the test.
    EXPECT_EQ(r.out.rfind("zk-mkimage (Zarku boot image) ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    r = test_run::run({ZK_TEST_MKIMAGE, "--help"}, dir);
    EXPECT_EQ(r.status, 0);
    for (const char *word : {"--kernel", "--output", "--payload-data", "--version", "--emit-relocs",
                             "R_X86_64_PLT32", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// The image link with parts that would need fixing up at run time: each must
// fail the build.
struct link_case {
    const char *name;
    // The program to run in place of the normal tool. Each case has its own, and all get the same
    // good kernel, so the refusal has to come from the image link and not from the input.
    const char *tool;
    const char *message;
};

const link_case link_cases[] = {
    {"pointer_in_data", ZK_TEST_MKIMAGE_DATA_POINTER, "the image link needs run-time relocations"},
    {"pointer_in_text", ZK_TEST_MKIMAGE_TEXT_POINTER, "the image link needs run-time relocations"},
    {"constructor", ZK_TEST_MKIMAGE_CONSTRUCTOR, "the image has global constructors"},
};

class LinkRefuses : public testing::TestWithParam<link_case> {};

TEST_P(LinkRefuses, RunTimeRelocations) {
    test_run::scratch_dir dir;
    std::string output = dir.file("image");
    test_run::result r = test_run::run(
        {GetParam().tool, "--kernel", ZK_TEST_MKIMAGE_KERNEL, "--output", output}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // The prefix is checked apart from the message, so other text may stand between the two.
    EXPECT_NE(r.err.find("zk-mkimage: error: "), std::string::npos) << r.err;
    EXPECT_EQ(access(output.c_str(), F_OK), -1) << "an image was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkRefuses, testing::ValuesIn(link_cases),
                         [](const testing::TestParamInfo<link_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
