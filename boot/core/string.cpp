/*
 * Supplies memory and string routines and number parsers for the boot code. memcpy and memmove
 * share one forward copier, and memcpy hands an overlap it cannot copy forward to memmove. The
 * parsers share select_radix and digit_value: parse_ulong and parse_u64 rest on parse_u64_strict,
 * which takes the whole text or fails, while parse_u64_prefix stops at the first foreign character
 * and can report where.
 */
#include "boot_string.h"

#include "console.h"

// The compiler must not turn these loops back into calls to themselves.
#define ZK_NO_LIBCALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))

namespace {

typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

ZK_NO_LIBCALLS void copy_forward(uint8_t *d, const uint8_t *s, size_t count) {
    size_t words = count / 8;
    for (size_t i = 0; i < words; i++)
        reinterpret_cast<unaligned_u64 *>(d)[i] = reinterpret_cast<const unaligned_u64 *>(s)[i];
    for (size_t i = words * 8; i < count; i++)
        d[i] = s[i];
}

// Runs from the top down, so the source's tail is read before a destination that overlaps it from
// above overwrites it.
ZK_NO_LIBCALLS void copy_backward(uint8_t *d, const uint8_t *s, size_t count) {
    while (count) {
        count--;
        d[count] = s[count];
    }
}

// 16 marks a character that is no digit, the NUL included. The parse loops stop on a value not
// below the base, so a base above 16 would carry them past the end of the text.
int digit_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

bool is_hex_digit(uint8_t c) {
    return digit_value(c) < 16;
}

// Picks the radix and steps over a "0x" prefix where the rules allow one.
const char *select_radix(const char *text, unsigned int *base) {
    if (*base == 0) {
        if (text[0] == '0') {
            // A digit must follow the x here: "0x1f" is hexadecimal, but "0xg" is octal, giving 0
            // and stopping at the x.
            if ((text[1] | 0x20) == 'x' && is_hex_digit(uint8_t(text[2])))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    // An explicit base 16 skips the prefix without looking for a digit, so a bare "0x" leaves none
    // to read.
    if (*base == 16 && text[0] == '0' && (text[1] | 0x20) == 'x') text += 2;
    return text;
}

} // namespace

extern "C" {

ZK_NO_LIBCALLS void *ZK_LIBC(memset)(void *dest, int c, size_t count) {
    uint8_t *d = static_cast<uint8_t *>(dest);
    for (size_t i = 0; i < count; i++)
        d[i] = uint8_t(c);
    return dest;
}

void *ZK_LIBC(memmove)(void *dest, const void *src, size_t count) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
    // Forward copying works unless the destination starts inside the source: with count 16, a
    // destination 4 bytes above the source has to go backward, one 16 bytes above need not.
    if (d <= s || d - s >= count)
        copy_forward(static_cast<uint8_t *>(dest), static_cast<const uint8_t *>(src), count);
    else
        copy_backward(static_cast<uint8_t *>(dest), static_cast<const uint8_t *>(src), count);
    return dest;
}

void *ZK_LIBC(memcpy)(void *dest, const void *src, size_t count) {
    uintptr_t d = reinterpret_cast<uintptr_t>(dest), s = reinterpret_cast<uintptr_t>(src);
    if (d > s && d - s < count) {
        boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
        return ZK_LIBC(memmove)(dest, src, count);
    }
    copy_forward(static_cast<uint8_t *>(dest), static_cast<const uint8_t *>(src), count);
    return dest;
}

// Tells only equal from different, so the result cannot order two blocks.
int ZK_LIBC(memcmp)(const void *a, const void *b, size_t count) {
    const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < count; i++)
        if (x[i] != y[i]) return 1;
    return 0;
}

int ZK_LIBC(strcmp)(const char *a, const char *b) {
    const uint8_t *x = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(b);
    while (*x && *x == *y) {
        x++;
        y++;
    }
    return int(*x) - int(*y);
}

int ZK_LIBC(strncmp)(const char *a, const char *b, size_t limit) {
    const uint8_t *x = reinterpret_cast<const uint8_t *>(a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(b);
    for (size_t i = 0; i < limit; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
        if (!x[i]) break;
    }
    return 0;
}

size_t ZK_LIBC(strlen)(const char *s) {
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t ZK_LIBC(strnlen)(const char *s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n])
        n++;
    return n;
}

char *ZK_LIBC(strstr)(const char *haystack, const char *needle) {
    size_t n = ZK_LIBC(strlen)(needle);
    if (!n) return const_cast<char *>(haystack);
    // The needle holds no NUL within its n bytes, so a comparison near the end of the haystack
    // stops at the haystack's NUL and reads no further.
    for (; *haystack; haystack++)
        if (!ZK_LIBC(memcmp)(haystack, needle, n)) return const_cast<char *>(haystack);
    return nullptr;
}

char *ZK_LIBC(strchr)(const char *s, int c) {
    for (;; s++) {
        if (*s == char(c)) return const_cast<char *>(s);
        if (!*s) return nullptr;
    }
}

int parse_u64_strict(const char *text, unsigned int base, uint64_t *result) {
    text = select_radix(text, &base);
    uint64_t value = 0;
    bool overflow = false, any = false;
    for (;; text++) {
        unsigned d = unsigned(digit_value(uint8_t(*text)));
        if (d >= base) break;
        // Tests value * base + d against the 64-bit limit without computing it. In base 10,
        // 1844674407370955161 may still take a final 5, which gives the maximum, but not a 6.
        if (value > (UINT64_MAX - d) / base) overflow = true;
        value = value * base + d;
        any = true;
    }
    // Overflow outranks trailing text as an error, and *result is written only on success.
    if (overflow) return -34;
    if (!any) return -22;
    if (text[0] == '\n') text++;
    if (text[0]) return -22;
    *result = value;
    return 0;
}

int parse_u64(const char *text, unsigned int base, uint64_t *result) {
    if (*text == '+') text++;
    return parse_u64_strict(text, base, result);
}

int parse_ulong(const char *text, unsigned int base, unsigned long *result) {
    uint64_t value;
    int status = parse_u64(text, base, &value);
    if (!status) *result = value;
    return status;
}

uint64_t parse_u64_prefix(const char *text, char **end, unsigned int base) {
    text = select_radix(text, &base);
    uint64_t value = 0;
    for (;; text++) {
        unsigned d = unsigned(digit_value(uint8_t(*text)));
        if (d >= base) break;
        value = value * base + d;
    }
    if (end) *end = const_cast<char *>(text);
    return value;
}
}
