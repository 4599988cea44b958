// The test loader: a multiboot program that hands the image given as its
// first module a boot_block and enters it through boot_entry32 or
// boot_entry64, as a 32-bit or 64-bit boot-protocol loader does.
//
// Options (the loader's own command line, after its file name):
//   entry32 | entry64   the entry to use (default entry32)
//   load=ADDRESS        where the protected-mode part goes (default 0x100000)
//   crafted             hand over a carelessly built block: the image's first
//                       sector copied in (sentinel 0xff), fields outside the
//                       kept ranges poisoned, a marker in a kept one
//   poison              the same poison on a properly built block (sentinel
//                       0, address high words left 0), which the image must
//                       pass on untouched
//   -- TEXT             the kernel command line, when the module has none
// The image's command line is the module's string after the file name. A
// second module is the initial RAM disk. Errors end QEMU with
// isa-debug-exit value 3.

#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "com1.h"
#include "mem_routines.h"

namespace {

struct __attribute__((packed)) multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;
    uint32_t mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;
    uint32_t string;
    uint32_t reserved;
};

struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size; // of the rest of the entry
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

constexpr uint32_t multiboot_loader_magic = 0x2badb002;
constexpr uint32_t info_has_memory = 1u << 0;
constexpr uint32_t info_has_cmdline = 1u << 2;
constexpr uint32_t info_has_modules = 1u << 3;
constexpr uint32_t info_has_mmap = 1u << 6;

constexpr uint32_t header_start = 0x1f1;
constexpr uint32_t default_load = 0x100000;
constexpr uint32_t loader_failure = 3;

alignas(4096) boot_block block;
alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdpt[512];
alignas(4096) uint64_t page_directories[4][512];
char command_line[COMMAND_LINE_LIMIT + 1];

} // namespace

extern "C" {
extern uint8_t __loader_start[];
extern uint8_t __loader_end[];
[[noreturn]] void enter_image32(uint32_t entry, uint32_t block);
[[noreturn]] void enter_image64(uint32_t entry, uint32_t block, uint32_t top_table);
[[noreturn]] void loader_main(uint32_t magic, uint32_t info_address);
}

namespace {

void *copy_overlapping(void *d, const void *s, size_t n) {
    auto *p = static_cast<uint8_t *>(d);
    auto *q = static_cast<const uint8_t *>(s);
    if (p <= q) return memcpy(d, s, n);
    while (n--)
        p[n] = q[n];
    return d;
}

[[noreturn]] void fail(const char *why) {
    com1::write("loader: error: ");
    com1::write(why);
    com1::write("\n");
    com1::debug_exit(loader_failure);
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

const char *skip_spaces(const char *s) {
    while (is_space(*s))
        ++s;
    return s;
}

// Length of the word at s.
uint32_t word_length(const char *s) {
    uint32_t n = 0;
    while (s[n] && !is_space(s[n]))
        ++n;
    return n;
}

bool word_is(const char *s, uint32_t n, const char *w) {
    uint32_t i = 0;
    for (; i < n && w[i]; ++i)
        if (s[i] != w[i]) return false;
    return i == n && !w[i];
}

bool parse_number(const char *s, uint32_t n, uint32_t &out) {
    uint32_t base = 10, i = 0;
    if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, i = 2;
    if (i == n) return false;
    uint64_t v = 0;
    for (; i < n; ++i) {
        char c = s[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            return false;
        v = v * base + d;
        if (v > 0xffffffffu) return false;
    }
    out = uint32_t(v);
    return true;
}

struct options {
    bool entry64;
    bool crafted;
    bool poison;
    uint32_t load;
    const char *fallback_cmdline; // text after "--", or null
};

options parse_options(const char *cmdline) {
    options o{false, false, false, default_load, nullptr};
    if (!cmdline) return o;
    const char *s = skip_spaces(cmdline);
    s += word_length(s); // the loader's own file name
    for (s = skip_spaces(s); *s; s = skip_spaces(s)) {
        uint32_t n = word_length(s);
        if (word_is(s, n, "entry32"))
            o.entry64 = false;
        else if (word_is(s, n, "entry64"))
            o.entry64 = true;
        else if (word_is(s, n, "crafted"))
            o.crafted = true;
        else if (word_is(s, n, "poison"))
            o.poison = true;
        else if (n > 5 && word_is(s, 5, "load=")) {
            if (!parse_number(s + 5, n - 5, o.load)) fail("bad load= address");
        } else if (word_is(s, n, "--")) {
            o.fallback_cmdline = skip_spaces(s + n);
            return o;
        } else {
            fail("unknown option");
        }
        s += n;
    }
    return o;
}

void set_command_line(const char *text, uint32_t limit) {
    if (limit == 0 || limit > COMMAND_LINE_LIMIT) limit = COMMAND_LINE_LIMIT;
    uint32_t n = 0;
    while (n < limit && text[n]) {
        command_line[n] = text[n];
        ++n;
    }
    command_line[n] = 0;
    block.header.cmdline_address_low = uint32_t(uintptr_t(command_line));
    block.cmdline_address_high = 0;
}

void fill_memory_map(const multiboot_info &info) {
    uint32_t count = 0;
    if (info.flags & info_has_mmap) {
        uint32_t at = info.mmap_addr, end = info.mmap_addr + info.mmap_length;
        while (at < end && count < MEMORY_MAP_MAX) {
            auto &e = *reinterpret_cast<const multiboot_mmap_entry *>(uintptr_t(at));
            block.memory_map[count].address = e.base;
            block.memory_map[count].size = e.length;
            block.memory_map[count].type = e.type;
            ++count;
            at += e.size + 4;
        }
    } else if (info.flags & info_has_memory) {
        block.memory_map[0] = {0, uint64_t(info.mem_lower) << 10, MEMORY_MAP_USABLE};
        block.memory_map[1] = {0x100000, uint64_t(info.mem_upper) << 10, MEMORY_MAP_USABLE};
        count = 2;
    }
    if (count == 0) fail("no memory information from the multiboot loader");
    block.memory_map_count = uint8_t(count);
    if (info.flags & info_has_memory) block.alt_memory_kib = info.mem_upper;
}

// The text screen as the BIOS left it (its data area), as a loader that
// started from the BIOS reports it: the image writes its messages there.
void fill_screen() {
    // Hidden from the compiler, which takes addresses this low for null.
    uintptr_t at = 0x400;
    asm("" : "+r"(at));
    const auto *bda = reinterpret_cast<const volatile uint8_t *>(at);
    block.screen.video_mode = bda[0x49];
    block.screen.text_columns = bda[0x4a];
    block.screen.text_rows = uint8_t(bda[0x84] + 1);
    block.screen.cursor_x = bda[0x50];
    block.screen.cursor_y = bda[0x51];
}

// Poison the reserved bytes outside the kept ranges and mark a kept reserved
// range, so the kernel can tell what the image cleared and what it kept.
// A crafted block also gets garbage in the fields that sanitising must clear
// before anything reads them.
void poison_block(bool crafted) {
    auto *b = reinterpret_cast<uint8_t *>(&block);
    if (crafted) {
        block.acpi_root_pointer = 0xdeadbeefcafef00dull;
        block.initrd_address_high = 0x5a5a5a5a;
        block.initrd_size_high = 0x5a5a5a5a;
        block.cmdline_address_high = 0x5a5a5a5a;
        block.sentinel = 0xff;
    }
    memset(b + 0x054, 0xa5, 4);
    memset(b + 0x078, 0xa5, 8);
    memset(b + 0x0cc, 0xa5, 0x70);
    memset(block.display_id_block, 0xa5, sizeof(block.display_id_block));
    block.keyboard_status = 0xa5;
    memset(b + 0x1ed, 0xa5, 2);
    b[0x1f0] = 0xa5;
    memset(b + 0x26c, 0xa5, 0x24);
    memset(b + 0xcd0, 0xa5, 0x30);
    memset(b + 0xeec, 0xa5, 0x114);
    memcpy(b + 0x058, "ZK-KEEP!", 8);
}

// First 4 GiB one to one with 2 MiB pages.
uint32_t build_identity_map() {
    for (uint32_t i = 0; i < 4; ++i) {
        pdpt[i] = uint64_t(uintptr_t(page_directories[i])) | 0x3;
        for (uint32_t j = 0; j < 512; ++j)
            page_directories[i][j] = (uint64_t(i) << 30) | (uint64_t(j) << 21) | 0x83;
    }
    pml4[0] = uint64_t(uintptr_t(pdpt)) | 0x3;
    return uint32_t(uintptr_t(pml4));
}

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
    return a < b_end && b < a_end;
}

} // namespace

extern "C" [[noreturn]] void loader_main(uint32_t magic, uint32_t info_address) {
    com1::init();
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    const auto &info = *reinterpret_cast<const multiboot_info *>(uintptr_t(info_address));
    const char *own_cmdline = (info.flags & info_has_cmdline)
                                  ? reinterpret_cast<const char *>(uintptr_t(info.cmdline))
                                  : nullptr;
    options opt = parse_options(own_cmdline);

    if (!(info.flags & info_has_modules) || info.mods_count == 0) fail("no image module");
    const auto *mods = reinterpret_cast<const multiboot_module *>(uintptr_t(info.mods_addr));
    const auto *image = reinterpret_cast<const uint8_t *>(uintptr_t(mods[0].mod_start));
    uint32_t image_size = mods[0].mod_end - mods[0].mod_start;
    if (image_size < header_start + sizeof(image_header)) fail("image too short for a header");
    const auto &header = *reinterpret_cast<const image_header *>(image + header_start);
    if (header.header_magic[0] != 'H' || header.header_magic[1] != 'd' ||
        header.header_magic[2] != 'r' || header.header_magic[3] != 'S')
        fail("image has no HdrS header");
    uint32_t setup_sectors = header.setup_sector_count ? header.setup_sector_count : 4;
    uint32_t protected_offset = (setup_sectors + 1) * 512;
    if (protected_offset >= image_size) fail("image has no protected-mode part");
    uint32_t protected_size = image_size - protected_offset;

    // The protected part, with room for the boot stack that boot_entry32 puts
    // after its initialised data, must stay clear of the loader and the block.
    uint64_t span = uint64_t(header.protected_part_paragraphs) * 16;
    if (span < protected_size) span = protected_size;
    span += 0x10000;
    if (uint64_t(opt.load) + span > 0x100000000ull) fail("load address too high");
    if (overlaps(opt.load, opt.load + span, uintptr_t(__loader_start), uintptr_t(__loader_end)))
        fail("image would overlap the loader");

    if (opt.crafted)
        memcpy(&block, image, 512);
    else
        fill_screen();
    memcpy(&block.header, &header, sizeof(image_header));
    block.header.loader_type = 0xff;

    const char *args = nullptr;
    if (const char *s = reinterpret_cast<const char *>(uintptr_t(mods[0].string))) {
        s = skip_spaces(s);
        s += word_length(s);
        if (*s) args = s + 1;
    }
    if (!args) args = opt.fallback_cmdline;
    if (args) set_command_line(args, header.cmdline_limit);

    if (info.mods_count >= 2) {
        block.header.initrd_address_low = mods[1].mod_start;
        block.header.initrd_size_low = mods[1].mod_end - mods[1].mod_start;
    }
    fill_memory_map(info);
    if (opt.crafted || opt.poison) poison_block(opt.crafted);

    copy_overlapping(reinterpret_cast<void *>(uintptr_t(opt.load)), image + protected_offset,
                     protected_size);

    com1::write("loader: ");
    com1::write(opt.entry64 ? "entry64" : "entry32");
    com1::write(opt.crafted ? " crafted" : opt.poison ? " poison" : "");
    com1::write(" image ");
    com1::write_hex(opt.load);
    com1::write(" block ");
    com1::write_hex(uintptr_t(&block));
    com1::write("\n");

    uint32_t block_address = uint32_t(uintptr_t(&block));
    if (opt.entry64) enter_image64(opt.load + 0x200, block_address, build_identity_map());
    enter_image32(opt.load, block_address);
}
