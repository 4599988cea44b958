// Kernel command-line scanning: read-only lookups by name over the boot
// block's command line, and a token walk over a private writable copy.
#pragma once

#include <stdint.h>

enum : uint8_t {
    CHAR_CLASS_UPPER = 0x01,
    CHAR_CLASS_LOWER = 0x02,
    CHAR_CLASS_DIGIT = 0x04,
    CHAR_CLASS_CONTROL = 0x08,
    CHAR_CLASS_PUNCT = 0x10,
    CHAR_CLASS_SPACE = 0x20,
    CHAR_CLASS_HEX = 0x40,
    CHAR_CLASS_HARD_SPACE = 0x80,
};

// Lookups never read the byte at (address rounded down to 16) + this.
constexpr uint64_t CMDLINE_SCAN_WINDOW = 0x10000;

extern "C" {
// Latin-1 character classes.
extern const uint8_t char_class_table[256];

uint64_t get_cmdline_address(void);
int32_t cmdline_find_value_at(uint64_t address, const char *name, char *buffer, int32_t size);
int32_t cmdline_find_flag_at(uint64_t address, const char *name);
int32_t cmdline_find_value(const char *name, char *buffer, int32_t size);
int32_t cmdline_find_flag(const char *name);

char *skip_whitespace(char *text);
char *next_param_token(char *text, char **param, char **value);
bool option_list_has(const char *list, const char *word);
uint64_t parse_size_with_suffix(const char *text, char **end);
}

inline bool char_is_space(uint8_t c) {
    return char_class_table[c] & CHAR_CLASS_SPACE;
}
