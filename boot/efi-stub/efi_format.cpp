// The stub's bounded formatter: a fixed subset of conversions, UTF-16 strings
// converted to UTF-8, no 64-bit division, never writes past the buffer.
#include "efi_format.h"

#include <stdarg.h>

#include "boot_string.h"
#include "efi.h"

namespace {

constexpr int32_t PRECISION_NONE = 0x7fffffff;

struct out_buffer {
    char *buffer;
    size_t size;
    size_t count;

    void put(char c) {
        if (count < size) buffer[count] = c;
        count++;
    }
    // A character is stored whole or not at all; a NUL marks where it would
    // have begun so the text never ends inside it. It must also leave the
    // last byte free, or the closing NUL would cut it.
    void put_multi(const char *bytes, int n) {
        if (count + n < size) {
            for (int i = 0; i < n; i++)
                buffer[count + i] = bytes[i];
        } else if (count < size) {
            buffer[count] = 0;
        }
        count += n;
    }
    void pad(int n) {
        while (n-- > 0)
            put(' ');
    }
};

int fmt_read_int_arg(const char **p, va_list *args) {
    if (**p == '*') {
        (*p)++;
        return va_arg(*args, int);
    }
    uint32_t v = 0;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + uint32_t(*(*p)++ - '0');
    return int(v);
}

char *fmt_put_dec4(char *end, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        uint32_t q = (v * 0xCCD) >> 15;
        *--end = char('0' + (v - q * 10));
        v = q;
    }
    return end;
}

uint32_t fmt_put_dec4_div(char *end, uint32_t v) {
    uint32_t q = uint32_t((uint64_t(v) * 0x346DC5D7) >> 43);
    fmt_put_dec4(end, v - q * 10000);
    return q;
}

// Writes the digits of v backwards from end; returns their start.
char *put_digits(char *end, uint64_t v, int base, bool upper) {
    if (v == 0) return end;
    if (base == 10) {
        uint32_t q0 = uint32_t(v & 0xffff), q1 = uint32_t((v >> 16) & 0xffff);
        uint32_t q2 = uint32_t((v >> 32) & 0xffff), q3 = uint32_t(v >> 48);
        char *p = end;
        uint32_t carry = fmt_put_dec4_div(p, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
        p -= 4;
        carry = fmt_put_dec4_div(p, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
        p -= 4;
        carry = fmt_put_dec4_div(p, carry + 42 * q2 + 4749 * q3);
        p -= 4;
        carry = fmt_put_dec4_div(p, carry + 281 * q3);
        p -= 4;
        p = fmt_put_dec4(p, carry);
        while (p < end && *p == '0')
            p++;
        return p;
    }
    static const char digits[] = "0123456789ABCDEF";
    int shift = base == 8 ? 3 : 4;
    char *p = end;
    while (v) {
        char c = digits[v & uint64_t(base - 1)];
        *--p = upper ? c : char(c | 0x20);
        v >>= shift;
    }
    return p;
}

int utf8_length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

int utf8_encode(uint32_t cp, char *out) {
    int n = utf8_length(cp);
    if (n == 1) {
        out[0] = char(cp);
        return 1;
    }
    static const uint8_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (int i = n - 1; i > 0; i--) {
        out[i] = char(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    out[0] = char(lead[n] | cp);
    return n;
}

bool is_high_surrogate(uint16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(uint16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Load options need not be aligned (a wrapped option's text follows an odd
// length device path): units are read a byte at a time.
uint16_t utf16_unit(const uint16_t *s, int i) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(s) + 2 * i;
    return uint16_t(b[0] | (b[1] << 8));
}

// Decodes the next character of a UTF-16 text within `remaining` bytes of
// UTF-8. A unit is read only while some precision remains, so a text that
// ends exactly at its precision is never read past it.
bool next_utf16_char(const uint16_t *&s, int32_t remaining, uint32_t *cp) {
    if (remaining <= 0) return false;
    uint16_t u = utf16_unit(s, 0);
    if (u == 0) return false;
    uint32_t c;
    int used = 1;
    if (is_high_surrogate(u)) {
        if (remaining <= 3) return false;
        uint16_t next = utf16_unit(s, 1);
        if (is_low_surrogate(next)) {
            c = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(next) - 0xDC00);
            used = 2;
        } else {
            c = 0xFFFD;
        }
    } else if (is_low_surrogate(u)) {
        c = 0xFFFD;
    } else {
        c = u;
    }
    if (utf8_length(c) > remaining) return false;
    s += used;
    *cp = c;
    return true;
}

int32_t utf16_field_length(const uint16_t *s, int32_t precision) {
    int32_t len = 0;
    uint32_t cp;
    while (next_utf16_char(s, precision - len, &cp))
        len += utf8_length(cp);
    return len;
}

// Replays the walk of utf16_field_length under the same precision, so that a
// high surrogate is judged by the same remaining room.
void put_utf16(out_buffer &out, const uint16_t *s, int32_t precision, int32_t length) {
    int32_t done = 0;
    uint32_t cp;
    char bytes[4];
    while (done < length && next_utf16_char(s, precision - done, &cp)) {
        int n = utf8_encode(cp, bytes);
        if (n == 1)
            out.put(bytes[0]);
        else
            out.put_multi(bytes, n);
        done += n;
    }
}

} // namespace

extern "C" int EFI_FMT(vsnprintf)(char *buffer, size_t size, const char *format, va_list ap) {
    va_list args;
    va_copy(args, ap);
    out_buffer out{buffer, size, 0};
    const char *p = format;

    while (*p) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        p++;
        if (*p == '%') {
            out.put(*p++);
            continue;
        }
        bool left = false, plus = false, space = false, alt = false, zero = false;
        for (;; p++) {
            if (*p == '-')
                left = true;
            else if (*p == '+')
                plus = true;
            else if (*p == ' ')
                space = true;
            else if (*p == '#')
                alt = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        int width = fmt_read_int_arg(&p, &args);
        if (width < 0) {
            left = true;
            width = -width;
        }
        int precision = -1;
        if (*p == '.') {
            p++;
            precision = fmt_read_int_arg(&p, &args);
            if (precision < 0) precision = -1;
        }
        if (left || precision >= 0) zero = false;
        int qualifier = 0; // 'h', 'H' (hh), 'l'
        if (*p == 'h') {
            p++;
            qualifier = 'h';
            if (*p == 'h') {
                p++;
                qualifier = 'H';
            }
        } else if (*p == 'l') {
            p++;
            qualifier = 'l';
            if (*p == 'l') p++;
        }

        char conv = *p;
        if (conv) p++;
        uint64_t value = 0;
        int base = 10;
        bool is_signed = false, upper = false, is_pointer = false;
        switch (conv) {
        case 'd':
        case 'i':
            is_signed = true;
            if (qualifier == 'l')
                value = uint64_t(va_arg(args, long long));
            else if (qualifier == 'h')
                value = uint64_t(int64_t(short(va_arg(args, int))));
            else if (qualifier == 'H')
                value = uint64_t(int64_t((signed char)(va_arg(args, int))));
            else
                value = uint64_t(int64_t(va_arg(args, int)));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (qualifier == 'l')
                value = va_arg(args, unsigned long long);
            else if (qualifier == 'h')
                value = uint16_t(va_arg(args, unsigned int));
            else if (qualifier == 'H')
                value = uint8_t(va_arg(args, unsigned int));
            else
                value = va_arg(args, unsigned int);
            base = conv == 'o' ? 8 : conv == 'u' ? 10 : 16;
            upper = conv == 'X';
            break;
        case 'p':
            value = uint64_t(uintptr_t(va_arg(args, void *)));
            base = 16;
            is_pointer = true;
            if (precision < 0) precision = 16;
            break;
        case 'c':
        case 's': {
            char one = 0;
            const char *text = "";
            int32_t length = 0;
            const uint16_t *wide = nullptr;
            uint16_t unit[2] = {0, 0};
            if (conv == 'c' && qualifier == 'l') {
                unit[0] = uint16_t(va_arg(args, int));
                wide = unit;
                precision = -1;
            } else if (conv == 'c') {
                one = char(va_arg(args, int));
                text = &one;
                length = 1;
            } else {
                const void *arg = va_arg(args, const void *);
                if (precision < 0) precision = PRECISION_NONE;
                if (!arg) {
                    text = precision >= 6 ? "(null)" : "";
                    length = int32_t(strnlen(text, size_t(precision)));
                } else if (qualifier == 'l') {
                    wide = static_cast<const uint16_t *>(arg);
                } else {
                    text = static_cast<const char *>(arg);
                    length = int32_t(strnlen(text, size_t(precision)));
                }
            }
            if (wide) {
                if (precision < 0) precision = PRECISION_NONE;
                length = utf16_field_length(wide, precision);
            }
            if (!left) out.pad(width - length);
            if (wide)
                put_utf16(out, wide, precision, length);
            else
                for (int32_t i = 0; i < length; i++)
                    out.put(text[i]);
            if (left) out.pad(width - length);
            continue;
        }
        default: goto done;
        }

        {
            char sign = 0;
            if (is_signed) {
                if (int64_t(value) < 0) {
                    value = 0 - value;
                    sign = '-';
                } else if (plus) {
                    sign = '+';
                } else if (space) {
                    sign = ' ';
                }
            }
            char scratch[22];
            char *end = scratch + sizeof(scratch);
            char *digits = put_digits(end, value, base, upper);
            int ndigits = int(end - digits);
            int effective = precision < 0 ? 1 : precision;
            if (effective < ndigits) effective = ndigits;
            int prefix = 0;
            if (alt && base == 8 && ndigits == effective) effective++;
            if (alt && (base == 16 || is_pointer) && effective > 0) prefix = 2;
            int used = (sign ? 1 : 0) + prefix;
            if (zero && effective < width - used) effective = width - used;
            int field = used + effective;
            if (!left) out.pad(width - field);
            if (sign) out.put(sign);
            if (prefix) {
                out.put('0');
                out.put(upper ? 'X' : 'x');
            }
            for (int i = ndigits; i < effective; i++)
                out.put('0');
            for (int i = 0; i < ndigits; i++)
                out.put(digits[i]);
            if (left) out.pad(width - field);
        }
    }
done:
    va_end(args);
    if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return int(out.count);
}

extern "C" int EFI_FMT(snprintf)(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = EFI_FMT(vsnprintf)(buffer, size, format, args);
    va_end(args);
    return n;
}
