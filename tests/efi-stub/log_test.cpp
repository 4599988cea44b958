/*
 * Checks the stub's log output as the simulated console receives it: level filtering and prefixes,
 * the formatter's length limit, and the conversion of UTF-8 into UTF-16 console calls. Formatted
 * messages go through efi_log_printf(), raw text straight to firmware_puts(). fw.console holds one
 * entry per output call and console_text() joins them, so the chunking tests look at the entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "efi_log.h"
#include "efi_sim.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

using StubLog = sim_fixture;

struct level_case {
    int32_t threshold;
    const char *text;
    const char *shown; // nullptr: nothing written
};

TEST_F(StubLog, LevelsAndPrefixes) {
    // At threshold 4 ERR is shown and WARN dropped. Text without a level mark bypasses the
    // threshold and gets no prefix; the mark "\001c" is removed with the same effect, but an
    // unknown one such as "\0019" is printed as it stands.
    const level_case cases[] = {
        {7, EFI_LOG_DEBUG "DEBUG: x\n", nullptr},
        {7, EFI_LOG_INFO "info\n", "EFI stub: info\r\n"},
        {7, EFI_LOG_WARN "WARNING: w\n", "EFI stub: WARNING: w\r\n"},
        {4, EFI_LOG_WARN "WARNING: w\n", nullptr},
        {4, EFI_LOG_ERR "ERROR: e\n", "EFI stub: ERROR: e\r\n"},
        {10, EFI_LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n"},
        {4, "plain\n", "plain\r\n"},
        {10, "plain\n", "plain\r\n"},
        {4,
         "\001c"
         "cont\n",
         "cont\r\n"},
        {4, "\0019x\n",
         "\001"
         "9x\r\n"},
        {7, "\001", "\001"},
    };
    for (const auto &c : cases) {
        fw.console.clear();
        efi_log_level = c.threshold;
        int n = efi_log_printf(c.text);
        if (!c.shown) {
            EXPECT_EQ(n, 0) << c.text;
            EXPECT_TRUE(fw.console.empty()) << c.text;
        } else {
            EXPECT_EQ(fw.console_text(), c.shown) << c.text;
        }
    }
}

TEST_F(StubLog, TruncatesAt255Bytes) {
    // 255 bytes fit beside the NUL; a 256th makes the call return -1 and append the marker.
    std::string exact(255, 'a'), over(256, 'b');
    EXPECT_EQ(efi_log_printf("%s", exact.c_str()), 255);
    EXPECT_EQ(fw.console_text(), exact);
    fw.console.clear();
    EXPECT_EQ(efi_log_printf("%s", over.c_str()), -1);
    EXPECT_EQ(fw.console_text(), std::string(255, 'b') + "[Message truncated]\r\n");
}

// A converted character that would end at the buffer's last byte is left out
// whole rather than cut by the closing NUL.
TEST_F(StubLog, TruncationNeverShowsHalfACharacter) {
    std::u16string text(254, u'a');
    text += u"\u00e9";
    EXPECT_EQ(efi_log_printf("%ls", text.c_str()), -1);
    EXPECT_EQ(fw.console_text(), std::string(254, 'a') + "[Message truncated]\r\n");
}

TEST_F(StubLog, ConsoleUnitsAndChunks) {
    firmware_puts("a\nb");
    ASSERT_EQ(fw.console.size(), 1u);
    EXPECT_EQ(fw.console[0], u"a\r\nb");

    fw.console.clear();
    // A chunk is sent once it holds 126 units: 300 = 126 + 126 + 48.
    firmware_puts(std::string(300, 'x').c_str());
    ASSERT_EQ(fw.console.size(), 3u);
    EXPECT_EQ(fw.console[0].size(), 126u);
    EXPECT_EQ(fw.console[1].size(), 126u);
    EXPECT_EQ(fw.console[2].size(), 48u);

    fw.console.clear();
    firmware_puts("");
    EXPECT_TRUE(fw.console.empty());
}

struct utf8_case {
    const char *bytes;
    std::u16string units;
};

TEST_F(StubLog, Utf8Decoding) {
    // Bytes that form no valid sequence are passed on one by one as units of the same value: the
    // overlong c0 af, the encoded surrogate ed a0 80, the cut-off e2 82, and f4 90 80 80, which
    // lies above U+10FFFF.
    const utf8_case cases[] = {
        {"\xc3\xa9", u"\u00e9"},
        {"\xc0\xaf", u"\u00c0\u00af"},
        {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\x80", u"\u0080"},
        {"\xe2\x82", u"\u00e2\u0082"},
        {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
    };
    for (const auto &c : cases) {
        fw.console.clear();
        firmware_puts(c.bytes);
        ASSERT_EQ(fw.console.size(), 1u) << c.bytes;
        EXPECT_EQ(fw.console[0], c.units) << c.bytes;
    }
}

// A surrogate pair at the chunk boundary stays within one call.
TEST_F(StubLog, ChunkNeverSplitsAtMoreThan127Units) {
    // The pair brings the chunk from 125 units to 127, one past the usual 126, and leaves "y" for
    // a second call.
    std::string text(125, 'x');
    text += "\xf0\x9f\x98\x80"
            "y";
    firmware_puts(text.c_str());
    ASSERT_EQ(fw.console.size(), 2u);
    EXPECT_EQ(fw.console[0].size(), 127u);
    EXPECT_EQ(fw.console[1], u"y");
}

} // namespace
