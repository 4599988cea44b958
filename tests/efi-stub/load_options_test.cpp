/*
 * Checks how the stub turns the UTF-16 LoadOptions of a loaded image into a NUL-terminated UTF-8
 * command line, and how it unwraps a whole EFI_LOAD_OPTION record passed in their place. Tests
 * build raw bytes, from a UTF-16 string or through load_option(), and convert_bytes() plants them
 * in a simulated loaded image and returns the converted text. The simulated firmware keeps its
 * console output across conversions, so a test clears it before checking the next message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi_cmdline.h"
#include "efi_sim.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

using efi_sim::u16;

struct LoadOptions : sim_fixture {
    // Converts raw LoadOptions bytes held in a buffer of exactly that size.
    std::string convert_bytes(const std::vector<uint8_t> &bytes, int *size_out = nullptr) {
        // The heap copy has no slack, so ASan reports a read even one byte past the options. Empty
        // input becomes a null pointer with size 0.
        uint8_t *exact = bytes.empty() ? nullptr : new uint8_t[bytes.size()];
        if (exact) memcpy(exact, bytes.data(), bytes.size());
        uint64_t image =
            fw.make_loaded_image_raw(uint64_t(uintptr_t(exact)), uint32_t(bytes.size()));
        int size = -1;
        char *cmdline = efi_load_options_to_cmdline(image, &size);
        // The result lives in its own pool allocation, so freeing the source first also exposes a
        // result that still points into it.
        delete[] exact;
        if (!cmdline) return "<null>";
        if (size_out) *size_out = size;
        // The size is the counted length plus the NUL, which is the whole
        // allocation; the text may be shorter when the formatter drops a
        // trailing high surrogate.
        EXPECT_EQ(size_t(size), fw.pool_size(uint64_t(uintptr_t(cmdline))));
        EXPECT_LE(strlen(cmdline) + 1, size_t(size));
        return cmdline;
    }
    std::string convert(const std::u16string &text, int *size_out = nullptr) {
        std::vector<uint8_t> bytes(text.size() * 2);
        if (!bytes.empty()) memcpy(bytes.data(), text.data(), bytes.size());
        return convert_bytes(bytes, size_out);
    }
};

struct text_case {
    std::u16string text;
    std::string want;
};

TEST_F(LoadOptions, Utf16Conversion) {
    // A newline or NUL ends the text. An unpaired surrogate becomes U+FFFD (ef bf bd), but a high
    // one in last place is dropped, and in "a\xd800\n" the newline makes it last. Literals are
    // split before "b" because the hex escape would otherwise take that letter as another digit.
    const text_case cases[] = {
        {u"quiet\nfoo", "quiet"},
        {std::u16string(u"quiet\0foo", 9), "quiet"},
        {u"\u00e9", "\xc3\xa9"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {u"a\xdc00"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {u"ab\xd800", "ab"},
        {u"a\xd800"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {u"a\xd800\n", "a"},
        {u"a\xd800", "a"},
        {u"say \"a b\" c", "say \"a b\" c"},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(convert(cases[i].text), cases[i].want) << i;
}

TEST_F(LoadOptions, EmptyAndOddSizes) {
    int size = 0;
    // Even empty options yield an allocated string, one byte holding the NUL, so null is left to
    // mean failure.
    EXPECT_EQ(convert(u"", &size), "");
    EXPECT_EQ(size, 1);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePool"), 1);

    // Seven bytes are three units; the odd byte is never read as text.
    EXPECT_EQ(convert_bytes({'a', 0, 'b', 0, 'c', 0, 'd'}), "abc");
}

// The text may end exactly at LoadOptionsSize without a terminator; nothing
// past it may be read (ASan watches the exact-size buffer).
TEST_F(LoadOptions, UnterminatedTextIsReadOnlyWithinItsSize) {
    EXPECT_EQ(convert(u"nokaslr \u00e9"), "nokaslr \xc3\xa9");
    EXPECT_EQ(convert(u"x\xd800"), "x");
}

TEST_F(LoadOptions, NullOptionsWithSizeAreEmpty) {
    uint64_t image = fw.make_loaded_image_raw(0, 64);
    int size = 0;
    char *cmdline = efi_load_options_to_cmdline(image, &size);
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "");
    EXPECT_EQ(size, 1);
}

TEST_F(LoadOptions, TruncationAtLastUnquotedSpace) {
    int size = 0;
    // The limit is 2048 bytes with the NUL, so 2047 letters pass whole and without a message.
    std::u16string exact(2047, u'a');
    EXPECT_EQ(convert(exact, &size), std::string(2047, 'a'));
    EXPECT_EQ(size, 2048);
    EXPECT_EQ(fw.console_text(), "");

    // The later of the two spaces is the cut: 1500 bytes are kept, the space itself is dropped,
    // and the size with the NUL is 1501.
    std::u16string text(2100, u'a');
    text[100] = u' ';
    text[1500] = u' ';
    std::string got = convert(text, &size);
    EXPECT_EQ(got.size(), 1500u);
    EXPECT_EQ(size, 1501);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Command line is too long: truncated to 1500 bytes\r\n");

    fw.console.clear();
    // The quote opened at 10 is still open at the limit, since its partner sits at 2090, so the
    // space at 100 is no place to cut and nothing is kept.
    std::u16string quoted(2100, u'a');
    quoted[10] = u'"';
    quoted[100] = u' ';
    quoted[2090] = u'"';
    EXPECT_EQ(convert(quoted), "");
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n");

    fw.console.clear();
    EXPECT_EQ(convert(std::u16string(3000, u'z')), "");
    EXPECT_NE(fw.console_text().find("truncated to 0 bytes"), std::string::npos);

    // The character that crosses the limit is counted whole.
    fw.console.clear();
    // Each U+00E9 takes two bytes: 2 + 1022 * 2 = 2046 fits, while 2 + 1023 * 2 = 2048 exceeds
    // 2047 and falls back to the space after "a".
    EXPECT_EQ(convert(u"a " + std::u16string(1022, u'\u00e9')).size(), 2046u);
    EXPECT_EQ(convert(u"a " + std::u16string(1023, u'\u00e9')), "a");
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Command line is too long: truncated to 1 bytes\r\n");
}

// Builds an EFI_LOAD_OPTION record: 32-bit attributes, 16-bit path length, description, device
// path, optional data, with integers little-endian. The real path is 12 bytes; path_length_error
// skews just the stored length, so 1 claims 13 and -1 claims 11.
std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string &description,
                                 int path_length_error, const std::u16string &optional,
                                 bool terminate_description = true) {
    std::vector<uint8_t> b;
    auto put16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(attributes >> (8 * i)));
    // One 8-byte media node and the end node.
    put16(uint16_t(8 + 4 + path_length_error));
    for (char16_t c : description)
        put16(c);
    if (terminate_description) put16(0);
    b.insert(b.end(), {4, 4, 8, 0, 0xaa, 0xbb, 0xcc, 0xdd});
    b.insert(b.end(), {0x7f, 0xff, 4, 0});
    for (char16_t c : optional)
        put16(c);
    return b;
}

TEST_F(LoadOptions, WrappedLoadOptionUsesOptionalData) {
    EXPECT_EQ(convert_bytes(load_option(1, u"Boot", 0, u"a b")), "a b");
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");

    fw.console.clear();
    uint64_t options = 0;
    std::vector<uint8_t> again = load_option(1, u"Boot", 0, u"x");
    options = uint64_t(uintptr_t(again.data()));
    uint32_t size = uint32_t(again.size());
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(fw.console_text(), "") << "each warning once per boot";

    // Read as plain text this record would start with the character U+1F09, so the empty result
    // shows that it was unwrapped.
    EXPECT_EQ(convert_bytes(load_option(0x1f09, u"", 0, u"")), "");
}

// A device path of odd length leaves the optional data at an odd address;
// it is still read as UTF-16 (under the sanitizers: without misaligned loads).
TEST_F(LoadOptions, OptionalDataAtAnOddAddress) {
    // 4 attribute bytes, 2 length bytes and 4 description bytes make 10; the path adds 5 + 4 = 9,
    // so the optional data starts at offset 19.
    std::vector<uint8_t> b = {1, 0, 0, 0, 9, 0, 'B', 0, 0, 0};
    b.insert(b.end(), {4, 4, 5, 0, 0xaa, 0x7f, 0xff, 4, 0});
    for (char16_t c : std::u16string(u"a \u00e9b"))
        b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
    EXPECT_EQ(convert_bytes(b), "a \xc3\xa9"
                                "b");
}

TEST_F(LoadOptions, MalformedLoadOptionIsPlainText) {
    // In turn: attributes without bit 0, a path length one too long, one too short, and a
    // description without its NUL. In the last, none of the path's 16-bit units is zero either, so
    // a search for the terminator reaches the end of the record.
    struct {
        std::vector<uint8_t> bytes;
    } cases[] = {
        {load_option(2, u"Boot", 0, u"a b")},
        {load_option(1, u"Boot", 1, u"a b")},
        {load_option(1, u"Boot", -1, u"a b")},
        {load_option(1, u"Boot", 0, u"", false)},
    };
    for (auto &c : cases) {
        uint64_t options = uint64_t(uintptr_t(c.bytes.data()));
        uint32_t size = uint32_t(c.bytes.size());
        efi_unwrap_load_option(&options, &size);
        EXPECT_EQ(options, uint64_t(uintptr_t(c.bytes.data())));
        EXPECT_EQ(size, c.bytes.size());
    }
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(LoadOptions, AllocationFailureGivesNull) {
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    // 77 is a sentinel: on failure the size must not be written.
    int size = 77;
    uint64_t image = fw.make_loaded_image(u"quiet");
    EXPECT_EQ(efi_load_options_to_cmdline(image, &size), nullptr);
    EXPECT_EQ(size, 77);
}

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        uint8_t b = uint8_t(s[i]);
        // The lead byte gives the length: 0xc3 >> 5 is 6, so two bytes; 0xe2 >> 4 is 14, so three.
        // A stray continuation byte gives 0 and is refused.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((uint8_t(s[i + k]) & 0xc0) != 0x80) return false;
        i += n;
    }
    return true;
}

// LoadOptions are outside data: random texts and damaged EFI_LOAD_OPTION
// records, each in a buffer of exactly its size under ASan, must give a
// bounded, well-formed command line.
TEST_F(LoadOptions, RandomOptionsStayInBounds) {
    std::mt19937 rng(20261231);
    const char16_t interesting[] = {u'a',   u' ',   u'"',   u'\n',  0,      0xe9,
                                    0x20ac, 0xd83d, 0xde00, 0xdbff, 0xdc00, u'\t'};
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> bytes;
        // Every third round takes a well-formed record, overwrites up to two bytes and, one time
        // in four, cuts it to a random length, possibly zero.
        if (round % 3 == 0) {
            std::u16string optional;
            for (unsigned i = rng() % 8; i > 0; i--)
                optional += interesting[rng() % 12];
            bytes = load_option(rng() % 2 ? 1 : 0x1f09, u"Boot", 0, optional);
            for (unsigned i = rng() % 3; i > 0; i--)
                bytes[rng() % bytes.size()] = uint8_t(rng());
            if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
        } else {
            size_t units = round % 50 == 1 ? 2000 + rng() % 200 : rng() % 40;
            for (size_t i = 0; i < units; i++) {
                char16_t u = rng() % 4 ? interesting[rng() % 12] : char16_t(rng());
                // Long rounds are meant to reach the 2047-byte limit, so a NUL or newline that
                // would end the text early is replaced.
                if (round % 50 == 1 && (u == 0 || u == u'\n')) u = u'b';
                bytes.push_back(uint8_t(u));
                bytes.push_back(uint8_t(u >> 8));
            }
            if (rng() % 5 == 0 && !bytes.empty()) bytes.pop_back();
        }
        int size = 0;
        std::string got = convert_bytes(bytes, &size);
        ASSERT_NE(got, "<null>");
        ASSERT_LE(got.size(), 2047u) << round;
        ASSERT_LE(got.size() + 1, size_t(size)) << round;
        ASSERT_TRUE(valid_utf8(got)) << round;
    }
}

} // namespace
