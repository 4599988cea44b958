// Arbitrary command lines into the decompressor's scanners: the lookups by
// name agree with a plain word split, the token walk stays inside its copy,
// the number parsers agree with strtoull, and the serial options program a
// sane port and speed.
//
// Input: a name selector, a buffer size, then the command line (at most the
// block's 2047 bytes; a NUL inside it ends it early, as for the boot image).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "serial.h"

namespace {

constexpr size_t CMDLINE_MAX = 2047;

const char *const known_names[] = {
    "acpi", "acpi_rsdp", "earlyprintk", "console", "nokaslr", "no5lvl", "mem",   "memmap",
    "efi",  "video",     "quiet",       "a",       "",        "=",      "acpi=",
};

bool lookup_space(uint8_t c) {
    return c >= 0x01 && c <= 0x20;
}

struct word {
    size_t start;
    std::string text;
};

// The words of the lookups: runs of bytes other than 0x01-0x20, up to the NUL.
std::vector<word> split(const std::string &line) {
    std::vector<word> words;
    for (size_t i = 0; i < line.size();) {
        if (lookup_space(uint8_t(line[i]))) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < line.size() && !lookup_space(uint8_t(line[j])))
            j++;
        words.push_back({i, line.substr(i, j - i)});
        i = j;
    }
    return words;
}

void check_value_lookup(const char *line, const std::string &text, const std::string &name,
                        int32_t size) {
    int32_t want = -1;
    std::string value;
    for (const word &w : split(text)) {
        if (w.text.compare(0, name.size() + 1, name + "=") == 0) {
            value = w.text.substr(name.size() + 1);
            want = int32_t(value.size());
        }
    }
    // Exactly the caller's size, so that a store past it is caught.
    size_t room = size > 0 ? size_t(size) : 0;
    std::unique_ptr<char[]> buffer(new char[room]);
    memset(buffer.get(), 'Z', room);
    int32_t got =
        cmdline_find_value_at(uint64_t(uintptr_t(line)), name.c_str(), buffer.get(), size);
    if (got != want) abort();
    if (room) {
        size_t kept = want < 0 ? 0 : std::min(value.size(), room - 1);
        if (memcmp(buffer.get(), value.data(), kept) != 0 || buffer[kept] != 0) abort();
    }
}

void check_flag_lookup(const char *line, const std::string &text, const std::string &name) {
    int32_t got = cmdline_find_flag_at(uint64_t(uintptr_t(line)), name.c_str());
    // The flag scanner compares a name's blanks with the line's, so such a
    // name may span words; no caller has one, and only safety is checked.
    for (char c : name)
        if (lookup_space(uint8_t(c))) return;
    int32_t want = 0;
    for (const word &w : split(text)) {
        if (w.text == name) {
            want = int32_t(w.start + 1);
            break;
        }
    }
    if (got != want) abort();
}

bool list_has(const std::string &list, const std::string &item) {
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        size_t end = comma == std::string::npos ? list.size() : comma;
        if (list.compare(at, end - at, item) == 0) return true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return false;
}

// parse_u64_prefix against strtoull, where the two mean the same thing: a
// text that starts with a digit, and no overflow (the boot parser wraps).
void check_numbers(const char *text) {
    if (text[0] < '0' || text[0] > '9') return;
    errno = 0;
    char *ref_end;
    unsigned long long ref = strtoull(text, &ref_end, 0);
    if (errno == ERANGE) {
        uint64_t v;
        if (parse_u64_strict(text, 0, &v) != -34) abort();
        return;
    }
    char *end;
    if (parse_u64_prefix(text, &end, 0) != ref || end != ref_end) abort();

    char *size_end;
    uint64_t size = parse_size_with_suffix(text, &size_end);
    if (size_end < end || size_end > end + 1) abort();
    if (size_end == end && size != ref) abort();
    if (size_end == end + 1) {
        static const char suffixes[] = "kmgtpe";
        const char *at = strchr(suffixes, *end | 0x20);
        if (!at || size != uint64_t(ref) << (10 * (at - suffixes + 1))) abort();
    }

    uint64_t v = 0;
    const char *rest = ref_end[0] == '\n' ? ref_end + 1 : ref_end;
    int status = parse_u64_strict(text, 0, &v);
    if (*rest ? status != -22 : (status != 0 || v != ref)) abort();
}

uint8_t read_zero(uint16_t) {
    return 0;
}
std::vector<uint16_t> ports_written;
void write_record(uint8_t, uint16_t port) {
    ports_written.push_back(port);
}
void write16_ignore(uint16_t, uint16_t) {}

void check_serial(const std::string &line) {
    char value[32];
    if (cmdline_find_value_at(uint64_t(uintptr_t(line.c_str())), "earlyprintk", value, 32) > 0) {
        uint16_t port = 0x1234;
        int32_t baud = 0;
        parse_earlyprintk(value, &port, &baud);
        if (baud <= 0) abort();
    }
    boot_block block{};
    block.header.cmdline_address_low = uint32_t(uintptr_t(line.c_str()));
    block.cmdline_address_high = uint32_t(uint64_t(uintptr_t(line.c_str())) >> 32);
    boot_block_ptr = &block;
    port_io_table = {read_zero, write_record, write16_ignore};
    serial_base = 0;
    ports_written.clear();
    early_serial_console_setup();
    // Only the UART's own eight registers are touched (port numbers are 16 bits).
    if (!serial_base && !ports_written.empty()) abort();
    for (uint16_t port : ports_written)
        if (uint16_t(port - serial_base) > 7) abort();
    boot_block_ptr = nullptr;
}

void walk_tokens(const std::string &text, const std::string &name) {
    // A private copy of exactly the line's size, as the option parsers make.
    size_t len = strnlen(text.c_str(), CMDLINE_MAX);
    std::unique_ptr<char[]> copy(new char[len + 1]);
    memcpy(copy.get(), text.c_str(), len);
    copy[len] = 0;
    char *const first = copy.get(), *const last = copy.get() + len;
    char *p = skip_whitespace(first);
    while (*p) {
        char *param, *value;
        char *next = next_param_token(p, &param, &value);
        if (next <= p || next > last || param < p || param > last) abort();
        if (value) {
            if (value <= param || value > last) abort();
            // A word with a comma in it spans items; no caller has one.
            if (name.find(',') == std::string::npos &&
                option_list_has(value, name.c_str()) != list_has(value, name))
                abort();
            check_numbers(value);
        }
        check_numbers(param);
        p = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    const int32_t buffer_size = int8_t(data[1]);
    data += 2;
    size -= 2;

    std::string name;
    if (selector & 0x80) {
        // A name of the input's own: up to its first NUL.
        size_t n = strnlen(reinterpret_cast<const char *>(data), std::min<size_t>(size, 32));
        name.assign(reinterpret_cast<const char *>(data), n);
        size_t used = std::min(size, n + 1);
        data += used;
        size -= used;
    } else {
        name = known_names[selector % (sizeof known_names / sizeof known_names[0])];
    }

    // The line in an allocation of exactly its size plus the NUL.
    size_t n = std::min(size, CMDLINE_MAX);
    std::unique_ptr<char[]> line(new char[n + 1]);
    memcpy(line.get(), data, n);
    line[n] = 0;
    const std::string text(line.get()); // up to the first NUL

    check_value_lookup(line.get(), text, name, buffer_size);
    check_flag_lookup(line.get(), text, name);
    if (cmdline_find_value_at(0, name.c_str(), nullptr, 0) != -1) abort();
    if (cmdline_find_flag_at(0, name.c_str()) != -1) abort();
    walk_tokens(text, name);
    check_serial(text);
    return 0;
}
