// Flags of single 4 KiB pages of the identity map, and the page-fault handler
// that maps the 2 MiB region around any address the boot code touches.
#include "boot_idt.h"
#include "console.h"
#include "cpu.h"
#include "ident_map.h"
#include "image_layout.h"
#include "sev.h"

namespace {

constexpr uint64_t PF_PRESENT = 0x01;
constexpr uint64_t PF_USER = 0x04;
constexpr uint64_t PF_RESERVED = 0x08;
constexpr uint64_t CR3_FRAME = 0x7ffffffffffff000;
constexpr uint64_t CACHE_LINE = 64;

uint64_t *level_entry(uint64_t *table, uint64_t address, unsigned shift) {
    return &table[(address >> shift) & 511];
}

// The 2 MiB-level entry of address in the boot map.
uint64_t *pmd_entry(uint64_t address) {
    uint64_t *top = reinterpret_cast<uint64_t *>(boot_top_table);
    uint64_t *p4d = level_entry(top, address, paging_mode.top_shift);
    if (paging_mode.five_level) p4d = level_entry(table_at(*p4d), address, 39);
    uint64_t *pud = level_entry(table_at(*p4d), address, 30);
    return level_entry(table_at(*pud), address, 21);
}

void report_hex(const char *label, uint64_t value) {
    console_write(label);
    char digits[17];
    for (int i = 15; i >= 0; i--, value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
    digits[16] = 0;
    console_write(digits);
}

} // namespace

extern "C" {

int change_page_flags(uint64_t address, uint64_t set, uint64_t clear) {
    // Touching the page first lets the fault handler map its region, so the
    // walk below finds every upper level present.
    (void)*reinterpret_cast<volatile uint64_t *>(address & ~uint64_t(7));

    uint64_t *pmd = pmd_entry(address);
    if (*pmd & PTE_LARGE) {
        uint64_t page = identity_map_params.alloc_page(identity_map_params.alloc_context);
        if (!page) return ERROR_NO_MEMORY;
        uint64_t *pte_table = reinterpret_cast<uint64_t *>(page);
        uint64_t base = address & ~(PAGE_2M - 1);
        for (unsigned i = 0; i < TABLE_ENTRIES; i++)
            pte_table[i] = (base + i * PAGE_4K) | (identity_map_params.leaf_flags & ~PTE_LARGE);
        *pmd = page | identity_map_params.table_flags;
        cpu_write_cr3(boot_top_table);
    }
    uint64_t *pte = level_entry(table_at(*pmd), address, 12);
    uint64_t page = address & ~(PAGE_4K - 1);

    if ((set | clear) & encryption_mask) {
        cpu_mfence();
        for (uint64_t line = page; line < page + PAGE_4K; line += CACHE_LINE) cpu_clflush(line);
        if (clear) snp_make_page_shared(page);
    }
    *pte = (*pte | set) & ~clear;
    if (set & encryption_mask) snp_make_page_private(page);
    cpu_write_cr3(boot_top_table);
    return 0;
}

int mark_page_decrypted(uint64_t address) {
    return change_page_flags(address, 0, encryption_mask);
}
int mark_page_encrypted(uint64_t address) {
    return change_page_flags(address, encryption_mask, 0);
}
int mark_page_not_present(uint64_t address) {
    return change_page_flags(address, 0, PTE_PRESENT);
}

void page_fault_report(const char *message, uint64_t error_code, uint64_t address, uint64_t rip) {
    console_write(message);
    report_hex("\nError Code: ", error_code);
    report_hex("\nCR2: 0x", address);
    report_hex("\nRIP relative to _head: 0x", rip - reinterpret_cast<uint64_t>(_head));
    console_write("\n");
    boot_fatal("Stopping.\n");
}

void boot_page_fault(exception_frame *frame, uint64_t error_code) {
    uint64_t address = cpu_read_cr2();
    bool ghcb = is_ghcb_page(address);
    uint64_t aligned = address & ~(PAGE_2M - 1);
    // Mapping helps only in the map the processor runs on, and only below
    // what that map can identity-map.
    bool live = (cpu_read_cr3() & CR3_FRAME & ~encryption_mask) == boot_top_table;
    if ((error_code & (PF_PRESENT | PF_USER | PF_RESERVED)) || !live || address >= identity_map_limit())
        page_fault_report("Unexpected page-fault:", error_code, aligned, frame->rip);
    if (ghcb) page_fault_report("Page-fault on GHCB page:", error_code, aligned, frame->rip);
    add_identity_range(aligned, aligned + PAGE_2M);
}
}
