// The setup's formatter: a small printf over 32-bit arguments.
#include "setup.h"

#include "boot_string.h"

namespace {

enum : uint32_t {
    FLAG_ZERO = 1,
    FLAG_SIGN = 2, // signed conversion
    FLAG_PLUS = 4,
    FLAG_SPACE = 8,
    FLAG_LEFT = 16,
    FLAG_SPECIAL = 32,
    FLAG_SMALL = 64, // lower-case digits
};

const char digits[] = "0123456789ABCDEF";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int32_t skip_number(const char **s) {
    int32_t n = 0;
    while (is_digit(**s))
        n = n * 10 + *(*s)++ - '0';
    return n;
}

} // namespace

char *format_number(char *out, uint32_t value, uint32_t base, int32_t width, int32_t precision,
                    uint32_t flags) {
    if (base < 2 || base > 16) return out;
    char locase = (flags & FLAG_SMALL) ? 0x20 : 0;
    if (flags & FLAG_LEFT) flags &= ~uint32_t(FLAG_ZERO);
    char pad = (flags & FLAG_ZERO) ? '0' : ' ';
    char sign = 0;
    if (flags & FLAG_SIGN) {
        if (int32_t(value) < 0) {
            sign = '-';
            value = 0u - value;
            width--;
        } else if (flags & FLAG_PLUS) {
            sign = '+';
            width--;
        } else if (flags & FLAG_SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (flags & FLAG_SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }
    char tmp[34];
    int32_t i = 0;
    if (value == 0) tmp[i++] = '0';
    while (value) {
        tmp[i++] = char(digits[value % base] | locase);
        value /= base;
    }
    if (i > precision) precision = i;
    width -= precision;
    if (!(flags & (FLAG_ZERO | FLAG_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign) *out++ = sign;
    if (flags & FLAG_SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = char('X' | locase);
        }
    }
    if (!(flags & FLAG_LEFT))
        while (width-- > 0)
            *out++ = pad;
    while (i < precision--)
        *out++ = '0';
    while (i-- > 0)
        *out++ = tmp[i];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

extern "C" int setup_vsprintf(char *buffer, const char *fmt, va_list args) {
    char *out = buffer;
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }
        uint32_t flags = 0;
        for (;;) {
            ++fmt;
            if (*fmt == '-')
                flags |= FLAG_LEFT;
            else if (*fmt == '+')
                flags |= FLAG_PLUS;
            else if (*fmt == ' ')
                flags |= FLAG_SPACE;
            else if (*fmt == '#')
                flags |= FLAG_SPECIAL;
            else if (*fmt == '0')
                flags |= FLAG_ZERO;
            else
                break;
        }
        int32_t width = -1;
        if (is_digit(*fmt)) {
            width = skip_number(&fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= FLAG_LEFT;
            }
        }
        int32_t precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = skip_number(&fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0) precision = 0;
        }
        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

        uint32_t base = 10;
        switch (*fmt) {
        case 'c':
            if (!(flags & FLAG_LEFT))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = char(va_arg(args, int));
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char *s = va_arg(args, const char *);
            int32_t len = int32_t(strnlen(s, size_t(uint32_t(precision))));
            if (!(flags & FLAG_LEFT))
                while (len < width--)
                    *out++ = ' ';
            for (int32_t i = 0; i < len; ++i)
                *out++ = *s++;
            while (len < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= FLAG_ZERO;
            }
            flags |= FLAG_SMALL;
            out = format_number(out, uint32_t(uintptr_t(va_arg(args, void *))), 16, width,
                                precision, flags);
            continue;
        case 'n': *va_arg(args, int *) = int(out - buffer); continue;
        case '%': *out++ = '%'; continue;
        case 'o': base = 8; break;
        case 'x':
            flags |= FLAG_SMALL;
            base = 16;
            break;
        case 'X': base = 16; break;
        case 'd':
        case 'i': flags |= FLAG_SIGN; break;
        case 'u': break;
        default:
            *out++ = '%';
            if (*fmt)
                *out++ = *fmt;
            else
                --fmt;
            continue;
        }
        uint32_t value = va_arg(args, uint32_t);
        if (qualifier == 'h') {
            value = (flags & FLAG_SIGN) ? uint32_t(int32_t(int16_t(value))) : (value & 0xffff);
        }
        out = format_number(out, value, base, width, precision, flags);
    }
    *out = 0;
    return int(out - buffer);
}
