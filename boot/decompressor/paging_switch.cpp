// Switch between 4-level and 5-level paging. Leaving long mode for a moment
// needs code and a top-level table below 4 GiB: 8 KiB of low memory are
// borrowed for them and given back afterwards.
#include <stdint.h>

#include "boot_block.h"
#include "boot_gdt.h"
#include "boot_string.h"
#include "cmdline.h"
#include "cpu.h"
#include "ident_map.h"
#include "image_layout.h"
#include "low_memory.h"
#include "paging.h"
#include "sev.h"
#include "x86_regs.h"

extern "C" {
extern const uint8_t paging_toggle_trampoline[];
extern const uint16_t trampoline_reloc_offset;

uint64_t trampoline_address;
__attribute__((section(".bss.trampoline_save_area"), aligned(16))) uint8_t trampoline_save_area[2 * PAGE_4K];
}

namespace {

constexpr uint64_t AREA_SIZE = 2 * PAGE_4K;
constexpr uint64_t TRAMPOLINE_BLOCK_SIZE = 0x68;
constexpr uint64_t CR3_FRAME = 0x7ffffffffffff000;
constexpr uint64_t LOW_LIMIT = 0x9f000;
constexpr uint64_t LOW_FLOOR = 0x20000;
constexpr uint64_t NEW_TOP_FLAGS = 0x67;

// The empty asm hides the constant: the compiler takes a pointer to a fixed
// low address for a null pointer's neighbour.
uint16_t low_u16(uint64_t address) {
    asm("" : "+r"(address));
    const volatile uint8_t *p = low_memory(address);
    return uint16_t(p[0] | p[1] << 8);
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    return a < b + b_size && b < a + a_size;
}

// Whether [area, area + 8 KiB) holds a table page the processor walks to
// reach va under the running tables (the top-level table included).
bool holds_walk_of(uint64_t area, uint64_t va, bool five_level_now) {
    uint64_t table = cpu_read_cr3() & CR3_FRAME & ~encryption_mask;
    for (int level = five_level_now ? 5 : 4; level >= 1; --level) {
        if (overlaps(area, AREA_SIZE, table, PAGE_4K)) return true;
        unsigned shift = 12 + 9 * unsigned(level - 1);
        uint64_t e;
        memcpy(&e, low_memory(table + ((va >> shift) & 511) * 8), 8);
        if (!(e & PTE_PRESENT) || level == 1 || ((level == 2 || level == 3) && (e & PTE_LARGE))) return false;
        table = e & physical_address_mask & ~(PAGE_4K - 1);
    }
    return false;
}

// Zeroing the area must not pull the running image, its stack, descriptor
// table or tables in use out from under the processor.
bool area_is_safe(uint64_t area, uint64_t destination, bool five_level_now) {
    uint64_t image = reinterpret_cast<uint64_t>(_head);
    uint64_t image_end = reinterpret_cast<uint64_t>(page_table_area) + PAGE_TABLE_AREA_PAGES * PAGE_4K;
    if (overlaps(area, AREA_SIZE, image, image_end - image)) return false;
    uint64_t stack = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    const uint64_t touched[] = {
        image, reinterpret_cast<uint64_t>(&configure_paging_levels), stack, reinterpret_cast<uint64_t>(&boot_gdt),
        area, area + PAGE_4K, reinterpret_cast<uint64_t>(trampoline_save_area),
        reinterpret_cast<uint64_t>(trampoline_save_area) + PAGE_4K, destination,
    };
    for (uint64_t va : touched)
        if (holds_walk_of(area, va, five_level_now)) return false;
    return true;
}

uint64_t area_limit(const boot_block *block) {
    const char *sig = block->efi.loader_signature;
    if (sig[0] == 'E' && sig[1] == 'L' && ((sig[2] == '3' && sig[3] == '2') || (sig[2] == '6' && sig[3] == '4')))
        return LOW_LIMIT;
    uint64_t bios = uint64_t(low_u16(0x413)) << 10;
    if (bios < LOW_FLOOR || bios > LOW_LIMIT) bios = LOW_LIMIT;
    uint64_t ebda = uint64_t(low_u16(0x40e)) << 4;
    if (ebda > LOW_FLOOR && ebda < bios) return ebda & ~(PAGE_4K - 1);
    return bios & ~(PAGE_4K - 1);
}

// The highest safe 8 KiB of a usable entry below the limit, entries taken
// from the last; else the highest safe 8 KiB below the limit. 0: none.
uint64_t find_area(const boot_block *block, uint64_t limit, uint64_t destination, bool five_level_now) {
    uint32_t count = block->memory_map_count < MEMORY_MAP_MAX ? block->memory_map_count : MEMORY_MAP_MAX;
    for (uint32_t i = count; i-- > 0;) {
        const memory_map_entry &e = block->memory_map[i];
        if (e.address >= limit || e.type != MEMORY_MAP_USABLE) continue;
        uint64_t top = e.size > limit - e.address ? limit : e.address + e.size;
        top &= ~(PAGE_4K - 1);
        for (uint64_t candidate = top; candidate >= e.address + AREA_SIZE && candidate >= AREA_SIZE;
             candidate -= AREA_SIZE) {
            if (area_is_safe(candidate - AREA_SIZE, destination, five_level_now)) return candidate - AREA_SIZE;
        }
    }
    for (uint64_t candidate = limit & ~(PAGE_4K - 1); candidate >= LOW_FLOOR + AREA_SIZE; candidate -= AREA_SIZE)
        if (area_is_safe(candidate - AREA_SIZE, destination, five_level_now)) return candidate - AREA_SIZE;
    return 0;
}

} // namespace

extern "C" void configure_paging_levels(boot_block *block, uint64_t destination) {
    boot_block_ptr = block;
    uint32_t want = 0;
    if (cmdline_find_flag("no5lvl") == 0) {
        if (cpu_cpuid(0).eax > 6 && (cpu_cpuid(7, 0).ecx & (1u << 16))) {
            paging_mode = {1, 48, 512};
            want = 1;
        }
    }
    bool five_level_now = cr4_value(cpu_read_cr4()).la57();
    if (five_level_now == bool(want)) return;

    uint64_t area = find_area(block, area_limit(block), destination, five_level_now);
    // No room: stay at the level the image was entered with.
    if (!area) {
        paging_mode = five_level_now ? paging_mode_record{1, 48, 512} : paging_mode_record{0, 39, 1};
        return;
    }
    trampoline_address = area;
    uint8_t *low = low_memory(area);
    memcpy(trampoline_save_area, low, AREA_SIZE);
    memset(low, 0, AREA_SIZE);
    memcpy(low + PAGE_4K, paging_toggle_trampoline, TRAMPOLINE_BLOCK_SIZE);
    uint32_t target;
    memcpy(&target, low + PAGE_4K + trampoline_reloc_offset, 4);
    target += uint32_t(area + PAGE_4K);
    memcpy(low + PAGE_4K + trampoline_reloc_offset, &target, 4);

    uint64_t current = cpu_read_cr3() & CR3_FRAME & ~encryption_mask;
    if (want) {
        uint64_t entry = current | NEW_TOP_FLAGS;
        memcpy(low, &entry, 8);
    } else {
        uint64_t entry0;
        memcpy(&entry0, low_memory(current), 8);
        memcpy(low, low_memory(entry0 & physical_address_mask & ~(PAGE_4K - 1)), PAGE_4K);
    }
    cpu_call_trampoline(area + PAGE_4K, area);

    memcpy(reinterpret_cast<void *>(destination), low, PAGE_4K);
    cpu_write_cr3(destination);
    memcpy(low, trampoline_save_area, AREA_SIZE);
}
