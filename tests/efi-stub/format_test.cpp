#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "boot_string.h"
#include "efi_format.h"

namespace {

std::string fmt(const char *format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    int n = zk_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::string(buffer, size_t(n) < sizeof buffer ? size_t(n) : sizeof buffer - 1);
}

struct number_case {
    std::string got, want;
};

TEST(StubFormatter, NumericConversions) {
    const number_case cases[] = {
        {fmt("%05d", -42), "-0042"},
        {fmt("%5d", -42), "  -42"},
        {fmt("%-5d|", 42), "42   |"},
        {fmt("%+d", 5), "+5"},
        {fmt("% d", 5), " 5"},
        {fmt("%.0u", 0u), ""},
        {fmt("%u", 0u), "0"},
        {fmt("%.3u", 7u), "007"},
        {fmt("%#o", 8u), "010"},
        {fmt("%#o", 0u), "0"},
        {fmt("%#x", 0u), "0x0"},
        {fmt("%#.0x", 0u), ""},
        {fmt("%#06x", 0x1fu), "0x001f"},
        {fmt("%X", 0xabu), "AB"},
        {fmt("%p", (void *)0x1234), "0000000000001234"},
        {fmt("%#p", (void *)0x1234), "0x0000000000001234"},
        {fmt("%hhu", 0x1ff), "255"},
        {fmt("%hd", 0x18000), "-32768"},
        {fmt("%lld", LLONG_MIN), "-9223372036854775808"},
        {fmt("%ld", LONG_MIN), "-9223372036854775808"},
        {fmt("%llu", ~0ull), "18446744073709551615"},
        {fmt("%*d|", -4, 7), "7   |"},
        {fmt("%.*d", -1, 7), "7"},
        {fmt("%08lx", 0xabcdefull), "00abcdef"},
        {fmt("100%%"), "100%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

// The decimal path avoids 64-bit division; compare it with libc over values
// that exercise every 16-bit group and carry.
TEST(StubFormatter, DecimalMatchesLibcAcrossGroups) {
    uint64_t values[] = {1,
                         9,
                         10,
                         9999,
                         10000,
                         65535,
                         65536,
                         99999999,
                         4294967295ull,
                         4294967296ull,
                         281474976710655ull,
                         281474976710656ull,
                         10000000000000000000ull,
                         18446744073709551615ull,
                         0x123456789abcdef0ull,
                         0xffff0000ffff0000ull,
                         0x0000ffff0000ffffull};
    for (uint64_t v : values) {
        char want[32];
        snprintf(want, sizeof want, "%llu", (unsigned long long)v);
        EXPECT_EQ(fmt("%llu", (unsigned long long)v), want) << v;
    }
    for (uint64_t v = 1; v; v = v * 3 + 7) {
        char want[80];
        snprintf(want, sizeof want, "%llu|%llo|%llx", (unsigned long long)v, (unsigned long long)v,
                 (unsigned long long)v);
        ASSERT_EQ(fmt("%llu|%llo|%llx", (unsigned long long)v, (unsigned long long)v,
                      (unsigned long long)v),
                  want);
        if (v > (~0ull - 7) / 3) break;
    }
}

// Flags, width and precision combine as in C for the integer conversions,
// except that "#" gives "0x0" for a hexadecimal zero (checked above).
TEST(StubFormatter, FlagGridMatchesLibc) {
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char *widths[] = {"", "1", "6", "12"};
    const char *precisions[] = {"", ".", ".0", ".1", ".4", ".9"};
    const char conversions[] = {'d', 'u', 'x', 'X', 'o'};
    const long long values[] = {0, 1, -1, 42, -42, 0x7fffffff, -0x80000000ll, 1234567};
    for (const char *flags : flag_sets)
        for (const char *width : widths)
            for (const char *precision : precisions)
                for (char conv : conversions)
                    for (long long v : values) {
                        if (v == 0 && (conv == 'x' || conv == 'X') && strchr(flags, '#')) continue;
                        std::string format = std::string("%") + flags + width + precision + conv;
                        char want[64];
                        if (conv == 'd')
                            snprintf(want, sizeof want, format.c_str(), int(v));
                        else
                            snprintf(want, sizeof want, format.c_str(), unsigned(v));
                        std::string got = conv == 'd' ? fmt(format.c_str(), int(v))
                                                      : fmt(format.c_str(), unsigned(v));
                        ASSERT_EQ(got, want) << format << " of " << v;
                    }
}

TEST(StubFormatter, StringConversions) {
    const number_case cases[] = {
        {fmt("%s", (char *)nullptr), "(null)"},
        {fmt("%.5s", (char *)nullptr), ""},
        {fmt("%.3s", "abcdef"), "abc"},
        {fmt("%05s", "ab"), "   ab"},
        {fmt("%-4s|", "ab"), "ab  |"},
        {fmt("%lc", 0x41), "A"},
        {fmt("%lc", 0), ""},
        {fmt("%ls", (uint16_t *)nullptr), "(null)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(StubFormatter, CharZeroStoresNulAndCounts) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zk_snprintf(buffer, sizeof buffer, "%c", 0), 1);
    EXPECT_EQ(buffer[0], 0);
}

struct wide_case {
    std::vector<uint16_t> units;
    const char *format;
    std::string want;
};

TEST(StubFormatter, Utf16ToUtf8) {
    const wide_case cases[] = {
        {{0x00e9, 0x20ac}, "%ls", "\xc3\xa9\xe2\x82\xac"},
        {{0x00e9, 0x20ac}, "%.4ls", "\xc3\xa9"},
        {{0xd83d, 0xde00}, "%ls", "\xf0\x9f\x98\x80"},
        {{0xdc00}, "%ls", "\xef\xbf\xbd"},
        {{0xd800}, "%.3ls", ""},
        {{0xd800}, "%.4ls", "\xef\xbf\xbd"},
        {{0xd800, 'a'},
         "%ls",
         "\xef\xbf\xbd"
         "a"},
        {{'a', 'b', 'c'}, "%.2ls", "ab"},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> text = c.units;
        text.push_back(0);
        EXPECT_EQ(fmt(c.format, text.data()), c.want) << c.format;
    }
}

// A precision that ends exactly at the end of an unterminated text must stop
// before reading the unit after it.
TEST(StubFormatter, PrecisionBoundsUnterminatedUtf16) {
    uint16_t *units = new uint16_t[3]{'a', 'b', 0xe9}; // no terminator
    char buffer[8];
    EXPECT_EQ(zk_snprintf(buffer, sizeof buffer, "%.*ls", 4, units), 4);
    EXPECT_STREQ(buffer, "ab\xc3\xa9");
    delete[] units;
}

TEST(StubFormatter, UnknownConversionEndsOutput) {
    EXPECT_EQ(fmt("ab%fcd", 1.0), "ab");
    EXPECT_EQ(fmt("ab%5%cd"), "ab");
    char buffer[8];
    EXPECT_EQ(zk_snprintf(buffer, sizeof buffer, "ab%fcd", 1.0), 2);
}

TEST(StubFormatter, TruncationKeepsCountAndCharacters) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zk_snprintf(buffer, 0, "abcdef"), 6);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(zk_snprintf(buffer, 4, "abcdef"), 6);
    EXPECT_STREQ(buffer, "abc");
    uint16_t two[] = {0xe9, 0xe9, 0};
    EXPECT_EQ(zk_snprintf(buffer, 3, "%ls", two), 4);
    EXPECT_EQ(std::string(buffer), "\xc3\xa9");
    // The second character starts inside the buffer but does not fit: a NUL
    // takes its place.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(zk_snprintf(buffer, 4, "%ls", two), 4);
    EXPECT_EQ(std::string(buffer), "\xc3\xa9");
}

} // namespace
