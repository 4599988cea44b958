#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "cmdline.h"

namespace {

uint64_t addr(const char *s) {
    return reinterpret_cast<uint64_t>(s);
}

struct value_case {
    const char *cmdline;
    const char *name;
    int32_t size;
    int32_t result;
    const char *buffer;
};

TEST(cmdline_value, lookup_table) {
    const value_case cases[] = {
        {"acpi=off acpi=noirq", "acpi", 32, 5, "noirq"},
        {"console=ttyS0", "console", 4, 5, "tty"},
        {"xacpi=off", "acpi", 32, -1, ""},
        {"acpi", "acpi", 32, -1, ""},
        {"acpi =off", "acpi", 32, -1, ""},
        {"acpi=", "acpi", 32, 0, ""},
        {"acpi= x", "acpi", 32, 0, ""},
        {"  earlyprintk=serial,ttyS1\tquiet", "earlyprintk", 32, 12, "serial,ttyS1"},
        {"a=\"b c\"", "a", 32, 2, "\"b"},
        {"acpi=on\x01next", "acpi", 32, 2, "on"},
        {"acpix=1 acpi=2", "acpi", 32, 1, "2"},
        {"acpi=long acpi=", "acpi", 32, 0, ""},
        {"mem=1G=2", "mem", 32, 4, "1G=2"},
        {"", "acpi", 32, -1, ""},
        {"acpi=\xe9t\xe9", "acpi", 32, 3, "\xe9t\xe9"},
        // only 0x01-0x20 end a value here: DEL and 0xa0 are value bytes
        {"acpi=off\x7f", "acpi", 32, 4, "off\x7f"},
        {"acpi=of\xa0"
         "f",
         "acpi", 32, 4,
         "of\xa0"
         "f"},
        {"\tacpi=off\tx", "acpi", 32, 3, "off"},
        {"quiet acpi=force", "acpi", 32, 5, "force"},
        {"acpi=force", "acpi", 2, 5, "f"},
        {"acpi=force", "acpi", 6, 5, "force"},
        {"acpi=force", "acpi", 5, 5, "forc"},
        {"acpi==x", "acpi", 32, 2, "=x"},
        {"ACPI=off", "acpi", 32, -1, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(cmdline_find_value_at(addr(c.cmdline), c.name, buf, c.size), c.result)
            << c.cmdline;
        EXPECT_STREQ(buf, c.buffer) << c.cmdline;
    }
}

TEST(cmdline_value, no_command_line_leaves_buffer) {
    char buf[8] = "keep";
    EXPECT_EQ(cmdline_find_value_at(0, "acpi", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "keep");
}

TEST(cmdline_value, size_zero_stores_nothing) {
    char buf[4] = "abc";
    EXPECT_EQ(cmdline_find_value_at(addr("x=12"), "x", buf, 0), 2);
    EXPECT_STREQ(buf, "abc");
    // A negative size holds nothing either, not even the NUL.
    EXPECT_EQ(cmdline_find_value_at(addr("x=12"), "x", buf, -1), 2);
    EXPECT_EQ(cmdline_find_value_at(addr("x=12"), "x", buf, INT32_MIN), 2);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(cmdline_find_value_at(addr("x=12"), "x", buf, 1), 2);
    EXPECT_STREQ(buf, "");
}

struct flag_case {
    const char *cmdline;
    const char *name;
    int32_t result;
};

TEST(cmdline_flag, lookup_table) {
    const flag_case cases[] = {
        {"a nokaslr b", "nokaslr", 3},
        {"nokaslr", "nokaslr", 1},
        {"nokaslr=1", "nokaslr", 0},
        {"nokaslrx", "nokaslr", 0},
        {"xnokaslr", "nokaslr", 0},
        {"nokasl", "nokaslr", 0},
        {"quiet\tnokaslr\n", "nokaslr", 7},
        {"nokaslr=1 nokaslr", "nokaslr", 11},
        {"", "nokaslr", 0},
        {"   ", "nokaslr", 0},
        {"a nokaslr", "nokaslr", 3},
        {"\x1fnokaslr\x01", "nokaslr", 2},
        {"nokaslr\x7f", "nokaslr", 0},
        {"nokaslr\xa0", "nokaslr", 0},
        {"\"nokaslr\"", "nokaslr", 0},
        {"nokaslrnokaslr nokaslr", "nokaslr", 16},
        // A word that is the start of the name does not hide the next one.
        {"nokasl nokaslr", "nokaslr", 8},
        {"n\tnokaslr", "nokaslr", 3},
        {"nokasl  x nokaslr", "nokaslr", 11},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmdline_find_flag_at(addr(c.cmdline), c.name), c.result) << c.cmdline;
    EXPECT_EQ(cmdline_find_flag_at(0, "nokaslr"), -1);
}

// The scanners stop 64 KiB after the command line's 16-byte boundary.
class scan_window : public ::testing::Test {
  protected:
    char *base = nullptr;
    char *line = nullptr;
    void SetUp() override {
        base = static_cast<char *>(std::aligned_alloc(16, CMDLINE_SCAN_WINDOW + 64));
        std::memset(base, 'x', CMDLINE_SCAN_WINDOW + 64);
        line = base + 0xf;
    }
    void TearDown() override { std::free(base); }
    // Puts text so that its last byte is the window's last byte; the byte
    // after the window is a blank, which must not be read.
    void put_at_end(const char *text) {
        size_t n = std::strlen(text);
        std::memcpy(base + CMDLINE_SCAN_WINDOW - n, text, n);
        base[CMDLINE_SCAN_WINDOW] = ' ';
        base[CMDLINE_SCAN_WINDOW + 1] = 0;
    }
};

TEST_F(scan_window, flag_ending_at_window_end_is_absent) {
    put_at_end(" nokaslr");
    EXPECT_EQ(cmdline_find_flag_at(addr(line), "nokaslr"), 0);
    // One byte earlier it ends inside the window and is found.
    put_at_end(" nokaslr ");
    EXPECT_EQ(cmdline_find_flag_at(addr(line), "nokaslr"),
              int32_t(CMDLINE_SCAN_WINDOW - 8 - 0xf + 1));
}

TEST_F(scan_window, value_is_cut_at_window_end) {
    std::memcpy(line, "v=", 2);
    put_at_end("");
    char buf[8];
    // 65521 bytes are read: "v=" and 65519 value bytes.
    EXPECT_EQ(cmdline_find_value_at(addr(line), "v", buf, sizeof buf), 65519);
    EXPECT_STREQ(buf, "xxxxxxx");
}

TEST_F(scan_window, aligned_address_gets_full_window) {
    std::memcpy(base, "v=", 2);
    put_at_end("");
    char buf[4];
    EXPECT_EQ(cmdline_find_value_at(addr(base), "v", buf, sizeof buf), 65534);
}

class cmdline_block : public boot_env {};

TEST_F(cmdline_block, address_from_both_halves) {
    EXPECT_EQ(get_cmdline_address(), 0u);
    char buf[8];
    EXPECT_EQ(cmdline_find_value("acpi", buf, sizeof buf), -1);
    EXPECT_EQ(cmdline_find_flag("nokaslr"), -1);

    set_command_line("acpi=off nokaslr");
    EXPECT_EQ(get_cmdline_address(), addr(command_line.c_str()));
    EXPECT_EQ(cmdline_find_value("acpi", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "off");
    EXPECT_EQ(cmdline_find_flag("nokaslr"), 10);

    block->header.cmdline_address_low = 0;
    block->cmdline_address_high = 0x12;
    EXPECT_EQ(get_cmdline_address(), 0x1200000000u) << "the high word alone is an address";
}

TEST(char_classes, latin1_table) {
    auto cls = [](int c) { return char_class_table[c]; };
    EXPECT_EQ(cls(0x00), 0x08);
    EXPECT_EQ(cls('\t'), 0x28);
    EXPECT_EQ(cls('\r'), 0x28);
    EXPECT_EQ(cls(0x0e), 0x08);
    EXPECT_EQ(cls(' '), 0xa0);
    EXPECT_EQ(cls(0xa0), 0xa0);
    EXPECT_EQ(cls('!'), 0x10);
    EXPECT_EQ(cls('/'), 0x10);
    EXPECT_EQ(cls('5'), 0x04);
    EXPECT_EQ(cls('@'), 0x10);
    EXPECT_EQ(cls('A'), 0x41);
    EXPECT_EQ(cls('F'), 0x41);
    EXPECT_EQ(cls('G'), 0x01);
    EXPECT_EQ(cls('Z'), 0x01);
    EXPECT_EQ(cls('['), 0x10);
    EXPECT_EQ(cls('`'), 0x10);
    EXPECT_EQ(cls('a'), 0x42);
    EXPECT_EQ(cls('g'), 0x02);
    EXPECT_EQ(cls('~'), 0x10);
    EXPECT_EQ(cls(0x7f), 0x08);
    EXPECT_EQ(cls(0x80), 0x00);
    EXPECT_EQ(cls(0x9f), 0x00);
    EXPECT_EQ(cls(0xbf), 0x10);
    EXPECT_EQ(cls(0xc0), 0x01);
    EXPECT_EQ(cls(0xd7), 0x10);
    EXPECT_EQ(cls(0xde), 0x01);
    EXPECT_EQ(cls(0xdf), 0x02);
    EXPECT_EQ(cls(0xf7), 0x10);
    EXPECT_EQ(cls(0xff), 0x02);
    int spaces = 0;
    for (int c = 0; c < 256; c++)
        spaces += (cls(c) & CHAR_CLASS_SPACE) != 0;
    EXPECT_EQ(spaces, 7) << "0x09-0x0d, 0x20 and 0xa0";
}

TEST(token_walk, skip_whitespace_uses_class_table) {
    char text[] = " \t\n\xa0x";
    EXPECT_EQ(skip_whitespace(text), text + 4);
    char control[] = "\x01x";
    EXPECT_EQ(skip_whitespace(control), control) << "other control bytes are no white space";
    char empty[] = "";
    EXPECT_EQ(skip_whitespace(empty), empty);
}

struct token_case {
    const char *text;
    const char *param;
    const char *value; // null: no value
    const char *rest;  // text at the next position
};

TEST(token_walk, next_param_token_table) {
    const token_case cases[] = {
        {"foo=\"a b\" bar", "foo", "a b", "bar"},
        {"\"quiet x\" next", "quiet x", nullptr, "next"},
        {"=x", "=x", nullptr, ""},
        {"=a=b", "=a", "b", ""},
        {"a=b=c  d", "a", "b=c", "d"},
        {"nokaslr", "nokaslr", nullptr, ""},
        {"nokaslr \t\xa0 quiet", "nokaslr", nullptr, "quiet"},
        {"efi=debug,nochunk quiet", "efi", "debug,nochunk", "quiet"},
        {"k=\"v\"", "k", "v", ""},
        {"k=", "k", "", ""},
        {"\"x=y\"", "x", "y", ""},
        {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
        {"a=b\tc", "a", "b", "c"},
        {"a=b\r\n\vc", "a", "b", "c"},
        {"a\x01b c", "a\x01b", nullptr, "c"},
        {"a=\"b c", "a", "b c", ""},
        {"a=\"b\"c d", "a", "b\"c", "d"},
        {"\"a=b c\"=d e", "a", "b c\"=d", "e"},
        {"\"\"", "", nullptr, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
        char *param = nullptr, *value = reinterpret_cast<char *>(1);
        char *next = next_param_token(buf.data(), &param, &value);
        EXPECT_STREQ(param, c.param) << c.text;
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, nullptr) << c.text;
        EXPECT_STREQ(next, c.rest) << c.text;
        EXPECT_GE(next, buf.data());
        EXPECT_LT(next, buf.data() + buf.size());
    }
}

TEST(token_walk, token_ending_in_nul_returns_that_nul) {
    char text[] = "last";
    char *param, *value;
    char *next = next_param_token(text, &param, &value);
    EXPECT_EQ(next, text + 4);
    EXPECT_EQ(*next, 0);
}

TEST(token_walk, walks_a_whole_command_line) {
    char text[] = "a=1 \"b=two words\" c";
    std::vector<std::pair<std::string, std::string>> seen;
    for (char *p = skip_whitespace(text); *p;) {
        char *param, *value;
        p = next_param_token(p, &param, &value);
        seen.push_back({param, value ? value : "<none>"});
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"a", "1"}, {"b", "two words"}, {"c", "<none>"}};
    EXPECT_EQ(seen, want);
}

TEST(option_list, exact_items_only) {
    const struct {
        const char *list;
        const char *word;
        bool found;
    } cases[] = {
        {"nokaslr,quiet", "quiet", true},
        {"quiet", "quiet", true},
        {"quietx", "quiet", false},
        {"quiet2,nokaslr", "quiet", false},
        {"", "quiet", false},
        {"a,,quiet", "quiet", true},
        {"xquiet,quie", "quiet", false},
        {"debug,nochunk", "nochunk", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(option_list_has(c.list, c.word), c.found) << c.list << " / " << c.word;
}

TEST(size_suffix, parse_table) {
    const struct {
        const char *text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"64K", 65536, 3},
        {"64k", 65536, 3},
        {"1e", uint64_t(1) << 60, 2},
        {"0x1E", 30, 4},
        {"2Q", 2, 1},
        {"3M@", 3u << 20, 2},
        {"1g", uint64_t(1) << 30, 2},
        {"5T", uint64_t(5) << 40, 2},
        {"7P", uint64_t(7) << 50, 2},
        {"16E", 0, 3}, // shifted out modulo 2^64
        {"0x10m", 16u << 20, 5},
        {"010", 8, 3},
        {"K", 0, 1},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.end) << c.text;
        EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.value) << c.text;
    }
}

} // namespace
