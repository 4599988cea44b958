/*
 * Tests the number parsers and the string and memory routines that the boot code brings along. The
 * parsers are run through tables of text, base, status and value; the strict ones must leave the
 * result alone on failure, while parse_u64_prefix reports where it stopped. The comparisons are
 * pinned to their exact return values, which differ between routines. Copies are compared with a
 * simple model, and the overlap warning of zk_memcpy is observed through a fake UART.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "boot_string.h"
#include "fake_uart.h"
#include "param_name.h"

namespace {

struct strict_case {
    const char *text;
    unsigned base;
    int status;
    uint64_t value; // expected on success
};

class parse_strict : public ::testing::TestWithParam<strict_case> {};

TEST_P(parse_strict, whole_string) {
    const strict_case &c = GetParam();
    // A marker value that no case expects, so a write on failure cannot go unnoticed.
    uint64_t result = 0xdeadbeef;
    EXPECT_EQ(parse_u64_strict(c.text, c.base, &result), c.status) << c.text;
    EXPECT_EQ(result, c.status ? 0xdeadbeef : c.value) << "result written only on success";
}

// Base 0 takes the base from the prefix: "017" is octal 15, and "08" fails because 8 is no octal
// digit. One final newline is accepted, a second is not. Overflow outranks bad characters, so the
// long row of nines ending in 'x' gives -ERANGE and not -EINVAL.
INSTANTIATE_TEST_SUITE_P(
    cases, parse_strict,
    ::testing::Values(strict_case{"0x1f", 0, 0, 31}, strict_case{"0X1F", 0, 0, 31},
                      strict_case{"017", 0, 0, 15}, strict_case{"08", 0, -EINVAL, 0},
                      strict_case{"0x", 0, -EINVAL, 0}, strict_case{"0xg", 0, -EINVAL, 0},
                      strict_case{"0", 0, 0, 0}, strict_case{"42", 0, 0, 42},
                      strict_case{"18446744073709551615", 0, 0, UINT64_MAX},
                      strict_case{"18446744073709551616", 0, -ERANGE, 0},
                      strict_case{"99999999999999999999999x", 10, -ERANGE, 0},
                      strict_case{"ffffffffffffffff", 16, 0, UINT64_MAX},
                      strict_case{"0x10000000000000000", 16, -ERANGE, 0},
                      strict_case{"12\n", 10, 0, 12}, strict_case{"12\n\n", 10, -EINVAL, 0},
                      strict_case{"12 ", 10, -EINVAL, 0}, strict_case{"", 10, -EINVAL, 0},
                      strict_case{"+1", 10, -EINVAL, 0}, strict_case{" 1", 10, -EINVAL, 0},
                      strict_case{"0x10", 16, 0, 16}, strict_case{"0x", 16, -EINVAL, 0},
                      strict_case{"10", 16, 0, 16}, strict_case{"0x10", 10, -EINVAL, 0},
                      strict_case{"101", 2, 0, 5}, strict_case{"102", 2, -EINVAL, 0},
                      strict_case{"777", 8, 0, 511}, strict_case{"aBcD", 16, 0, 0xabcd}),
    [](const ::testing::TestParamInfo<strict_case> &i) {
        // The base is part of the name because texts such as "0x10" occur with two bases, and test
        // names must be unique.
        return zk_test::name_of(i.param.text) + "_base" + std::to_string(i.param.base);
    });

struct signed_case {
    const char *text;
    int status;
    uint64_t value;
};

// The sign is accepted here but not by parse_u64_strict, which refuses "+1".
TEST(parse_u64_sign, one_plus_only) {
    const signed_case cases[] = {
        {"+12", 0, 12}, {"12", 0, 12}, {"-12", -EINVAL, 0}, {"++12", -EINVAL, 0}, {"+", -EINVAL, 0},
    };
    for (const auto &c : cases) {
        uint64_t v = 7;
        unsigned long ul = 7;
        EXPECT_EQ(parse_u64(c.text, 10, &v), c.status) << c.text;
        EXPECT_EQ(parse_ulong(c.text, 10, &ul), c.status) << c.text;
        if (!c.status) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(ul, c.value);
        } else {
            EXPECT_EQ(v, 7u);
            EXPECT_EQ(ul, 7u);
        }
    }
}

TEST(parse_u64_prefix_test, value_and_end) {
    struct prefix_case {
        const char *text;
        unsigned base;
        uint64_t value;
        size_t end;
    };
    // In base 0, "0x" without a hex digit is the number 0 and stops at the 'x', end 1. In base 16
    // the prefix of "0xg" is skipped before digits are sought, so the end is 2. The twenty-digit
    // text is 2^64 + 1 and wraps to 1.
    const prefix_case cases[] = {
        {"0xg", 16, 0, 2},     {"ff", 10, 0, 0},
        {"0x1fz", 0, 31, 4},   {"017,9", 0, 15, 3},
        {"0x", 0, 0, 1},       {"115200n8", 0, 115200, 6},
        {"", 0, 0, 0},         {"0x3f8,", 16, 0x3f8, 5},
        {"3f8", 16, 0x3f8, 3}, {"18446744073709551617", 10, 1, 20}, // wraps, no overflow check
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(parse_u64_prefix(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.end) << c.text;
        // The end pointer is optional; passing null must not change the value.
        EXPECT_EQ(parse_u64_prefix(c.text, nullptr, c.base), c.value) << c.text;
    }
}

TEST(compare, strcmp_strncmp_memcmp) {
    EXPECT_EQ(zk_strncmp("abc", "abd", 2), 0);
    EXPECT_EQ(zk_strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(zk_strncmp("a", "b", 1), -1);
    EXPECT_EQ(zk_strncmp("b", "a", 1), 1);
    EXPECT_EQ(zk_strncmp("abc", "abc", 10), 0);
    EXPECT_EQ(zk_strncmp("x", "y", 0), 0);
    EXPECT_EQ(zk_strncmp("\xff", "a", 1), 1) << "bytes compare unsigned";
    EXPECT_EQ(zk_strncmp("ab", "abc", 5), -1);
    // Unlike zk_strncmp, which gives -1, 0 or 1, zk_strcmp returns the difference of the first
    // unequal bytes: 0 - 97 = -97 here.
    EXPECT_EQ(zk_strcmp("", "a"), -97);
    EXPECT_EQ(zk_strcmp("abc", "abc"), 0);
    EXPECT_EQ(zk_strcmp("\xff", "\x01"), 0xfe);
    EXPECT_EQ(zk_strcmp("ab", "a"), 'b');
    const uint8_t lo[] = {1, 2, 3}, hi[] = {1, 2, 4};
    // The result says only whether the bytes differ: both orders give 1, so it cannot be used for
    // sorting.
    EXPECT_EQ(zk_memcmp(lo, hi, 3), 1);
    EXPECT_EQ(zk_memcmp(hi, lo, 3), 1);
    EXPECT_EQ(zk_memcmp(lo, hi, 2), 0);
    EXPECT_EQ(zk_memcmp(lo, hi, 0), 0);
}

TEST(search, lengths_strstr_strchr) {
    EXPECT_EQ(zk_strlen(""), 0u);
    EXPECT_EQ(zk_strlen("hello"), 5u);
    EXPECT_EQ(zk_strnlen("hello", 3), 3u);
    EXPECT_EQ(zk_strnlen("hi", 10), 2u);
    EXPECT_EQ(zk_strnlen("hi", 0), 0u);

    const char *empty = "";
    EXPECT_EQ(zk_strstr(empty, ""), empty);
    EXPECT_EQ(zk_strstr(empty, "a"), nullptr);
    const char *text = "console=ttyS0 earlyprintk=serial";
    EXPECT_EQ(zk_strstr(text, "earlyprintk"), text + 14);
    EXPECT_EQ(zk_strstr(text, "serial"), text + 26);
    // The text ends where the needle wants one more character, so the search must stop at the NUL.
    EXPECT_EQ(zk_strstr(text, "serials"), nullptr);
    EXPECT_EQ(zk_strstr(text, ""), text);
    // The attempt at offset 0 fails on its third character, and the search must resume at offset
    // 1, not after the part already matched.
    const char *rep = "aaab";
    EXPECT_EQ(zk_strstr(rep, "aab"), rep + 1);

    const char *s = "a,b";
    EXPECT_EQ(zk_strchr(s, ','), s + 1);
    EXPECT_EQ(zk_strchr(s, 0), s + 3);
    EXPECT_EQ(zk_strchr(s, 'z'), nullptr);
    // Where char is signed this byte is negative, so it equals 0xe9 only if both sides are
    // compared as bytes.
    const char *latin = "x\xe9";
    EXPECT_EQ(zk_strchr(latin, 0xe9), latin + 1);
}

// Copies of every length and offset, overlapping both ways, against a model.
TEST(copy, memmove_matches_model_for_all_overlaps) {
    for (size_t count = 0; count <= 40; count++) {
        for (int shift = -20; shift <= 20; shift++) {
            std::vector<uint8_t> buf(128), model;
            // The factor 7 is odd, so all 128 bytes are different and any misplaced byte is
            // visible.
            for (size_t i = 0; i < buf.size(); i++)
                buf[i] = uint8_t(i * 7 + 1);
            model = buf;
            // The destination starts between 24 and 64 and ends at 104 at most, which leaves
            // untouched bytes on both sides for the comparison.
            size_t src = 44, dst = size_t(int(src) + shift);
            // The model copies through a separate buffer, so overlap cannot affect the expected
            // result.
            std::vector<uint8_t> tmp(model.begin() + src, model.begin() + src + count);
            std::copy(tmp.begin(), tmp.end(), model.begin() + dst);
            EXPECT_EQ(zk_memmove(buf.data() + dst, buf.data() + src, count), buf.data() + dst);
            ASSERT_EQ(buf, model) << "count " << count << " shift " << shift;
        }
    }
}

TEST(copy, memset_writes_low_byte) {
    uint8_t buf[19];
    std::memset(buf, 0, sizeof buf);
    // Starts at an odd offset with a length that is no multiple of 8; the bytes at 0 and 18 stand
    // guard on either side.
    EXPECT_EQ(zk_memset(buf + 1, 0x1ab, 17), buf + 1);
    EXPECT_EQ(buf[0], 0);
    for (int i = 1; i <= 17; i++)
        EXPECT_EQ(buf[i], 0xab);
    EXPECT_EQ(buf[18], 0);
}

class memcpy_warning : public boot_env {};

TEST_F(memcpy_warning, destination_inside_source_warns_once_and_moves) {
    fake_uart uart(0x3f8);
    serial_base = 0x3f8;
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The destination begins one byte into the source. A plain ascending copy would spread the
    // first byte and give 1, 1, 1, 1, 1.
    EXPECT_EQ(zk_memcpy(buf + 1, buf, 4), buf + 1);
    const uint8_t want[8] = {1, 1, 2, 3, 4, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(buf, want, 8));
    EXPECT_EQ(uart.sent, "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(memcpy_warning, other_copies_are_silent) {
    fake_uart uart(0x3f8);
    serial_base = 0x3f8;
    uint8_t buf[24];
    for (int i = 0; i < 24; i++)
        buf[i] = uint8_t(i);
    zk_memcpy(buf, buf + 1, 4); // destination below the source
    const uint8_t want[5] = {1, 2, 3, 4, 4};
    EXPECT_EQ(0, std::memcmp(buf, want, 5));
    zk_memcpy(buf + 12, buf, 12); // adjacent, no overlap
    EXPECT_EQ(0, std::memcmp(buf + 12, buf, 12));
    EXPECT_EQ(zk_memcpy(buf, buf, 24), buf); // same place
    // Checked once at the end, because the UART collects the output of all three copies.
    EXPECT_EQ(uart.sent, "");
}

} // namespace
