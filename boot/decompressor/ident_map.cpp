// The boot identity map, in 2 MiB pages from a fixed pool in the image's
// page-table area. Built once in the moved image, then grown on demand by
// the page-fault handler.
#include "ident_map.h"

#include "boot_data.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "cpu.h"
#include "image_layout.h"
#include "sev.h"

namespace {

constexpr uint64_t CR3_FRAME = 0x7ffffffffffff000;
constexpr uint64_t POOL_FULL_PAGES = 32;
constexpr uint64_t POOL_EXTEND_PAGES = 26;
constexpr uint64_t EARLY_MAP_PAGES = 6;
constexpr uint64_t CMDLINE_MAP_SIZE = 0x800;

uint64_t new_table(ident_map_params *params) {
    return params->alloc_page(params->alloc_context);
}

} // namespace

extern "C" {
uint64_t physical_address_mask = 0x000fffffffffffff;
uint64_t pte_flag_mask = ~uint64_t(0);
uint64_t boot_top_table;
pgt_pool_record pgt_pool;
ident_map_params identity_map_params;

uint64_t pgt_pool_alloc(void *context) {
    pgt_pool_record *pool = static_cast<pgt_pool_record *>(context);
    if (pool->used >= pool->size) return 0;
    uint64_t page = pool->base + pool->used;
    pool->used += PAGE_4K;
    return page;
}

void ident_fill_pmd(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end) {
    for (start &= ~(PAGE_2M - 1); start < end; start += PAGE_2M) {
        uint64_t &entry = table[(start >> 21) & 511];
        if (entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)) continue;
        entry = (start - params->address_offset) | params->leaf_flags;
    }
}

int ident_fill_pud(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end) {
    while (start < end) {
        uint64_t next = (start & ~(PAGE_1G - 1)) + PAGE_1G;
        if (next > end) next = end;
        uint64_t &entry = table[(start >> 30) & 511];
        if ((entry & PTE_PRESENT) && (entry & PTE_LARGE)) {
            // An existing 1 GiB page stays.
        } else if (!(entry & PTE_PRESENT) && params->allow_1g_leaves && !(start & (PAGE_1G - 1)) &&
                   !(next & (PAGE_1G - 1))) {
            entry = (start - params->address_offset) | params->leaf_flags;
        } else if (entry & PTE_PRESENT) {
            ident_fill_pmd(params, table_at(entry), start, next);
        } else {
            uint64_t page = new_table(params);
            if (!page) return ERROR_NO_MEMORY;
            ident_fill_pmd(params, reinterpret_cast<uint64_t *>(page), start, next);
            entry = page | params->table_flags;
        }
        start = next;
    }
    return 0;
}

int ident_fill_p4d(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end) {
    constexpr uint64_t span = uint64_t(1) << 39;
    while (start < end) {
        uint64_t next = (start & ~(span - 1)) + span;
        if (next > end) next = end;
        uint64_t &entry = table[(start >> 39) & (paging_mode.l4_entries - 1)];
        if (entry & PTE_PRESENT) {
            int r = ident_fill_pud(params, table_at(entry), start, next);
            if (r) return r;
        } else {
            uint64_t page = new_table(params);
            if (!page) return ERROR_NO_MEMORY;
            int r = ident_fill_pud(params, reinterpret_cast<uint64_t *>(page), start, next);
            entry = page | params->table_flags;
            if (r) return r;
        }
        start = next;
    }
    return 0;
}

int kernel_ident_mapping_init(ident_map_params *params, uint64_t *top_table, uint64_t start, uint64_t end) {
    start += params->address_offset;
    end += params->address_offset;
    if (!params->table_flags) params->table_flags = encryption_mask | IDENT_TABLE_FLAGS;
    params->table_flags &= pte_flag_mask;
    uint64_t span = uint64_t(1) << paging_mode.top_shift;
    while (start < end) {
        uint64_t slot = (start >> paging_mode.top_shift) & 511;
        uint64_t next = (start & ~(span - 1)) + span;
        if (next > end || next == 0) next = end;
        uint64_t &entry = top_table[slot];
        int r;
        if (!paging_mode.five_level) {
            r = ident_fill_p4d(params, &entry, start, next);
        } else if (entry & PTE_PRESENT) {
            r = ident_fill_p4d(params, table_at(entry), start, next);
        } else {
            uint64_t page = new_table(params);
            if (!page) return ERROR_NO_MEMORY;
            r = ident_fill_p4d(params, reinterpret_cast<uint64_t *>(page), start, next);
            entry = page | params->table_flags;
        }
        if (r) return r;
        start = next;
    }
    return 0;
}

void add_identity_range(uint64_t start, uint64_t end) {
    // Past the limit a slot index folds onto a low address and a leaf's
    // upper bits land in its flags; a sum that wrapped is no range at all.
    if (end < start || end > identity_map_limit())
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
    uint64_t from = start & ~(PAGE_2M - 1);
    uint64_t to = end ? ((end - 1) | (PAGE_2M - 1)) + 1 : 0;
    if (from >= to) return;
    if (kernel_ident_mapping_init(&identity_map_params, reinterpret_cast<uint64_t *>(boot_top_table), from, to))
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}

void setup_identity_maps(boot_block *block) {
    pgt_pool.used = 0;
    identity_map_params = {};
    identity_map_params.alloc_page = pgt_pool_alloc;
    identity_map_params.alloc_context = &pgt_pool;
    identity_map_params.leaf_flags = IDENT_LEAF_FLAGS | encryption_mask;
    identity_map_params.table_flags = IDENT_TABLE_FLAGS | encryption_mask;
    physical_address_mask &= ~encryption_mask;

    uint64_t current = cpu_read_cr3() & CR3_FRAME & ~encryption_mask;
    boot_top_table = current;
    uint64_t running4 = paging_mode.five_level ? reinterpret_cast<uint64_t>(table_at(*reinterpret_cast<uint64_t *>(current)))
                                               : current;
    uint64_t area = reinterpret_cast<uint64_t>(page_table_area);
    if (running4 == area) {
        pgt_pool.base = area + EARLY_MAP_PAGES * PAGE_4K;
        pgt_pool.size = POOL_EXTEND_PAGES * PAGE_4K;
        memset(reinterpret_cast<void *>(pgt_pool.base), 0, pgt_pool.size);
    } else {
        pgt_pool.base = area;
        pgt_pool.size = POOL_FULL_PAGES * PAGE_4K;
        memset(reinterpret_cast<void *>(pgt_pool.base), 0, pgt_pool.size);
        boot_top_table = pgt_pool_alloc(&pgt_pool);
    }

    uint64_t image_end = area + PAGE_TABLE_AREA_PAGES * PAGE_4K;
    add_identity_range(reinterpret_cast<uint64_t>(_head), image_end);
    boot_block_ptr = block;
    uint64_t b = reinterpret_cast<uint64_t>(block);
    add_identity_range(b, b + PAGE_4K);
    uint64_t cmdline = get_cmdline_address();
    add_identity_range(cmdline, cmdline + CMDLINE_MAP_SIZE);

    boot_top_table = sev_prepare_identity_maps(boot_top_table);
    cpu_write_cr3(boot_top_table);

    // Walked on the new map: an entry outside the previous tables faults,
    // and only the live map can be cured.
    boot_data_walk(block->header.boot_data_head, [](uint64_t at, const boot_data_entry *entry) {
        add_identity_range(at, at + sizeof(boot_data_entry) + entry->length);
        return false;
    });

    snp_enforce_features();
}
}
