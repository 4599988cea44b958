/*
 * Finds options on the kernel command line in two ways. The lookups read it in place, one byte at
 * a time through window_reader, and drive a word-by-word state machine that never writes to it;
 * the variants without an address take it from the boot block, so boot_block_ptr must be set
 * first. The token walk instead cuts up a writable string with NULs and returns where the next
 * token starts. The two ways differ in what they count as white space. The last helpers interpret
 * a value once found: comma-separated lists and sizes with a unit suffix.
 */
#include "cmdline.h"

#include "boot_block.h"
#include "boot_string.h"

namespace {

enum scan_state {
    SCAN_WORD_START,
    SCAN_WORD_COMPARE,
    SCAN_WORD_SKIP,
    SCAN_VALUE_COPY,
};

// The lookups' own notion of white space: every control byte and the blank.
bool lookup_space(uint8_t c) {
    return c >= 0x01 && c <= 0x20;
}

// White space for the token walk, taken from the class table: tab to carriage return, the blank
// and 0xa0. A byte such as 0x01 separates words for the lookups but not here.
bool class_space(uint8_t c) {
    return char_class_table[c] & CHAR_CLASS_SPACE;
}

#if defined(ZK_IMAGE16)
// Real mode: the window is the 64 KiB segment at the command line's
// paragraph, read through FS; a command line at or above 1 MiB is out of
// reach and reads as empty.
struct window_reader {
    uint32_t offset;
    uint32_t end;

    explicit window_reader(uint64_t address)
        : offset(uint32_t(address) & 0xf), end(address < 0x100000 ? CMDLINE_SCAN_WINDOW : 0) {
        // Segment and starting offset split the address: 0x9f7c5 becomes segment 0x9f7c and offset
        // 5. FS stays changed afterwards.
        uint16_t segment = uint16_t(address >> 4);
        asm volatile("movw %0, %%fs" : : "rm"(segment));
    }

    bool next(uint8_t *c) {
        if (offset >= end) return false;
        asm volatile("movb %%fs:(%1), %0" : "=q"(*c) : "r"(offset));
        offset++;
        return true;
    }
};
#else
// Walks the command line byte by byte inside its scan window.
struct window_reader {
    // The address rounded down to 16, as a real-mode segment would be, so both readers end at the
    // same byte. For an address ending in 5, 0x10000 - 5 = 65531 bytes can be read.
    const uint8_t *base;
    uint64_t offset;

    explicit window_reader(uint64_t address)
        : base(reinterpret_cast<const uint8_t *>(address & ~uint64_t(0xf))), offset(address & 0xf) {
    }

    // False at the end of the window, which counts as a NUL.
    bool next(uint8_t *c) {
        if (offset >= CMDLINE_SCAN_WINDOW) return false;
        *c = base[offset++];
        return true;
    }
};
#endif

} // namespace

extern "C" {

// clang-format off
const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, // 0x00
    0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08, // 0x08
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, // 0x10
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, // 0x18
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x20
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x28
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, // 0x30
    0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x38
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0x48
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0x50
    0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10, // 0x58
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0x68
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0x70
    0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08, // 0x78
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x88
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x90
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x98
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xa8
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xb0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, // 0xb8
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, // 0xc8
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, // 0xd0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02, // 0xd8
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0xe8
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, // 0xf0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, // 0xf8
};
// clang-format on

uint64_t get_cmdline_address(void) {
    return boot_block_cmdline_address(boot_block_ptr);
}

// Returns the full length of the value of name=value, or -1 if there is none. The length can
// exceed what was stored: with size 4, "abcdef" leaves "abc" in the buffer and returns 6. An
// address of 0 returns before the buffer is touched.
int32_t cmdline_find_value_at(uint64_t address, const char *name, char *buffer, int32_t size) {
    if (!address) return -1;
    window_reader reader(address);
    int32_t length = -1;
    char *out = buffer;
    const char *cursor = name;
    scan_state state = SCAN_WORD_START;
    uint8_t c;
    while (reader.next(&c) && c) {
        switch (state) {
        case SCAN_WORD_START:
            if (lookup_space(c)) break;
            state = SCAN_WORD_COMPARE;
            cursor = name;
            [[fallthrough]];
        case SCAN_WORD_COMPARE:
            // The name must be used up exactly when '=' arrives; a bare word equal to the name is
            // no match.
            if (c == '=' && !*cursor) {
                // Copying restarts at the front of the buffer for each match and the scan carries
                // on afterwards, so the last occurrence on the line wins.
                length = 0;
                out = buffer;
                state = SCAN_VALUE_COPY;
            } else if (lookup_space(c)) {
                state = SCAN_WORD_START;
            } else if (!*cursor || c != uint8_t(*cursor)) {
                state = SCAN_WORD_SKIP;
            } else {
                cursor++;
            }
            break;
        case SCAN_WORD_SKIP:
            if (lookup_space(c)) state = SCAN_WORD_START;
            break;
        case SCAN_VALUE_COPY:
            if (lookup_space(c)) {
                state = SCAN_WORD_START;
            } else {
                // Keeps one byte back for the NUL. The comparison is in 64 bits so that size - 1
                // can't overflow.
                if (int64_t(length) < int64_t(size) - 1) *out++ = char(c);
                length++;
            }
            break;
        }
    }
    // With no match, out still points at the start, so the buffer becomes an empty string.
    if (size > 0) *out = 0;
    return length;
}

// Returns the 1-based position of the first word equal to name, 0 if there is none and -1 for
// address 0. In "quiet ro", looking for "ro" gives 7. A word such as "quiet=1" does not match
// "quiet".
int32_t cmdline_find_flag_at(uint64_t address, const char *name) {
    if (!address) return -1;
    window_reader reader(address);
    int32_t pos = 0, word_start = 0;
    const char *cursor = name;
    scan_state state = SCAN_WORD_START;
    uint8_t c;
    while (reader.next(&c)) {
        pos++;
        switch (state) {
        case SCAN_WORD_START:
            if (!c) return 0;
            if (lookup_space(c)) break;
            state = SCAN_WORD_COMPARE;
            // pos has already been advanced past this byte, which makes the position 1-based and
            // keeps 0 free to mean absent.
            word_start = pos;
            cursor = name;
            [[fallthrough]];
        case SCAN_WORD_COMPARE:
            if (!*cursor) {
                if (!c || lookup_space(c)) return word_start;
                state = SCAN_WORD_SKIP;
            } else if (!c) {
                return 0;
            } else if (c == uint8_t(*cursor)) {
                cursor++;
            } else if (lookup_space(c)) {
                // A word that is only the start of the name ends here; the
                // next word may still be the name.
                state = SCAN_WORD_START;
            } else {
                state = SCAN_WORD_SKIP;
            }
            break;
        case SCAN_WORD_SKIP:
            if (!c) return 0;
            if (lookup_space(c)) state = SCAN_WORD_START;
            break;
        default: break;
        }
    }
    return 0;
}

int32_t cmdline_find_value(const char *name, char *buffer, int32_t size) {
    return cmdline_find_value_at(get_cmdline_address(), name, buffer, size);
}

int32_t cmdline_find_flag(const char *name) {
    return cmdline_find_flag_at(get_cmdline_address(), name);
}

char *skip_whitespace(char *text) {
    while (class_space(uint8_t(*text)))
        text++;
    return text;
}

// Splits off one token in place and returns the start of the next. For a="b c" d it yields param a
// and value b c, and returns the d. Text must be writable and start at a token: a leading blank
// gives an empty param.
char *next_param_token(char *text, char **param, char **value) {
    bool quoting = false, quoted = false;
    if (*text == '"') {
        text++;
        quoting = quoted = true;
    }
    // 0 stands for no separator, so a '=' in the first position stays part of the name. Only the
    // first later one splits: a=b=c gives a and b=c.
    uint64_t i = 0, separator = 0;
    for (; text[i]; i++) {
        if (class_space(uint8_t(text[i])) && !quoting) break;
        if (!separator && i && text[i] == '=') separator = i;
        if (text[i] == '"') quoting = !quoting;
    }

    *param = text;
    if (!separator) {
        *value = nullptr;
    } else {
        text[separator] = 0;
        *value = text + separator + 1;
        if (**value == '"') {
            (*value)++;
            if (text[i - 1] == '"') text[i - 1] = 0;
        }
    }
    // A quote that opened before the name closes at the end of the token: "a=b c" yields a and b
    // c. The test on i avoids looking before an empty token.
    if (quoted && i > 0 && text[i - 1] == '"') text[i - 1] = 0;

    // At the end of the string the result points at its NUL, so nothing is written or skipped
    // beyond it.
    if (!text[i]) return text + i;
    text[i] = 0;
    return skip_whitespace(text + i + 1);
}

bool option_list_has(const char *list, const char *word) {
    size_t n = strlen(word);
    const char *p = list;
    while (*p) {
        // The byte after the match must end the entry, so "ab" is not found in "abc,d". Reading
        // p[n] stays inside the string because n bytes have just matched.
        if (!strncmp(p, word, n) && (p[n] == 0 || p[n] == ',')) return true;
        while (*p && *p != ',')
            p++;
        if (*p == ',') p++;
    }
    return false;
}

// Takes at most one suffix letter, in either case: "64K" gives 64 << 10 = 65536, and "16MB" leaves
// end at the B. end may be null.
uint64_t parse_size_with_suffix(const char *text, char **end) {
    char *p;
    uint64_t size = parse_u64_prefix(text, &p, 0);
    unsigned shift = 0;
    switch (*p) {
    case 'K':
    case 'k': shift = 10; break;
    case 'M':
    case 'm': shift = 20; break;
    case 'G':
    case 'g': shift = 30; break;
    case 'T':
    case 't': shift = 40; break;
    case 'P':
    case 'p': shift = 50; break;
    case 'E':
    case 'e': shift = 60; break;
    default: break;
    }
    if (shift) {
        size <<= shift;
        p++;
    }
    if (end) *end = p;
    return size;
}
}
