// The boot identity map: tables, pool, page flags and the fault handler.
#pragma once

#include <stdint.h>

#include "boot_block.h"
#include "paging.h"

constexpr uint64_t PAGE_4K = 0x1000;
constexpr uint64_t PAGE_2M = 0x200000;
constexpr uint64_t PAGE_1G = 0x40000000;
constexpr unsigned TABLE_ENTRIES = 512;
constexpr int ERROR_NO_MEMORY = -12;

// Entry bits of the identity map.
constexpr uint64_t PTE_PRESENT = 0x001;
constexpr uint64_t PTE_LARGE = 0x080;
constexpr uint64_t PTE_GLOBAL = 0x100;
constexpr uint64_t IDENT_LEAF_FLAGS = 0x1e3;  // present, writable, accessed, dirty, large, global
constexpr uint64_t IDENT_TABLE_FLAGS = 0x063; // present, writable, accessed, dirty

struct pgt_pool_record {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

struct ident_map_params {
    uint64_t (*alloc_page)(void *context);
    void *alloc_context;
    uint64_t leaf_flags;
    uint64_t address_offset;
    uint8_t allow_1g_leaves;
    uint64_t table_flags;
};

extern "C" {
extern uint64_t physical_address_mask;
extern uint64_t pte_flag_mask;
extern uint64_t boot_top_table;
extern pgt_pool_record pgt_pool;
extern ident_map_params identity_map_params;

uint64_t pgt_pool_alloc(void *pool);
int kernel_ident_mapping_init(ident_map_params *params, uint64_t *top_table, uint64_t start, uint64_t end);
int ident_fill_p4d(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end);
int ident_fill_pud(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end);
void ident_fill_pmd(ident_map_params *params, uint64_t *table, uint64_t start, uint64_t end);
void add_identity_range(uint64_t start, uint64_t end);
void setup_identity_maps(boot_block *block);

int change_page_flags(uint64_t address, uint64_t set, uint64_t clear);
int mark_page_decrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);
[[noreturn]] void page_fault_report(const char *message, uint64_t error_code, uint64_t address, uint64_t rip);

void configure_paging_levels(boot_block *block, uint64_t destination);
}

// A table pointer's frame, as the tables hold it.
inline uint64_t *table_at(uint64_t entry) {
    return reinterpret_cast<uint64_t *>(entry & physical_address_mask & ~(PAGE_4K - 1));
}
