// The command-line options that change the stub's own behaviour.
#include "efi_options.h"

#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "efi_call.h"
#include "efi_log.h"

extern "C" {
uint8_t stub_flag_nokaslr;
uint8_t stub_flag_noinitrd;
uint8_t stub_flag_no5lvl;
uint8_t stub_flag_nochunk;
uint8_t stub_flag_nosoftreserve;
uint8_t stub_flag_stop_pci_dma;
graphics_request_record graphics_request;
}

extern "C" bool soft_reserve_enabled() {
    return !stub_flag_nosoftreserve;
}

extern "C" bool str_starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

namespace {

bool item_ends(char c) {
    return c == 0 || c == ',';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

uint64_t parse_decimal(const char *&p) {
    uint64_t v = 0;
    while (is_digit(*p))
        v = v * 10 + uint64_t(*p++ - '0');
    return v;
}

// One "WxH[-suffix]" item; false when it fits no accepted form.
bool parse_resolution(const char *&p) {
    uint64_t width = parse_decimal(p);
    if (*p != 'x' || !is_digit(p[1])) return false;
    p++;
    uint64_t height = parse_decimal(p);
    int32_t format = -1;
    uint8_t depth = 0;
    if (*p == '-') {
        p++;
        if (str_starts_with(p, "rgb")) {
            format = 0;
            p += 3;
        } else if (str_starts_with(p, "bgr")) {
            format = 1;
            p += 3;
        } else if (is_digit(*p)) {
            depth = uint8_t(parse_decimal(p));
        } else {
            return false;
        }
    }
    if (!item_ends(*p)) return false;
    graphics_request.kind = 2;
    graphics_request.mode_or_width = uint32_t(width);
    graphics_request.height = uint32_t(height);
    graphics_request.pixel_format = format;
    graphics_request.depth = depth;
    return true;
}

void apply_efi_list(const char *list) {
    stub_flag_nochunk = option_list_has(list, "nochunk");
    stub_flag_nosoftreserve = option_list_has(list, "nosoftreserve");
    if (option_list_has(list, "disable_early_pci_dma")) stub_flag_stop_pci_dma = 1;
    if (option_list_has(list, "no_disable_early_pci_dma")) stub_flag_stop_pci_dma = 0;
    if (option_list_has(list, "debug")) efi_log_level = 10;
}

} // namespace

extern "C" void efi_parse_video_option(const char *text) {
    const char *p = text;
    while (*p) {
        bool accepted = false;
        if (str_starts_with(p, "mode=")) {
            char *end;
            uint64_t mode = parse_u64_prefix(p + 5, &end, 0);
            if (item_ends(*end)) {
                graphics_request.kind = 1;
                graphics_request.mode_or_width = uint32_t(mode);
                p = end;
                accepted = true;
            }
        } else if (is_digit(*p)) {
            const char *q = p;
            if (parse_resolution(q)) {
                p = q;
                accepted = true;
            }
        } else if (str_starts_with(p, "auto") && item_ends(p[4])) {
            graphics_request.kind = 3;
            p += 4;
            accepted = true;
        } else if (str_starts_with(p, "list") && item_ends(p[4])) {
            graphics_request.kind = 4;
            p += 4;
            accepted = true;
        }
        if (!accepted)
            while (!item_ends(*p))
                p++;
        if (*p == ',') p++;
    }
}

extern "C" efi_status efi_parse_cmdline_options(const char *cmdline) {
    if (!cmdline) return EFI_SUCCESS;
    size_t len = strnlen(cmdline, COMMAND_LINE_LIMIT);
    uint64_t buffer;
    efi_status status = efi_bs_allocate_pool(EFI_LOADER_DATA, len + 1, &buffer);
    if (status != EFI_SUCCESS) return status;
    char *copy = reinterpret_cast<char *>(uintptr_t(buffer));
    memcpy(copy, cmdline, len);
    copy[len] = 0;

    char *p = skip_whitespace(copy);
    while (*p) {
        char *name, *value;
        p = next_param_token(p, &name, &value);
        if (!value && strcmp(name, "--") == 0) break;
        if (strcmp(name, "nokaslr") == 0) {
            stub_flag_nokaslr = 1;
        } else if (strcmp(name, "quiet") == 0) {
            efi_log_level = 4;
        } else if (strcmp(name, "noinitrd") == 0) {
            stub_flag_noinitrd = 1;
        } else if (strcmp(name, "no5lvl") == 0) {
            stub_flag_no5lvl = 1;
        } else if (strcmp(name, "efi") == 0) {
            if (value) apply_efi_list(value);
        } else if (strcmp(name, "video") == 0) {
            if (value && str_starts_with(value, "efifb:")) efi_parse_video_option(value + 6);
        }
    }
    efi_bs_free_pool(buffer);
    return EFI_SUCCESS;
}
