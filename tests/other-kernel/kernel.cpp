// The other kernel: runs at its virtual address and checks that the boot
// image loaded and relocated it whole. Reports on COM1 (kernel_report.h).

#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "gen_decls.h"
#include "kernel_report.h"
#include "mem_routines.h"

namespace {

constexpr uint64_t link_address = 0xffffffff81000000;
using report::fail;
using report::line_count;
using report::two_mib;

// One checked pointer column: count fields, stride bytes apart, from the
// first field; the expected targets are 32-bit offsets from their own words.
struct check_column {
    int32_t first; // offsets from the word that holds them
    int32_t targets;
    uint32_t count;
    uint32_t stride;
};

} // namespace

extern "C" {
extern const check_column check_columns[];
extern const uint32_t check_column_count;
extern const uint8_t _text[], _end[], __bss_start[], __bss_stop[];
[[noreturn]] void kernel_main(uint64_t rflags, uint64_t block, uint64_t phys, uint64_t virt);
}

namespace {

// Addresses as the running code sees them, without any relocated field.
#define RIP_ADDRESS(sym)                                                                           \
    ({                                                                                             \
        uint64_t a_;                                                                               \
        asm("leaq " #sym "(%%rip), %0" : "=r"(a_));                                                \
        a_;                                                                                        \
    })

void check_mode(uint64_t rflags, uint64_t phys, uint64_t virt) {
    report::check_cpu_mode(rflags);
    com1::line_hex("run-address", phys);
    com1::line_hex("virtual-address", virt);
    com1::line_hex("virtual-delta", virt - link_address);
    // entry.S stops earlier when either is misaligned.
    com1::line_text("run-aligned", phys % two_mib == 0 && virt % two_mib == 0 ? "yes" : "no");
    uint64_t running = RIP_ADDRESS(_text);
    com1::line_text("running-virtual", running == virt ? "yes" : "no");
    if (running != virt) fail("not running at the virtual address");
}

// Every pointer of the tables must hold the run-time address of its target.
bool check_pointers() {
    uint64_t columns = RIP_ADDRESS(check_columns);
    uint32_t checked = 0, wrong = 0;
    for (uint32_t c = 0; c < check_column_count; ++c) {
        auto *col = reinterpret_cast<const check_column *>(columns) + c;
        uint64_t field = uint64_t(&col->first) + int64_t(col->first);
        uint64_t targets = uint64_t(&col->targets) + int64_t(col->targets);
        for (uint32_t i = 0; i < col->count; ++i, field += col->stride) {
            auto *t = reinterpret_cast<const int32_t *>(targets) + i;
            uint64_t expected = uint64_t(t) + int64_t(*t);
            uint64_t actual = *reinterpret_cast<const volatile uint64_t *>(field);
            ++checked;
            if (actual == expected) continue;
            if (++wrong <= 8) {
                com1::write("pointer: at ");
                com1::write_hex(field);
                com1::write(" holds ");
                com1::write_hex(actual);
                com1::write(" expected ");
                com1::write_hex(expected);
                com1::write("\n");
            }
        }
    }
    line_count("pointers", checked, "checked", wrong);
    if (wrong) fail("pointer tables do not match the run-time addresses");
    return wrong == 0;
}

uint64_t fold(uint64_t acc, uint64_t v) {
    return (acc ^ v) * GEN_FOLD_MUL;
}

// Every case of every generated switch, through the function table.
void check_calls() {
    uint32_t calls = 0, wrong = 0;
    uint64_t total = 0xcbf29ce484222325;
    for (uint32_t i = 0; i < GEN_FUNCTIONS; ++i) {
        uint64_t acc = 0xcbf29ce484222325;
        for (uint64_t k = 0; k < GEN_CASES; ++k) {
            uint64_t x = ((((i + 1) * GEN_SEED_MUL) ^ (k << 32)) & ~uint64_t(0xf)) | k;
            acc = fold(acc, gfn_table[i](x));
            ++calls;
        }
        if (acc != gfn_expect[i] && ++wrong <= 8) {
            com1::key("call-wrong");
            com1::write_dec(i);
            com1::write("\n");
        }
        total = fold(total, acc);
    }
    for (uint32_t j = 0; j < GEN_OPS; ++j, ++calls)
        if (ops_table[j].fn(j) != ops_expect[j]) ++wrong;
    line_count("calls", calls, "made", wrong);
    bool sum_ok = total == gen_checksum;
    com1::line_text("checksum", sum_ok ? "ok" : "wrong");
    if (wrong || !sum_ok) fail("calls through the tables give wrong results");
}

// Loads from absolute symbols in low memory are PC-relative: each must read
// what a plain pointer to the same address reads.
void check_absolute_loads() {
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < GEN_ABSOLUTES; ++i) {
        uint32_t direct = *reinterpret_cast<const volatile uint32_t *>(abs_address_table[i]);
        if (uint32_t(abs_read_table[i]()) != direct) ++wrong;
    }
    line_count("absolute-loads", GEN_ABSOLUTES, "checked", wrong);
    if (wrong) fail("PC-relative loads of absolute symbols read elsewhere");
}

// The generated buffers are most of the bss: zero when cleared, and backed
// by memory of their own.
void check_bss() {
    uint64_t nonzero = 0;
    for (const gen_region &r : bss_regions) {
        auto *p = reinterpret_cast<volatile uint64_t *>(r.start);
        for (uint64_t i = 0; i < r.size / 8; ++i)
            if (p[i]) ++nonzero;
    }
    for (uint32_t k = 0; k < GEN_BSS_BUFFERS; ++k) {
        auto *p = reinterpret_cast<volatile uint64_t *>(bss_regions[k].start);
        for (uint64_t i = 0; i < bss_regions[k].size / 8; i += 512)
            p[i] = uint64_t(k) << 32 | i;
    }
    uint64_t lost = 0;
    for (uint32_t k = 0; k < GEN_BSS_BUFFERS; ++k) {
        auto *p = reinterpret_cast<volatile uint64_t *>(bss_regions[k].start);
        for (uint64_t i = 0; i < bss_regions[k].size / 8; i += 512)
            if (p[i] != (uint64_t(k) << 32 | i)) ++lost;
    }
    com1::line_hex("bss-size", uint64_t(__bss_stop - __bss_start));
    com1::line_text("bss", nonzero ? "not zero" : "zero");
    com1::line_text("bss-writable", lost ? "no" : "yes");
    if (nonzero) fail("bss not zero");
    if (lost) fail("bss buffers overlap");
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    return a < b + b_size && b < a + a_size;
}

// The block and the command line must lie outside the memory the kernel
// claims, bss included: entry.S cleared all of it.
void check_block(uint64_t block, uint64_t phys, uint64_t size) {
    const boot_block *p = report::block_at(block);
    if (!p) return;
    const boot_block &b = *p;
    bool hdrs = report::has_header_magic(b);
    bool efi = report::efi_loader_bits(b) == 64;
    com1::line_text("boot-block-kind", hdrs ? "HdrS" : efi ? "EL64" : "unknown");
    if (!hdrs && !efi) fail("RSI does not point at a boot_block");
    bool apart = !overlaps(block, sizeof(boot_block), phys, size);
    uint64_t cmdline = boot_block_cmdline_address(&b);
    if (cmdline) apart = apart && !overlaps(cmdline, COMMAND_LINE_LIMIT + 1, phys, size);
    com1::line_text("block-outside-kernel", apart ? "yes" : "no");
    if (!apart) fail("boot_block or command line inside the kernel's memory");
}

} // namespace

extern "C" [[noreturn]] void kernel_main(uint64_t rflags, uint64_t block, uint64_t phys,
                                         uint64_t virt) {
    report::begin("zk-other-kernel");
    check_mode(rflags, phys, virt);
    check_block(block, phys, uint64_t(_end - _text));
    // A wrong table pointer would send the checks below to unmapped addresses.
    if (check_pointers()) {
        check_calls();
        check_absolute_loads();
        check_bss();
    }
    report::finish();
}
