// The image's UTF-16 LoadOptions turned into the kernel command line.
#include "efi_cmdline.h"

#include "boot_block.h"
#include "cmdline.h"
#include "efi_bytes.h"
#include "efi_call.h"
#include "efi_format.h"
#include "efi_log.h"
#include "efi_tpm.h"

extern "C" {
uint8_t load_option_warned_descriptor;
uint8_t load_option_warned_optional_data;
}

namespace {

constexpr uint32_t LOAD_OPTION_ATTRIBUTES_ALLOWED = 0x00001f09;

} // namespace

extern "C" void efi_unwrap_load_option(uint64_t *options, uint32_t *size) {
    const uint8_t *start = reinterpret_cast<const uint8_t *>(uintptr_t(*options));
    uint32_t total = *size;
    if (!start || total < 6) return;
    if (load_le32(start) & ~LOAD_OPTION_ATTRIBUTES_ALLOWED) return;
    uint32_t path_length = load_le16(start + 4);

    uint32_t pos = 6;
    for (;;) {
        if (total - pos < 2) return;
        uint16_t unit = load_le16(start + pos);
        pos += 2;
        if (unit == 0) break;
    }

    uint32_t path_start = pos;
    for (;;) {
        uint32_t remaining = total - pos;
        if (remaining < 4) return;
        uint8_t type = start[pos], subtype = start[pos + 1];
        uint32_t length = load_le16(start + pos + 2);
        if (length < 4 || length > remaining) return;
        pos += length;
        if ((type & 0x7f) == 0x7f && subtype == 0xff) break;
    }
    if (pos - path_start != path_length) return;

    if (!load_option_warned_descriptor) {
        load_option_warned_descriptor = 1;
        efi_log_printf(EFI_LOG_WARN
                       "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!load_option_warned_optional_data) {
        load_option_warned_optional_data = 1;
        efi_log_printf(EFI_LOG_WARN
                       "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
    uint32_t rest = total - pos;
    *options = rest ? uint64_t(uintptr_t(start + pos)) : 0;
    *size = rest;
}

extern "C" char *efi_load_options_to_cmdline(uint64_t loaded_image, int *size) {
    uint64_t options;
    uint32_t options_size;
    if (efi_is_64bit()) {
        auto *image =
            reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(loaded_image));
        options = image->load_options;
        options_size = image->load_options_size;
    } else {
        auto *image =
            reinterpret_cast<efi_loaded_image_layout<uint32_t> *>(uintptr_t(loaded_image));
        options = image->load_options;
        options_size = image->load_options_size;
    }
    // No text behind a non-zero size is an empty command line, never a read
    // at address 0.
    if (!options) options_size = 0;

    if (options_size) efi_measure_tagged_data(options, options_size, 1);
    efi_unwrap_load_option(&options, &options_size);
    if (!options) options_size = 0;

    const uint16_t *text = reinterpret_cast<const uint16_t *>(uintptr_t(options));
    // The text may start at an odd address (after an unwrapped descriptor).
    const uint8_t *text_bytes = reinterpret_cast<const uint8_t *>(text);
    auto unit_at = [&](uint32_t i) { return load_le16(text_bytes + 2 * i); };
    uint32_t units = options_size / 2;
    int bytes = 0, last_space = 0;
    bool in_quotes = false;
    for (uint32_t i = 0; i < units; i++) {
        uint16_t u = unit_at(i);
        if (u <= 0x7f) {
            if (u == 0 || u == '\n') break;
            if (u == '"')
                in_quotes = !in_quotes;
            else if (char_is_space(uint8_t(u)) && !in_quotes)
                last_space = bytes;
            bytes += 1;
        } else if (u <= 0x7ff) {
            bytes += 2;
        } else if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 == units) break;
            if (unit_at(i + 1) >= 0xdc00 && unit_at(i + 1) <= 0xdfff) {
                i++;
                bytes += 4;
            } else {
                bytes += 3;
            }
        } else {
            bytes += 3;
        }
        if (bytes > int(COMMAND_LINE_LIMIT)) {
            efi_log_printf(EFI_LOG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                           last_space);
            bytes = last_space;
            break;
        }
    }

    uint64_t buffer;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, uint64_t(bytes) + 1, &buffer) != EFI_SUCCESS)
        return nullptr;
    char *cmdline = reinterpret_cast<char *>(uintptr_t(buffer));
    EFI_FMT(snprintf)(cmdline, size_t(bytes) + 1, "%.*ls", bytes, units ? text : nullptr);
    *size = bytes + 1;
    return cmdline;
}
