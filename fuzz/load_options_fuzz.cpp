// Arbitrary LoadOptions bytes (any size, odd too, in a buffer of exactly that
// size) through the stub's conversion to the command line and its option
// parsers, on the simulated firmware of the stub's host tests. The command
// line must be a prefix of a plain UTF-16 to UTF-8 conversion of the text and
// fit the block's limit. The same options name "initrd=" files on a volume
// of two small files: every run must close what it opened and, unless it
// published a RAM disk of exactly the files named, give back every page.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_block.h"
#include "efi_call.h"
#include "efi_cmdline.h"
#include "efi_initrd.h"
#include "efi_log.h"
#include "efi_options.h"
#include "efi_placement.h"
#include "efi_sim.h"
#include "stub_env.h"

namespace {

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// The text up to a NUL or line feed; a lone surrogate is U+FFFD, a high
// surrogate in the last unit is dropped.
std::string reference(const uint8_t *bytes, uint32_t size) {
    std::string out;
    uint32_t units = size / 2;
    auto unit = [&](uint32_t i) { return uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    for (uint32_t i = 0; i < units; i++) {
        uint16_t u = unit(i);
        if (u == 0 || u == '\n') break;
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 == units) break;
            uint16_t next = unit(i + 1);
            if (next >= 0xdc00 && next <= 0xdfff) {
                put_utf8(out, 0x10000 + ((uint32_t(u) - 0xd800) << 10) + (next - 0xdc00));
                i++;
            } else {
                put_utf8(out, 0xfffd);
            }
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            put_utf8(out, 0xfffd);
        } else {
            put_utf8(out, u);
        }
    }
    return out;
}

void check_initrd_files(efi_sim::firmware &fw, uint64_t image) {
    constexpr uint64_t device = 0x7000;
    fw.add_region(fw.arena(), 64, EFI_CONVENTIONAL_MEMORY);
    reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(image))->device_handle = device;
    fw.install_file_system(device);
    fw.files[u"a"].bytes.assign(5000, 0xa1);
    fw.files[u"b"].bytes.assign(300, 0xb2);
    stub_env::reset_stub_globals();
    efi_system_table = fw.system_table();
    uint64_t pages = fw.loader_data_pages();
    uint64_t record = 0;
    efi_status status = efi_load_initial_ramdisk(image, 0x3fffffff, ~0ull, &record);
    if (fw.files_open != 0) abort();
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) abort();
    if (!record) {
        if (fw.loader_data_pages() != pages) abort();
        return;
    }
    std::vector<uint8_t> want;
    for (auto &name : fw.opened) {
        auto &bytes = fw.files[name].bytes;
        want.insert(want.end(), bytes.begin(), bytes.end());
    }
    auto *r = reinterpret_cast<const uint64_t *>(uintptr_t(record));
    if (r[1] != want.size() || memcmp(reinterpret_cast<const void *>(uintptr_t(r[0])), want.data(),
                                      want.size()) != 0)
        abort();
    if (fw.loader_data_pages() - pages != (want.size() + 4095) / 4096) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x10000) return 0;
    efi_sim::firmware fw;
    // The whole environment once (its reset also clears the fake CPU's 1 MiB
    // of low memory, which these paths never touch); the stub's globals on
    // every run.
    static bool environment = (stub_env::reset(), true);
    (void)environment;
    stub_env::reset_stub_globals();
    efi_system_table = fw.system_table();
    efi_log_level = 0; // nothing printed

    // Exactly sized, so that a read past LoadOptionsSize is caught; none at
    // all for an empty input.
    std::unique_ptr<uint8_t[]> options(size ? new uint8_t[size] : nullptr);
    if (size) memcpy(options.get(), data, size);
    uint64_t image = fw.make_loaded_image_raw(uint64_t(uintptr_t(options.get())), uint32_t(size));

    // Where the text lies once a descriptor wrapped round it is taken off.
    uint64_t text = uint64_t(uintptr_t(options.get()));
    uint32_t text_size = uint32_t(size);
    efi_unwrap_load_option(&text, &text_size);
    const uint64_t start = uint64_t(uintptr_t(options.get()));
    if (text && (text < start || text + text_size > start + size)) abort();
    stub_env::reset_stub_globals();
    efi_system_table = fw.system_table();

    int cmdline_size = -1;
    char *cmdline = efi_load_options_to_cmdline(image, &cmdline_size);
    if (!cmdline) abort();
    if (cmdline_size < 1 || uint32_t(cmdline_size) > COMMAND_LINE_LIMIT + 1) abort();
    if (size_t(cmdline_size) != fw.pool_size(uint64_t(uintptr_t(cmdline)))) abort();
    size_t len = strlen(cmdline);
    if (len + 1 > size_t(cmdline_size)) abort();
    // Up to one dropped high surrogate (3 bytes) short of the counted size.
    if (len + 4 < size_t(cmdline_size)) abort();
    std::string want =
        text ? reference(reinterpret_cast<const uint8_t *>(uintptr_t(text)), text_size)
             : std::string();
    if (want.compare(0, len, cmdline, len) != 0) abort();

    efi_find_memmap_override(cmdline);
    if (efi_parse_cmdline_options(cmdline) != EFI_SUCCESS) abort();
    efi_parse_video_option(cmdline);
    if (fw.pools_outstanding() != 1) abort(); // the command line itself

    check_initrd_files(fw, image);
    return 0;
}
