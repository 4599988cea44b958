// Levelled messages on the firmware's text console.
#include "efi_log.h"

#include <stdarg.h>

#include "efi_call.h"
#include "efi_format.h"

extern "C" {
int32_t efi_log_level = 7;
}

extern "C" char message_level_of(const char *text) {
    char c = text[1];
    if ((c >= '0' && c <= '7') || c == 'c') return c;
    return 0;
}

extern "C" void firmware_puts16(const efi_char16 *text) {
    efi_con_out_output_string(text);
}

namespace {

// One code point from UTF-8; anything that is not a well-formed shortest
// sequence is taken as one Latin-1 byte.
uint32_t decode_utf8(const uint8_t *&s) {
    uint8_t b = *s;
    int n = 0;
    while (n < 8 && (b & (0x80 >> n)))
        n++;
    if (n >= 2 && n <= 4) {
        uint32_t value = b & (0x7f >> n);
        int i = 1;
        for (; i < n; i++) {
            uint8_t c = s[i];
            if (c < 0x80 || c > 0xbf) break;
            value = (value << 6) | (c & 0x3f);
        }
        if (i == n && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff) &&
            n - 1 == (value > 0x7f) + (value > 0x7ff) + (value > 0xffff)) {
            s += n;
            return value;
        }
    }
    s++;
    return b;
}

} // namespace

extern "C" void firmware_puts(const char *text) {
    efi_char16 chunk[128];
    int pending = 0;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    while (*s) {
        if (*s == '\n') chunk[pending++] = '\r';
        uint32_t cp = decode_utf8(s);
        if (cp > 0xffff) {
            chunk[pending++] = efi_char16(0xd7c0 + (cp >> 10));
            chunk[pending++] = efi_char16(0xdc00 + (cp & 0x3ff));
        } else {
            chunk[pending++] = efi_char16(cp);
        }
        if (*s == 0 || pending > 125) {
            chunk[pending] = 0;
            firmware_puts16(chunk);
            pending = 0;
        }
    }
}

extern "C" int efi_log_printf(const char *format, ...) {
    int level = -1;
    char c = 0;
    if (format[0] == '\001') {
        c = message_level_of(format);
        if (c >= '0' && c <= '7') level = c - '0';
    }
    if (level >= efi_log_level) return 0;
    if (level >= 0) firmware_puts("EFI stub: ");
    const char *text = c ? format + 2 : format;

    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = EFI_FMT(vsnprintf)(buffer, sizeof(buffer), text, args);
    va_end(args);
    firmware_puts(buffer);
    if (unsigned(n) > 255) {
        firmware_puts("[Message truncated]\n");
        return -1;
    }
    return n;
}
