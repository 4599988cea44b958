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
//   mmap=BASE:SIZE:TYPE;...   this memory map instead of the multiboot one
//   initrd-at=ADDR, cmdline-at=ADDR, block-at=ADDR
//                       the initial RAM disk, the command line or the block
//                       copied to ADDR (for placement to steer clear of)
//   data=ADDR:TYPE:LEN;...    a boot_data_entry chain, LEN data bytes each
//   indirect=ADDR:TARGET:LEN;...
//                       indirect entries (linked after the data entries)
//                       that describe LEN bytes at TARGET
//   data-cycle          the last entry links back to the first
//   acpi-root=ADDR      acpi_root_pointer
//   efi=64|32           a fake UEFI system table whose configuration table
//                       points at the firmware's RSDP, by the GUID that
//                       efi-acpi=2|1|none names (default 2)
//   efi-mmap=START:PAGES:TYPE:ATTR;...  a UEFI memory map in efi_boot_info,
//                       descriptors efi-stride=N bytes apart (default 0x30),
//                       copied to efi-mmap-at=ADDR when given
//   entry16             back to real mode: the setup sectors at seg=, the
//                       protected-mode part at load=, a jump to seg:0x200,
//                       as a real-mode boot loader does; its options:
//     seg=SEGMENT       where the setup goes (default 0x1000)
//     ss=SEGMENT        a stack segment other than the setup's
//     stack=SP          the stack pointer (default 0xfff0)
//     heap-end=OFFSET   setup_heap_end (default 0xfe00); noheap leaves
//                       load_flags bit 7 clear
//     type=N            loader_type (default 0xff)
//     oldcmdline        the command line through the old protocol (0xA33F at
//                       0x20, at 0x9000:0xf000); nocmdline hands none
//     hook              a realmode_hook that reports on COM1
//     a20=off           address line 20 masked before the jump
//   efi32               be a minimal 32-bit UEFI firmware (efi32.cpp): lay
//                       the PE image out at load= and enter its 32-bit PE
//                       entry, or with
//   handover            its 32-bit handover entry, with the block
//   hp-status=N         what HandleProtocol returns (default 0x8000000e)
//   bad-signature       a system table with a wrong signature
//   -- TEXT             the kernel command line, when the module has none
// The image's command line is the module's string after the file name. A
// second module is the initial RAM disk. Errors end QEMU with
// isa-debug-exit value 3.

#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "com1.h"
#include "efi32.h"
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
extern const uint8_t realmode_start[];
extern const uint8_t realmode_end[];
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

int memcmp_bytes(const uint8_t *a, const char *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != uint8_t(b[i])) return 1;
    return 0;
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

bool parse_number64(const char *s, uint32_t n, uint64_t &out) {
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
        // No 64-bit division in this 32-bit program.
        if (v >> (base == 16 ? 60 : 59)) return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

bool parse_number(const char *s, uint32_t n, uint32_t &out) {
    uint64_t v;
    if (!parse_number64(s, n, v) || v > 0xffffffffu) return false;
    out = uint32_t(v);
    return true;
}

// A list "a:b:c;a:b:c;..." of up to max_items items of exactly fields
// numbers each, into values (item-major). Returns the item count.
uint32_t parse_list(const char *s, uint32_t n, uint32_t fields, uint64_t *values,
                    uint32_t max_items, const char *what) {
    uint32_t items = 0, field = 0, start = 0;
    for (uint32_t i = 0; i <= n; ++i) {
        bool end_item = i == n || s[i] == ';';
        if (!end_item && s[i] != ':') continue;
        if (items >= max_items || field >= fields) fail(what);
        if (!parse_number64(s + start, i - start, values[items * fields + field])) fail(what);
        ++field;
        start = i + 1;
        if (end_item) {
            if (field != fields) fail(what);
            field = 0;
            ++items;
        }
    }
    return items;
}

constexpr uint32_t max_list_items = 32;

struct options {
    bool entry64;
    bool crafted;
    bool poison;
    uint32_t load;
    const char *fallback_cmdline; // text after "--", or null
    uint32_t mmap_count;
    uint64_t mmap[max_list_items * 3];
    uint64_t initrd_at, cmdline_at, block_at, acpi_root;
    uint32_t data_count;
    uint64_t data[max_list_items * 3];
    uint32_t indirect_count;
    uint64_t indirect[max_list_items * 3];
    bool data_cycle;
    uint32_t efi_bits; // 0, 32 or 64
    uint32_t efi_acpi; // 2, 1 or 0
    uint32_t efi_mmap_count;
    uint64_t efi_mmap[max_list_items * 4];
    uint64_t efi_stride;
    uint64_t efi_mmap_at;
    bool entry16;
    uint32_t seg, ss, stack, heap_end, type;
    bool ss_given, noheap, oldcmdline, nocmdline, hook, a20_off;
    bool efi32, handover, bad_signature;
    uint32_t hp_status; // what HandleProtocol returns in efi32 mode
};

// Value of an option "name=VALUE" at s (n bytes), or null.
const char *value_of(const char *s, uint32_t n, const char *name, uint32_t &value_length) {
    uint32_t k = 0;
    while (name[k])
        ++k;
    if (n <= k || !word_is(s, k, name)) return nullptr;
    value_length = n - k;
    return s + k;
}

uint64_t number_option(const char *v, uint32_t n, const char *what) {
    uint64_t x;
    if (!parse_number64(v, n, x)) fail(what);
    return x;
}

options loader_options;

options &parse_options(const char *cmdline) {
    options &o = loader_options;
    o.load = default_load;
    o.efi_acpi = 2;
    o.efi_stride = 0x30;
    o.seg = 0x1000;
    o.stack = 0xfff0;
    o.heap_end = 0xfe00;
    o.type = 0xff;
    o.hp_status = 0x8000000e; // EFI_NOT_FOUND
    if (!cmdline) return o;
    const char *s = skip_spaces(cmdline);
    s += word_length(s); // the loader's own file name
    for (s = skip_spaces(s); *s; s = skip_spaces(s)) {
        uint32_t n = word_length(s), vn = 0;
        if (word_is(s, n, "entry32"))
            o.entry64 = false;
        else if (word_is(s, n, "entry64"))
            o.entry64 = true;
        else if (word_is(s, n, "crafted"))
            o.crafted = true;
        else if (word_is(s, n, "poison"))
            o.poison = true;
        else if (word_is(s, n, "efi32"))
            o.efi32 = true;
        else if (word_is(s, n, "handover"))
            o.handover = true;
        else if (word_is(s, n, "bad-signature"))
            o.bad_signature = true;
        else if (const char *v = value_of(s, n, "hp-status=", vn)) {
            if (!parse_number(v, vn, o.hp_status)) fail("bad hp-status= value");
        } else if (n > 5 && word_is(s, 5, "load=")) {
            if (!parse_number(s + 5, n - 5, o.load)) fail("bad load= address");
        } else if (word_is(s, n, "data-cycle")) {
            o.data_cycle = true;
        } else if (const char *v = value_of(s, n, "mmap=", vn)) {
            o.mmap_count = parse_list(v, vn, 3, o.mmap, max_list_items, "bad mmap= list");
        } else if (const char *v = value_of(s, n, "initrd-at=", vn)) {
            o.initrd_at = number_option(v, vn, "bad initrd-at= address");
        } else if (const char *v = value_of(s, n, "cmdline-at=", vn)) {
            o.cmdline_at = number_option(v, vn, "bad cmdline-at= address");
        } else if (const char *v = value_of(s, n, "block-at=", vn)) {
            o.block_at = number_option(v, vn, "bad block-at= address");
        } else if (const char *v = value_of(s, n, "acpi-root=", vn)) {
            o.acpi_root = number_option(v, vn, "bad acpi-root= address");
        } else if (const char *v = value_of(s, n, "data=", vn)) {
            o.data_count = parse_list(v, vn, 3, o.data, max_list_items, "bad data= list");
        } else if (const char *v = value_of(s, n, "indirect=", vn)) {
            o.indirect_count =
                parse_list(v, vn, 3, o.indirect, max_list_items, "bad indirect= list");
        } else if (const char *v = value_of(s, n, "efi=", vn)) {
            o.efi_bits = uint32_t(number_option(v, vn, "bad efi= width"));
            if (o.efi_bits != 32 && o.efi_bits != 64) fail("bad efi= width");
        } else if (const char *v = value_of(s, n, "efi-acpi=", vn)) {
            o.efi_acpi =
                word_is(v, vn, "none") ? 0 : uint32_t(number_option(v, vn, "bad efi-acpi="));
            if (o.efi_acpi > 2) fail("bad efi-acpi=");
        } else if (const char *v = value_of(s, n, "efi-mmap=", vn)) {
            o.efi_mmap_count =
                parse_list(v, vn, 4, o.efi_mmap, max_list_items, "bad efi-mmap= list");
        } else if (const char *v = value_of(s, n, "efi-mmap-at=", vn)) {
            o.efi_mmap_at = number_option(v, vn, "bad efi-mmap-at= address");
        } else if (const char *v = value_of(s, n, "efi-stride=", vn)) {
            o.efi_stride = number_option(v, vn, "bad efi-stride=");
            if (o.efi_stride > 0x100) fail("bad efi-stride=");
        } else if (word_is(s, n, "entry16")) {
            o.entry16 = true;
        } else if (n > 4 && word_is(s, 4, "seg=")) {
            if (!parse_number(s + 4, n - 4, o.seg) || o.seg > 0x9000) fail("bad seg=");
        } else if (n > 3 && word_is(s, 3, "ss=")) {
            if (!parse_number(s + 3, n - 3, o.ss) || o.ss > 0x9f00) fail("bad ss=");
            o.ss_given = true;
        } else if (n > 6 && word_is(s, 6, "stack=")) {
            if (!parse_number(s + 6, n - 6, o.stack) || o.stack > 0xffff) fail("bad stack=");
        } else if (n > 9 && word_is(s, 9, "heap-end=")) {
            if (!parse_number(s + 9, n - 9, o.heap_end) || o.heap_end > 0xffff)
                fail("bad heap-end=");
        } else if (n > 5 && word_is(s, 5, "type=")) {
            if (!parse_number(s + 5, n - 5, o.type) || o.type > 0xff) fail("bad type=");
        } else if (word_is(s, n, "noheap")) {
            o.noheap = true;
        } else if (word_is(s, n, "oldcmdline")) {
            o.oldcmdline = true;
        } else if (word_is(s, n, "nocmdline")) {
            o.nocmdline = true;
        } else if (word_is(s, n, "hook")) {
            o.hook = true;
        } else if (word_is(s, n, "a20=off")) {
            o.a20_off = true;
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

void *at_address(uint64_t address, uint64_t size) {
    if (address == 0 || address + size > 0x100000000ull) fail("address beyond 4 GiB");
    return reinterpret_cast<void *>(uintptr_t(address));
}

void put_u32(uint8_t *p, uint32_t v) {
    memcpy(p, &v, 4);
}
void put_u64(uint8_t *p, uint64_t v) {
    memcpy(p, &v, 8);
}

void replace_memory_map(const options &o) {
    for (uint32_t i = 0; i < o.mmap_count; ++i)
        block.memory_map[i] = {o.mmap[3 * i], o.mmap[3 * i + 1], uint32_t(o.mmap[3 * i + 2])};
    block.memory_map_count = uint8_t(o.mmap_count);
}

// The chain: data entries in the order given, then the indirect ones.
void build_chain(const options &o) {
    uint8_t *first = nullptr, *last = nullptr;
    auto link = [&](uint8_t *entry) {
        if (last)
            put_u64(last, uint64_t(uintptr_t(entry)));
        else
            first = entry;
        last = entry;
    };
    for (uint32_t i = 0; i < o.data_count; ++i) {
        uint32_t length = uint32_t(o.data[3 * i + 2]);
        auto *e = static_cast<uint8_t *>(at_address(o.data[3 * i], 16 + uint64_t(length)));
        put_u64(e, 0);
        put_u32(e + 8, uint32_t(o.data[3 * i + 1]));
        put_u32(e + 12, length);
        memset(e + 16, 0x5a, length);
        link(e);
    }
    for (uint32_t i = 0; i < o.indirect_count; ++i) {
        auto *e = static_cast<uint8_t *>(at_address(o.indirect[3 * i], 16 + 24));
        put_u64(e, 0);
        put_u32(e + 8, BOOT_DATA_INDIRECT);
        put_u32(e + 12, 24);
        put_u32(e + 16, BOOT_DATA_MEMORY_MAP_EXT);
        put_u32(e + 20, 0);
        put_u64(e + 24, o.indirect[3 * i + 2]);
        put_u64(e + 32, o.indirect[3 * i + 1]);
        link(e);
    }
    if (o.data_cycle && last) put_u64(last, uint64_t(uintptr_t(first)));
    block.header.boot_data_head = uint64_t(uintptr_t(first));
}

constexpr uint8_t acpi20_guid[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                     0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr uint8_t acpi10_guid[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                     0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
constexpr uint8_t other_guid[16] = {0x5a, 0x4b, 0x2d, 0x54, 0x45, 0x53, 0x54};
alignas(16) uint8_t fake_systab[0x78];
alignas(16) uint8_t fake_config[2 * 24];
alignas(16) uint8_t fake_efi_map[max_list_items * 0x100];

uint32_t firmware_rsdp() {
    for (uint32_t at = 0xe0000; at < 0x100000; at += 16)
        if (!memcmp_bytes(reinterpret_cast<const uint8_t *>(uintptr_t(at)), "RSD PTR ", 8))
            return at;
    return 0;
}

// A system table with two configuration entries: an unrelated one, then the
// firmware's RSDP under the GUID asked for (or a second unrelated one).
void build_efi(const options &o) {
    bool wide = o.efi_bits == 64;
    uint32_t entry = wide ? 24 : 20;
    const uint8_t *guid = o.efi_acpi == 2   ? acpi20_guid
                          : o.efi_acpi == 1 ? acpi10_guid
                                            : other_guid;
    memcpy(fake_config, other_guid, 16);
    memcpy(fake_config + entry, guid, 16);
    fake_config[entry + 15] ^= o.efi_acpi == 0 ? 1 : 0;
    uint32_t rsdp = firmware_rsdp();
    if (wide) {
        put_u64(fake_config + 16, 0x1000);
        put_u64(fake_config + entry + 16, rsdp);
        put_u64(fake_systab + 0x68, 2);
        put_u64(fake_systab + 0x70, uint64_t(uintptr_t(fake_config)));
    } else {
        put_u32(fake_config + 16, 0x1000);
        put_u32(fake_config + entry + 16, rsdp);
        put_u32(fake_systab + 0x40, 2);
        put_u32(fake_systab + 0x44, uint32_t(uintptr_t(fake_config)));
    }
    memcpy(block.efi.loader_signature, wide ? "EL64" : "EL32", 4);
    block.efi.system_table_low = uint32_t(uintptr_t(fake_systab));
    block.efi.system_table_high = 0;

    uint32_t stride = uint32_t(o.efi_stride);
    memset(fake_efi_map, 0, sizeof fake_efi_map);
    for (uint32_t i = 0; i < o.efi_mmap_count; ++i) {
        // Fields that a short stride cuts off are not written.
        uint8_t d[0x28];
        put_u32(d, uint32_t(o.efi_mmap[4 * i + 2]));
        put_u32(d + 4, 0);
        put_u64(d + 8, o.efi_mmap[4 * i]);
        put_u64(d + 0x10, 0);
        put_u64(d + 0x18, o.efi_mmap[4 * i + 1]);
        put_u64(d + 0x20, o.efi_mmap[4 * i + 3]);
        memcpy(fake_efi_map + i * stride, d, stride < 0x28 ? stride : 0x28);
    }
    uint32_t map_size = o.efi_mmap_count * stride;
    uint32_t map = uint32_t(uintptr_t(fake_efi_map));
    if (o.efi_mmap_at) {
        memcpy(at_address(o.efi_mmap_at, map_size), fake_efi_map, map_size);
        map = uint32_t(o.efi_mmap_at);
    }
    block.efi.memory_map_low = map;
    block.efi.memory_map_high = 0;
    block.efi.memory_map_size = map_size;
    block.efi.descriptor_size = stride;
    block.efi.descriptor_version = 1;
}

bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
    return a < b_end && b < a_end;
}

uint8_t *at_linear(uint32_t address) {
    uintptr_t p = address;
    asm("" : "+r"(p)); // low addresses are not pointers to nothing
    return reinterpret_cast<uint8_t *>(p);
}

// A far routine of ours for realmode_hook: reports, then masks interrupts
// and NMIs as the hook must.
constexpr uint32_t hook_address = 0x80000;
void put_hook() {
    static const char text[] = "realmode-hook: called\r\n";
    uint8_t *p = at_linear(hook_address);
    *p++ = 0xfa;                           // cli
    *p++ = 0xba, *p++ = 0xf8, *p++ = 0x03; // mov $0x3f8, %dx
    for (const char *c = text; *c; ++c) {
        *p++ = 0xb0, *p++ = uint8_t(*c); // mov $c, %al
        *p++ = 0xee;                     // out %al, %dx
    }
    *p++ = 0xb0, *p++ = 0x80; // mov $0x80, %al
    *p++ = 0xe6, *p++ = 0x70; // out %al, $0x70
    *p++ = 0xcb;              // lret
}

// Masks address line 20 through port 0x92 and reports whether 1 MiB now
// wraps, so that a test knows the setup had to turn it on.
void mask_a20() {
    uint8_t v;
    asm volatile("inb $0x92, %0" : "=a"(v));
    v &= uint8_t(~0x03);
    asm volatile("outb %0, $0x92" : : "a"(v));
    volatile uint32_t *low = reinterpret_cast<volatile uint32_t *>(at_linear(0x600));
    volatile uint32_t *high = reinterpret_cast<volatile uint32_t *>(at_linear(0x100600));
    uint32_t saved = *low;
    *low = 0x12345678;
    *high = 0x87654321;
    bool wraps = *low == 0x87654321;
    *low = saved;
    com1::write(wraps ? "loader: a20 masked\n" : "loader: a20 still on\n");
}

// As a real-mode boot loader: the setup sectors at seg:0, the rest at load,
// the header filled in, and a jump to seg:0x200 in real mode.
[[noreturn]] void load_real_mode(const options &opt, const uint8_t *image,
                                 uint32_t protected_offset, uint32_t protected_size,
                                 const char *args, const multiboot_info &info,
                                 const multiboot_module *mods) {
    uint32_t base = opt.seg << 4;
    memcpy(at_linear(base), image, protected_offset);
    copy_overlapping(at_linear(opt.load), image + protected_offset, protected_size);
    auto &h = *reinterpret_cast<image_header *>(at_linear(base + header_start));
    h.loader_type = uint8_t(opt.type);
    if (opt.noheap) {
        h.load_flags &= uint8_t(~LOAD_FLAG_HEAP_END_SET);
    } else {
        h.load_flags |= LOAD_FLAG_HEAP_END_SET;
        h.setup_heap_end = uint16_t(opt.heap_end);
    }
    h.protected_entry = opt.load;
    if (info.mods_count >= 2) {
        h.initrd_address_low = mods[1].mod_start;
        h.initrd_size_low = mods[1].mod_end - mods[1].mod_start;
    }
    if (args && !opt.nocmdline) {
        // Right above a low setup's segment, or inside a high one's.
        uint32_t at = opt.oldcmdline              ? 0x9f000
                      : base + 0x10000 <= 0x90000 ? base + 0x10000
                                                  : base + 0x9000;
        uint32_t n = 0;
        for (; args[n] && n < COMMAND_LINE_LIMIT; ++n)
            at_linear(at)[n] = uint8_t(args[n]);
        at_linear(at)[n] = 0;
        if (opt.oldcmdline) {
            uint16_t words[2] = {0xa33f, 0xf000};
            memcpy(at_linear(base + 0x20), words, 4);
            h.cmdline_address_low = 0;
        } else {
            h.cmdline_address_low = at;
        }
    }
    if (opt.hook) {
        put_hook();
        h.realmode_hook = (hook_address >> 4) << 16;
    }
    com1::write("loader: entry16 setup ");
    com1::write_hex(base);
    com1::write(" image ");
    com1::write_hex(opt.load);
    com1::write("\n");
    if (opt.a20_off) mask_a20();
    constexpr uint32_t realmode_base = 0x7000; // REALMODE_BASE of start.S
    memcpy(at_linear(realmode_base), realmode_start, uint32_t(realmode_end - realmode_start));
    using enter_image16 = void (*)(uint32_t cs, uint32_t ss, uint32_t sp, uint32_t ds);
    reinterpret_cast<enter_image16>(at_linear(realmode_base))(
        opt.seg + 0x20, opt.ss_given ? opt.ss : opt.seg, opt.stack, opt.seg);
    for (;;)
        asm volatile("hlt");
}

} // namespace

uint32_t modules_start, modules_end;

void loader_fail(const char *why) {
    fail(why);
}

bool loader_overlaps(uint32_t start, uint32_t end) {
    return overlaps(start, end, uintptr_t(__loader_start), uintptr_t(__loader_end)) ||
           overlaps(start, end, modules_start, modules_end);
}

extern "C" [[noreturn]] void loader_main(uint32_t magic, uint32_t info_address) {
    com1::init();
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader");
    const auto &info = *reinterpret_cast<const multiboot_info *>(uintptr_t(info_address));
    const char *own_cmdline = (info.flags & info_has_cmdline)
                                  ? reinterpret_cast<const char *>(uintptr_t(info.cmdline))
                                  : nullptr;
    options &opt = parse_options(own_cmdline);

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

    if (opt.entry16) {
        const char *args16 = nullptr;
        if (const char *s = reinterpret_cast<const char *>(uintptr_t(mods[0].string))) {
            s = skip_spaces(s);
            s += word_length(s);
            if (*s) args16 = s + 1;
        }
        if (!args16) args16 = opt.fallback_cmdline;
        load_real_mode(opt, image, protected_offset, protected_size, args16, info, mods);
    }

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

    if (args && opt.cmdline_at) {
        uint32_t n = 0;
        while (command_line[n])
            ++n;
        memcpy(at_address(opt.cmdline_at, n + 1), command_line, n + 1);
        block.header.cmdline_address_low = uint32_t(opt.cmdline_at);
    }
    if (info.mods_count >= 2) {
        uint32_t address = mods[1].mod_start, size = mods[1].mod_end - mods[1].mod_start;
        if (opt.initrd_at) {
            memcpy(at_address(opt.initrd_at, size),
                   reinterpret_cast<const void *>(uintptr_t(address)), size);
            address = uint32_t(opt.initrd_at);
        }
        block.header.initrd_address_low = address;
        block.header.initrd_size_low = size;
    }
    fill_memory_map(info);
    if (opt.mmap_count) replace_memory_map(opt);
    if (opt.data_count || opt.indirect_count) build_chain(opt);
    if (opt.acpi_root) block.acpi_root_pointer = opt.acpi_root;
    if (opt.efi_bits) build_efi(opt);
    if (opt.crafted || opt.poison) poison_block(opt.crafted);

    if (opt.efi32) {
        modules_start = mods[0].mod_start;
        modules_end = mods[info.mods_count - 1].mod_end;
        run_efi32(image, image_size,
                  efi32_options{opt.load, protected_offset, opt.handover, opt.bad_signature,
                                opt.hp_status},
                  &block);
    }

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
    if (opt.block_at) {
        memcpy(at_address(opt.block_at, sizeof block), &block, sizeof block);
        block_address = uint32_t(opt.block_at);
    }
    if (opt.entry64) enter_image64(opt.load + 0x200, block_address, build_identity_map());
    enter_image32(opt.load, block_address);
}
