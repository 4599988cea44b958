// The test kernel: checks how the boot image entered it and what the block
// holds, and reports on COM1 (kernel_report.h).

#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "efi_report.h"
#include "kernel_layout.h"
#include "kernel_report.h"

namespace {

// Checks the state the kernel was started in and prints each fact to COM1. kernel_main drives it:
// report::begin comes first, then the CPU state and run address, the boot block, the page tables
// and the relocations, until report::finish leaves. A failed check calls fail, which keeps the
// first reason and returns, so later facts are still printed. The block's contents are reported
// only once a header magic or an EFI loader signature vouches for it. Relocation probes locate
// themselves by self-relative offsets, so the table can be read wherever the kernel runs.
struct probe_entry {
    int32_t kind;
    int32_t place; // offsets from the word that holds them
    int32_t target;
    int32_t addend;
};

} // namespace

// Hidden, so that the compiler reaches them RIP-relative and not through a
// GOT entry that the linker would turn into an absolute address.
#pragma GCC visibility push(hidden)
extern "C" {
// Only the addresses of _text and _end matter; they bound the running image.
extern const uint8_t _text[];
extern const uint8_t _end[];
extern const uint64_t kernel_data_magic;
extern const probe_entry reloc_probe_table[];
extern const uint32_t reloc_probe_count;
// Both probes carry their patched 32-bit field three bytes after their first byte;
// check_relocations relies on that distance.
uint64_t probe_32s_call();
uint64_t probe_inverse_call();
void report_devices(const boot_block &b);
[[noreturn]] void kernel_main(uint64_t entry_rflags, uint64_t block_address);
}
#include "mem_routines.h"
#pragma GCC visibility pop

namespace {

using report::fail;
using report::four_gib;
using report::put_printable;
using report::two_mib;

// Assembled from bytes, so that relocated fields and packed records may sit at any alignment.
uint64_t load_u64(uint64_t address) {
    auto *p = reinterpret_cast<const volatile uint8_t *>(address);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

uint32_t load_u32(uint64_t address) {
    auto *p = reinterpret_cast<const volatile uint8_t *>(address);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The page tables the kernel was entered on, walked from CR3.
namespace tables {

// Bits 12 to 51, the physical address in an entry; this strips the flag bits below and the
// no-execute bit above.
constexpr uint64_t FRAME = 0x000ffffffffff000;
// A translated address has at most 52 bits, so all ones cannot be mistaken for one.
constexpr uint64_t NOT_MAPPED = ~uint64_t(0);

uint64_t read_cr3() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

unsigned levels() {
    // CR4 bit 12 is LA57, which adds a fifth level.
    return report::read_cr4() & (1u << 12) ? 5 : 4;
}

// Where an access to va goes, or NOT_MAPPED.
uint64_t translate(uint64_t va) {
    // The low bits of CR3 are not part of the address. The result is used directly as a pointer,
    // here and for each lower table, so the walk needs the tables themselves to be
    // identity-mapped.
    uint64_t table = read_cr3() & FRAME;
    for (int level = int(levels()); level >= 1; --level) {
        // Each level resolves nine bits above the 12-bit page offset: the shift is 12 at level 1,
        // 21 at level 2, 30 at level 3 and 39 at level 4.
        unsigned shift = 12 + 9 * unsigned(level - 1);
        uint64_t e = reinterpret_cast<const volatile uint64_t *>(table)[(va >> shift) & 511];
        if (!(e & 1)) return NOT_MAPPED;
        // Bit 7 marks a large page at levels 2 and 3 only; in a level 1 entry the same bit is a
        // memory-type bit.
        bool leaf = level == 1 || ((level == 2 || level == 3) && (e & 0x80));
        if (leaf) {
            uint64_t size = uint64_t(1) << shift;
            // For a 2 MiB leaf at 0x200000 and va 0x2abcde, the page gives 0x200000 and the offset
            // 0xabcde. Clearing the bits below the page size also removes the memory-type bit 12
            // of a large entry.
            return ((e & FRAME) & ~(size - 1)) | (va & (size - 1));
        }
        table = e & FRAME;
    }
    return NOT_MAPPED;
}

bool mapped(uint64_t start, uint64_t size) {
    // Starts at the page that holds start, so partly used pages count: 16 bytes at 0x1ff8 check
    // both 0x1000 and 0x2000. A page mapped elsewhere fails just like one that is absent.
    for (uint64_t a = start & ~uint64_t(0xfff); a < start + size; a += 0x1000)
        if (translate(a) != a) return false;
    // With size 0 and an aligned start the loop does not run, so the start address is checked on
    // its own.
    return size == 0 ? translate(start) == start : true;
}

// Every present leaf maps its addresses to themselves; the first one that
// does not, else 0 with ok set.
bool all_leaves_identity(uint64_t table, int level, uint64_t base, uint64_t *bad) {
    // base holds the address bits picked by the levels above, and each call adds its own index at
    // this shift before it descends.
    unsigned shift = 12 + 9 * unsigned(level - 1);
    for (uint64_t i = 0; i < 512; ++i) {
        uint64_t e = reinterpret_cast<const volatile uint64_t *>(table)[i];
        if (!(e & 1)) continue;
        uint64_t va = base | i << shift;
        // The upper half of the top table covers canonical high addresses. With four levels, index
        // 511 becomes 0xffffff8000000000. No frame address reaches that high, so a present leaf
        // there counts as not identity.
        if (level == int(levels()) && i >= 256) va |= ~uint64_t(0) << (shift + 9); // sign extension
        bool leaf = level == 1 || ((level == 2 || level == 3) && (e & 0x80));
        if (leaf) {
            uint64_t size = uint64_t(1) << shift;
            if (((e & FRAME) & ~(size - 1)) != va) {
                *bad = va;
                // The first mismatch ends the whole recursion; on success bad is left as the
                // caller set it.
                return false;
            }
        } else if (!all_leaves_identity(e & FRAME, level - 1, va, bad)) {
            return false;
        }
    }
    return true;
}

} // namespace tables

void report_paging(const boot_block *b, uint64_t run_start, uint64_t run_end) {
    com1::line_dec("paging-levels", tables::levels());
    com1::line_hex("cr3", tables::read_cr3());
    // sidt stores a 2-byte limit directly followed by an 8-byte base; without packing, base would
    // be read from offset 8 instead of 2.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } idt;
    asm volatile("sidt %0" : "=m"(idt));
    com1::line_hex("idt-limit", idt.limit);
    com1::line_hex("idt-base", idt.base);

    uint64_t bad = 0;
    const char *wrong = nullptr;
    // The tests form one chain, so only the first problem is named.
    if (!tables::all_leaves_identity(tables::read_cr3() & tables::FRAME, int(tables::levels()), 0, &bad))
        wrong = "a leaf is no identity mapping";
    else if (!tables::mapped(run_start, run_end - run_start))
        wrong = "kernel not mapped";
    else if (b && !tables::mapped(uint64_t(b), sizeof(boot_block)))
        wrong = "boot block not mapped";
    else if (b) {
        uint64_t cmdline = boot_block_cmdline_address(b);
        // Only the first byte of the command line is checked here.
        if (cmdline && !tables::mapped(cmdline, 1)) wrong = "command line not mapped";
        uint64_t at = b->header.boot_data_head;
        // The count ends a chain that loops, and a recorded problem ends it early.
        for (unsigned n = 0; !wrong && at && n < 4096; ++n) {
            // The header must be mapped before its length and next fields can be read; the payload
            // is checked afterwards with that length.
            if (!tables::mapped(at, sizeof(boot_data_entry))) {
                wrong = "chain entry not mapped";
                break;
            }
            const auto *e = reinterpret_cast<const volatile boot_data_entry *>(at);
            if (!tables::mapped(at, sizeof(boot_data_entry) + e->length)) wrong = "chain entry not mapped";
            at = e->next;
        }
    }
    com1::key("identity-map");
    if (wrong) {
        com1::write(wrong);
        // bad is set only by the leaf walk, so the other problems are printed without an address.
        if (bad) {
            com1::write(" at ");
            com1::write_hex(bad);
        }
        com1::write("\n");
        fail(wrong);
    } else {
        com1::write("ok\n");
    }
}

void report_entry_state(uint64_t rflags) {
    com1::line_hex("entry-rflags", rflags);
    com1::line_hex("cs", report::read_cs());
    com1::line_hex("efer", report::read_efer());
    com1::line_hex("cr0", report::read_cr0());
    com1::line_hex("cr4", report::read_cr4());
    report::check_cpu_mode(rflags);
}

// The ranges the image keeps when it sanitises a block, and the one field
// outside them that it writes itself (acpi_root_pointer, reported apart).
constexpr uint16_t kept_ranges[][2] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 8},     {0x060, 0x10},  {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 4},
    {0x1e4, 4},    {0x1e8, 1},    {0x1e9, 1},     {0x1ea, 1},     {0x290, 0x40},
    {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4},
};

// Fields the BIOS setup writes outside the kept ranges, and the reserved
// bytes right after the header (a loader that copies a longer header from
// the image puts the setup's first bytes there): they get lines of their
// own (display-id-*, keyboard-status, reserved-26c-nonzero) instead.
bool reported_apart(uint32_t offset) {
    // The last range begins at 0x26c because the kept header range starts at 0x1f1 and is 0x7b
    // bytes long: 0x1f1 + 0x7b = 0x26c.
    return (offset >= 0x140 && offset < 0x1c0) || offset == 0x1eb ||
           (offset >= 0x26c && offset < 0x290);
}

bool kept_or_image_written(uint32_t offset) {
    if (offset >= 0x070 && offset < 0x078) return true;
    if (reported_apart(offset)) return true;
    // Each pair is a start and a length, with the end excluded: {0x1e4, 4} covers 0x1e4 to 0x1e7.
    for (auto &r : kept_ranges)
        if (offset >= r[0] && offset < uint32_t(r[0]) + r[1]) return true;
    return false;
}

void report_command_line(const boot_block &b) {
    uint64_t address = boot_block_cmdline_address(&b);
    com1::line_hex("cmdline-address", address);
    com1::line_hex("cmdline-high", b.cmdline_address_high);
    com1::key("cmdline");
    if (address == 0) {
        com1::write("(none)\n");
        return;
    }
    // The scan below may read COMMAND_LINE_LIMIT + 1 bytes, terminator included, so all of them
    // must lie below 4 GiB.
    if (address + COMMAND_LINE_LIMIT + 1 > four_gib) {
        com1::write("(not mapped)\n");
        fail("command line above 4 GiB");
        return;
    }
    auto *s = reinterpret_cast<const volatile uint8_t *>(address);
    uint32_t n = 0;
    while (n <= COMMAND_LINE_LIMIT && s[n])
        put_printable(s[n++]);
    com1::write("\n");
    // Text of exactly the limit stops at its terminator with n equal to the limit and passes. One
    // more character takes n to the limit plus one, and that fails.
    if (n > COMMAND_LINE_LIMIT) fail("command line longer than 2047 bytes");
}

void report_initrd(const boot_block &b) {
    uint64_t address = b.header.initrd_address_low | uint64_t(b.initrd_address_high) << 32;
    uint64_t size = b.header.initrd_size_low | uint64_t(b.initrd_size_high) << 32;
    com1::line_hex("initrd-address", address);
    com1::line_hex("initrd-size", size);
    com1::line_hex("initrd-address-high", b.initrd_address_high);
    com1::line_hex("initrd-size-high", b.initrd_size_high);
    // A missing initrd is no failure, and one whose first 16 bytes do not fit below 4 GiB gets
    // only its address and size lines.
    if (address == 0 || size == 0 || address + 16 > four_gib) return;
    com1::key("initrd-head");
    if (!tables::mapped(address, size < 16 ? size : 16)) {
        com1::write("(not mapped)\n");
        return;
    }
    for (uint64_t i = 0; i < size && i < 16; ++i) {
        uint8_t c = reinterpret_cast<const volatile uint8_t *>(address)[i];
        com1::put("0123456789abcdef"[c >> 4]);
        com1::put("0123456789abcdef"[c & 0xf]);
    }
    com1::write("\n");
    // An initrd that crosses 4 GiB shows its head but gets no CRC.
    if (address + size <= four_gib) com1::line_hex("initrd-crc32", crc32_of(address, size));
}

// The root pointer the image handed over: signature and both sums.
void report_rsdp(uint64_t address) {
    com1::key("rsdp");
    if (address == 0) {
        com1::write("none\n");
        return;
    }
    // 36 bytes is the full ACPI 2.0 structure; the limit applies to older revisions too.
    if (address + 36 > four_gib) {
        com1::write("invalid\n");
        return;
    }
    auto *p = reinterpret_cast<const volatile uint8_t *>(address);
    const char signature[] = "RSD PTR ";
    bool valid = true;
    // The signature is eight characters with its trailing space; the terminator is not compared.
    for (int i = 0; i < 8; ++i)
        valid = valid && p[i] == uint8_t(signature[i]);
    uint8_t sum = 0;
    for (int i = 0; valid && i < 20; ++i)
        sum = uint8_t(sum + p[i]);
    valid = valid && sum == 0;
    // From revision 2 on, a second checksum covers all 36 bytes. The first 20 already summed to
    // zero, so adding the other 16 gives the full sum. Revision 0 ends at byte 20, and what
    // follows is ignored.
    if (valid && p[15] >= 2) {
        for (int i = 20; i < 36; ++i)
            sum = uint8_t(sum + p[i]);
        valid = sum == 0;
    }
    if (!valid) {
        com1::write("invalid\n");
        return;
    }
    com1::write("valid rev ");
    com1::write_dec(p[15]);
    com1::write("\n");
}

// One line per entry of the extra-data chain, at most 16 (a chain may loop).
void report_boot_data(uint64_t head) {
    uint64_t at = head;
    for (int n = 0; at && n < 16; ++n) {
        if (at + 16 > four_gib) break;
        // An entry starts with an 8-byte link, then type and length at 8 and 12, and its payload
        // at 16.
        uint32_t type = load_u32(at + 8), length = load_u32(at + 12);
        com1::write("boot-data: address ");
        com1::write_hex(at);
        com1::write(" type ");
        com1::write_hex(type);
        com1::write(" length ");
        com1::write_hex(length);
        // The target fields end at offset 40 of the entry, 24 bytes into the payload, which is why
        // shorter entries are printed without them.
        if (type == BOOT_DATA_INDIRECT && length >= 24) {
            com1::write(" target ");
            com1::write_hex(load_u64(at + 32));
            com1::write(" target-length ");
            com1::write_hex(load_u64(at + 24));
        }
        com1::write("\n");
        at = load_u64(at);
    }
}

bool covered_by_usable(const boot_block &b, uint32_t count, uint64_t start, uint64_t end) {
    // pos is the first address not yet shown to be usable. Passes repeat because the map need not
    // be sorted: for 0x200000 to 0x600000, an entry from 0x100000 to 0x400000 listed second moves
    // pos to 0x400000, and the next pass picks up an entry listed first that begins there.
    uint64_t pos = start;
    for (bool moved = true; pos < end && moved;) {
        moved = false;
        for (uint32_t i = 0; i < count; ++i) {
            const memory_map_entry &e = b.memory_map[i];
            // Subtracting instead of adding keeps the test free of overflow, and an empty entry
            // never matches, so each match moves pos forward.
            if (e.type == MEMORY_MAP_USABLE && e.address <= pos && pos - e.address < e.size) {
                pos = e.address + e.size;
                moved = true;
            }
        }
    }
    // An empty range counts as covered.
    return pos >= end;
}

// The firmware's configuration tables, read in the system-table layout of the
// firmware's width: 32-bit firmware has 4-byte pointers and UINTNs, so the
// count and the table lie at 0x40 and 0x44 and each entry is 20 bytes.
void report_efi_tables(uint64_t system_table, int bits) {
    // 0x78 is the end of the 64-bit table pointer at 0x70; the shorter 32-bit layout is held to
    // the same bound.
    if (system_table == 0 || system_table + 0x78 > four_gib) return;
    bool signed_ok = load_u64(system_table) == 0x5453595320494249ull;
    com1::line_text("efi-system-table-signature", signed_ok ? "ok" : "bad");
    // A bad signature is reported but does not fail the run.
    if (!signed_ok) return;
    uint64_t count = bits == 32 ? load_u32(system_table + 0x40) : load_u64(system_table + 0x68);
    uint64_t tables = bits == 32 ? load_u32(system_table + 0x44) : load_u64(system_table + 0x70);
    uint64_t entry_size = bits == 32 ? 20 : 24;
    com1::line_dec("efi-config-table-count", uint32_t(count));
    // 32-bit firmware can only hand over what lies below 4 GiB.
    if (count > 64 || tables + count * entry_size > four_gib) {
        // With 64-bit firmware the tables may legitimately lie above 4 GiB, so there the listing
        // is only skipped.
        if (bits == 32) fail("configuration tables out of reach");
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t e = tables + i * entry_size;
        uint64_t table = bits == 32 ? load_u32(e + 16) : load_u64(e + 16);
        com1::write("efi-config-table: ");
        // Only the first four bytes of the GUID are printed, enough to tell entries apart in the
        // log.
        com1::write_hex(load_u32(e));
        com1::write(" ");
        com1::write_hex(table);
        com1::write("\n");
        if (bits == 32 && (table == 0 || table >= four_gib))
            fail("configuration table address out of reach");
    }
}

// What the UEFI path leaves in efi_boot_info.
void report_efi(const boot_block &b) {
    const efi_boot_info &e = b.efi;
    com1::key("efi-loader");
    if (report::efi_loader_bits(b)) {
        for (char c : e.loader_signature)
            put_printable(uint8_t(c));
        com1::write("\n");
    } else {
        com1::write("(none)\n");
    }
    com1::line_hex("efi-system-table", e.system_table_low | uint64_t(e.system_table_high) << 32);
    com1::line_hex("efi-memory-map", e.memory_map_low | uint64_t(e.memory_map_high) << 32);
    com1::line_hex("efi-memory-map-size", e.memory_map_size);
    com1::line_hex("efi-descriptor-size", e.descriptor_size);
    com1::line_hex("efi-descriptor-version", e.descriptor_version);
    com1::line_hex("secure-boot-mode", b.secure_boot_mode);
    // Without a loader signature there is no width to choose a layout by, so the tables are left
    // alone.
    if (int bits = report::efi_loader_bits(b)) {
        uint64_t system_table = e.system_table_low | uint64_t(e.system_table_high) << 32;
        report_efi_tables(system_table, bits);
        report_stub_tables(system_table, bits == 64);
    }
}

void write_hex_bytes(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        com1::put("0123456789abcdef"[p[i] >> 4]);
        com1::put("0123456789abcdef"[p[i] & 0xf]);
    }
}

// Two dwords 1 MiB apart: with A20 masked they are one.
bool a20_on() {
    // The two addresses differ only in bit 20, the one that A20 masking clears.
    uint64_t low_address = 0x500, high_address = 0x100500;
    asm("" : "+r"(low_address), "+r"(high_address)); // not pointers to nothing
    auto *low = reinterpret_cast<volatile uint32_t *>(low_address);
    auto *high = reinterpret_cast<volatile uint32_t *>(high_address);
    // Both values are saved before either is overwritten; if the addresses are one dword, the two
    // copies are equal and restoring them in either order is right.
    uint32_t saved_low = *low, saved_high = *high;
    *low = 0x5a5aa5a5;
    *high = 0xa5a55a5a;
    // With A20 masked, the second write lands on the first dword and this reads 0xa5a55a5a.
    // volatile makes the compiler really read memory instead of reusing the value it stored.
    bool on = *low == 0x5a5aa5a5;
    *high = saved_high;
    *low = saved_low;
    return on;
}

void report_screen(const display_info &d) {
    com1::line_hex("cursor-x", d.cursor_x);
    com1::line_hex("cursor-y", d.cursor_y);
    com1::line_hex("ext-memory-kib", d.ext_memory_kib);
    com1::line_hex("video-page", d.video_page);
    com1::line_hex("video-mode", d.video_mode);
    com1::line_dec("text-columns", d.text_columns);
    com1::line_hex("display-flags", d.display_flags);
    com1::line_hex("ega-info", d.ega_info);
    com1::line_dec("text-rows", d.text_rows);
    com1::line_hex("video-type", d.video_type);
    com1::line_dec("font-height", d.font_height);
    com1::line_dec("fb-width", d.fb_width);
    com1::line_dec("fb-height", d.fb_height);
    com1::line_dec("fb-depth", d.fb_depth);
    com1::line_hex("fb-base", d.fb_base_low | uint64_t(d.fb_base_high) << 32);
    com1::line_hex("fb-size", d.fb_size);
    com1::line_hex("fb-line-length", d.fb_line_length);
    com1::key("fb-colours");
    const uint8_t colours[8] = {d.red_size,  d.red_pos,  d.green_size,    d.green_pos,
                                d.blue_size, d.blue_pos, d.reserved_size, d.reserved_pos};
    write_hex_bytes(colours, 8);
    com1::write("\n");
    com1::line_hex("vesa-pm-segment", d.vesa_pm_segment);
    com1::line_hex("vesa-pm-offset", d.vesa_pm_offset);
    com1::line_hex("fb-pages", d.fb_pages);
    com1::line_hex("vesa-attributes", d.vesa_attributes);
    com1::line_hex("fb-capabilities", d.fb_capabilities);
    // The first text rows, as the kernel finds them.
    if (d.video_type == VIDEO_TYPE_VGA_TEXT && d.text_columns && d.text_columns <= 132) {
        // Mode 7 is the monochrome text mode, whose buffer lies at 0xb0000; colour text uses
        // 0xb8000.
        uint64_t text = d.video_mode == 7 ? 0xb0000 : 0xb8000;
        // Hides the constant from the compiler, as in a20_on.
        asm("" : "+r"(text));
        auto *cells = reinterpret_cast<const volatile uint16_t *>(text);
        for (uint32_t row = 0; row < 2; ++row) {
            com1::write("screen-row-");
            com1::write_dec(row);
            com1::write(": ");
            uint32_t end = d.text_columns;
            // A cell holds the character in its low byte and the attribute in its high byte.
            // Trailing spaces and control codes are cut, and the test of end keeps a wholly blank
            // row from indexing before its first cell.
            while (end && (cells[row * d.text_columns + end - 1] & 0xff) <= 0x20)
                --end;
            for (uint32_t x = 0; x < end; ++x)
                put_printable(uint8_t(cells[row * d.text_columns + x]));
            com1::write("\n");
        }
    }
}

void report_bios(const boot_block &b) {
    report_screen(b.screen);
    com1::line_hex("video-mode-request", b.header.video_mode_request);
    com1::key("display-id-head");
    write_hex_bytes(b.display_id_block, 8);
    com1::write("\n");
    uint32_t id_nonzero = 0;
    for (uint8_t c : b.display_id_block)
        id_nonzero += c != 0;
    com1::line_dec("display-id-nonzero", id_nonzero);
    uint32_t after_header = 0;
    for (uint32_t i = 0x26c; i < 0x290; ++i)
        after_header += reinterpret_cast<const uint8_t *>(&b)[i] != 0;
    com1::line_dec("reserved-26c-nonzero", after_header);
    com1::line_hex("alt-memory-kib", b.alt_memory_kib);
    com1::line_hex("keyboard-status", b.keyboard_status);
    com1::key("e980");
    write_hex_bytes(b.bios_e980_info, 16);
    com1::write("\n");
    com1::line_dec("edd-count", b.edd_count);
    // The count comes from the block, so the table's size bounds the loop too; the line above
    // still shows the count as found.
    for (uint32_t i = 0; i < b.edd_count && i < EDD_TABLE_MAX; ++i) {
        const edd_record &e = b.edd_table[i];
        // The sector size is stored low byte first at offset 0x18 of the drive parameters: bytes
        // 00 02 mean 512.
        uint16_t sector = uint16_t(e.params[0x18] | e.params[0x19] << 8);
        com1::write("edd: drive ");
        com1::write_hex(e.device);
        com1::write(" version ");
        com1::write_hex(e.version);
        com1::write(" interface ");
        com1::write_hex(e.interface_support);
        com1::write(" chs ");
        com1::write_dec(e.legacy_max_cylinder);
        com1::write("/");
        com1::write_dec(e.legacy_max_head);
        com1::write("/");
        com1::write_dec(e.legacy_sectors_per_track);
        com1::write(" params-size ");
        com1::write_hex(uint16_t(e.params[0] | e.params[1] << 8));
        com1::write(" sector ");
        com1::write_dec(sector);
        com1::write("\n");
    }
    com1::line_dec("mbr-signature-count", b.mbr_signature_count);
    for (uint32_t i = 0; i < b.mbr_signature_count && i < 16; ++i) {
        com1::write("mbr-signature: ");
        com1::write_hex(b.mbr_signatures[i]);
        com1::write("\n");
    }
    com1::line_text("a20", a20_on() ? "on" : "off");
}

void report_block(const boot_block &b, uint64_t run_start, uint64_t run_end) {
    const image_header &h = b.header;
    com1::key("header-magic");
    for (char c : h.header_magic)
        put_printable(uint8_t(c));
    com1::write("\n");
    com1::line_hex("protocol-version", h.protocol_version);
    com1::line_hex("loader-type", h.loader_type);
    com1::line_hex("load-flags", h.load_flags);
    report_command_line(b);
    report_initrd(b);
    com1::line_hex("acpi-root-pointer", b.acpi_root_pointer);
    report_rsdp(b.acpi_root_pointer);
    report_boot_data(h.boot_data_head);
    com1::line_hex("sentinel", b.sentinel);
    com1::line_hex("reserved-058", load_u64(uint64_t(&b) + 0x58));
    report_efi(b);
    report_devices(b);
    auto *bytes = reinterpret_cast<const uint8_t *>(&b);
    uint32_t unkept = 0;
    // Bytes are counted by offset, so data in unnamed gaps is seen as well. The total is reported
    // and does not fail the run.
    for (uint32_t i = 0; i < sizeof(boot_block); ++i)
        if (bytes[i] && !kept_or_image_written(i)) ++unkept;
    report_bios(b);
    com1::line_dec("unkept-nonzero", unkept);

    uint32_t count = b.memory_map_count;
    com1::line_dec("memory-map-count", count);
    if (count > MEMORY_MAP_MAX) {
        fail("memory_map_count above 128");
        // The loops below index memory_map with this count, so it is cut to the array's size once
        // the failure is recorded.
        count = MEMORY_MAP_MAX;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const memory_map_entry &e = b.memory_map[i];
        com1::write("memory-map: base ");
        com1::write_hex(e.address);
        com1::write(" size ");
        com1::write_hex(e.size);
        com1::write(" type ");
        com1::write_dec(e.type);
        com1::write("\n");
    }
    bool usable = covered_by_usable(b, count, run_start, run_end);
    com1::line_text("in-usable-memory", usable ? "yes" : "no");
    if (!usable) fail("kernel not in usable memory");
}

// Every probe must hold its link-time value moved by one common virtual
// delta, taken from the first probe; the delta itself must be 2 MiB-aligned.
void check_relocations(uint64_t run_start) {
    // Turns a run address into its link-time address: run_start itself becomes KERNEL_VIRT_BASE.
    auto link_of = [run_start](uint64_t run) { return run - run_start + KERNEL_VIRT_BASE; };
    uint64_t delta = 0;
    uint32_t wrong = 0;
    // Picks out the table entry that belongs to the instruction probe_32s_call runs, so that its
    // result can be compared later.
    uint64_t call_32s_place = uint64_t(&probe_32s_call) + 3;
    uint64_t expect_32s = 0;
    for (uint32_t i = 0; i < reloc_probe_count; ++i) {
        const probe_entry &e = reloc_probe_table[i];
        // Each offset counts from the field that holds it, so place and target add the addresses
        // of different fields.
        uint64_t place = uint64_t(&e.place) + int64_t(e.place);
        uint64_t target = uint64_t(&e.target) + int64_t(e.target);
        uint64_t actual, expected;
        const char *kind;
        bool ok;
        // The first probe defines delta and so agrees with itself; the later ones test it. It is
        // read as eight bytes, so the table must begin with a 64-bit probe.
        if (i == 0) delta = load_u64(place) - (link_of(target) + e.addend);
        switch (e.kind) {
        case PROBE_KIND_64:
            kind = "64";
            actual = load_u64(place);
            expected = link_of(target) + e.addend + delta;
            ok = actual == expected;
            break;
        case PROBE_KIND_32S: {
            kind = "32s";
            uint64_t full = link_of(target) + e.addend + delta;
            actual = load_u32(place);
            expected = uint32_t(full);
            // The low 32 bits must match, and sign extension must restore the full address:
            // 0xffffffff81000000 qualifies, while 0x81000000 would extend to a different value.
            ok = actual == expected && uint64_t(int64_t(int32_t(uint32_t(full)))) == full;
            if (place == call_32s_place) expect_32s = full;
            break;
        }
        case PROBE_KIND_INVERSE:
            kind = "inverse";
            actual = load_u32(place);
            // The anchor is absolute and stays put while the place moves by delta, so a
            // PC-relative field has to shrink by the same amount.
            expected = uint32_t(KERNEL_ABS_ANCHOR + e.addend - (link_of(place) + delta));
            ok = actual == expected;
            break;
        // An unknown kind counts as wrong, so a new kind needs its own case here.
        default:
            kind = "unknown";
            actual = expected = 0;
            ok = false;
        }
        com1::write("reloc: ");
        com1::write(kind);
        com1::write(" at ");
        com1::write_hex(link_of(place));
        com1::write(" value ");
        com1::write_hex(actual);
        if (ok) {
            com1::write(" ok\n");
        } else {
            com1::write(" expected ");
            com1::write_hex(expected);
            com1::write("\n");
            ++wrong;
        }
    }

    // Run the patched instructions too: the 32S immediate must sign-extend to
    // the target's virtual address, and the inverse-patched RIP-relative
    // reference must reach the anchor from the kernel's virtual address.
    uint64_t call_32s = probe_32s_call();
    uint64_t inverse_place = uint64_t(&probe_inverse_call) + 3;
    // The probe executes at its run address, though its field was patched for the virtual one. Its
    // result is therefore off by the distance between the two, which is subtracted here to get the
    // anchor back.
    uint64_t call_inverse =
        probe_inverse_call() - (inverse_place - (link_of(inverse_place) + delta));
    // expect_32s stays zero when no table entry matched the probe's field, and that counts as
    // wrong too.
    bool calls_ok = expect_32s && call_32s == expect_32s && call_inverse == KERNEL_ABS_ANCHOR;
    com1::line_text("reloc-calls", calls_ok ? "ok" : "wrong");

    com1::line_hex("virtual-address", KERNEL_VIRT_BASE + delta);
    com1::line_hex("virtual-delta", delta);
    report::line_count("relocations", reloc_probe_count, "checked", wrong);
    if (wrong || !calls_ok) fail("relocations do not match the virtual address");
    // delta is unsigned, yet a downward move is judged correctly as well, because 2^64 is a
    // multiple of 2 MiB.
    if (delta % two_mib) fail("virtual delta not 2 MiB-aligned");
}

} // namespace

extern "C" [[noreturn]] void kernel_main(uint64_t entry_rflags, uint64_t block_address) {
    report::begin("zk-test-kernel");
    report_entry_state(entry_rflags);

    // The symbols are reached RIP-relative, so these are the addresses the kernel really runs at,
    // not the linked ones.
    uint64_t run_start = uint64_t(_text);
    uint64_t run_end = uint64_t(_end);
    com1::line_hex("run-address", run_start);
    com1::line_hex("kernel-end", run_end);
    bool aligned = run_start % two_mib == 0;
    com1::line_text("run-aligned", aligned ? "yes" : "no");
    if (!aligned) fail("run address not 2 MiB-aligned");
    if (kernel_data_magic != KERNEL_DATA_MAGIC) fail("data segment not where p_paddr says");

    // block_at has already recorded a failure when it returns null, so there is no else branch
    // here.
    const boot_block *b = report::block_at(block_address);
    if (b) {
        // A block made by the UEFI PE entry carries no header magic, only the
        // firmware's details.
        if (report::has_header_magic(*b) || report::efi_loader_bits(*b))
            report_block(*b, run_start, run_end);
        else
            fail("RSI does not point at a boot_block (no HdrS, no EFI loader signature)");
    }

    // Runs without a block too; the kernel's own mapping is still checked and only the block's
    // parts are left out.
    report_paging(b, run_start, run_end);
    check_relocations(run_start);
    report::finish();
}
