// Placement's readers of outside data:
//  - mode 0: one "memmap" or "efi_fake_mem" value into memmap_add_avoid_regions;
//  - mode 1: region scans over random maps, avoid ranges, 1 GiB page budgets
//    and boot_data_entry chains (which may loop); every recorded position
//    must keep to the rules;
//  - mode 2: an SRAT of random bytes behind a valid root pointer and XSDT;
//    nothing outside the table may be read.
//
// Input: a mode byte, then per mode the fields read below.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acpi.h"
#include "boot_block.h"
#include "boot_data.h"
#include "kaslr.h"
#include "paging.h"
#include "fuzz_input.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void reset_state() {
    memory_limit = uint64_t(1) << 46;
    memset(avoid_list, 0, sizeof avoid_list);
    memmap_region_count = 0;
    memmap_too_many = 0;
    gb_page_size_set = 0;
    gb_page_budget = 0;
    memset(slot_area, 0, sizeof slot_area);
    slot_area_count = 0;
    slot_total = 0;
    immovable_count = 0;
    paging_mode = {0, 39, 1};
}

void memmap_values(fuzz_input r) {
    uint8_t mode = r.get<uint8_t>() & 1;
    uint64_t before = memory_limit;
    std::vector<char> value(r.p, r.p + r.left);
    value.push_back(0);
    // Two option values in a row, as two options on the command line.
    memmap_add_avoid_regions(memmap_parse_mode(mode), value.data());
    std::vector<char> again(r.p, r.p + r.left);
    again.push_back(0);
    memmap_add_avoid_regions(memmap_parse_mode(mode ^ 1), again.data());
    check(memmap_region_count <= MEMMAP_REGION_MAX);
    check(memory_limit <= before);
    for (uint32_t i = 0; i < memmap_region_count; i++)
        check(avoid_list[AVOID_MEMMAP + i].start != 0);
    for (uint32_t i = memmap_region_count; i < MEMMAP_REGION_MAX; i++)
        check(avoid_list[AVOID_MEMMAP + i].size == 0 && avoid_list[AVOID_MEMMAP + i].start == 0);
}

bool overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    if (!a_size || !b_size) return false;
    return a < range_end(b, b_size) && b < range_end(a, a_size);
}

void region_scans(fuzz_input r) {
    // Chain entries live in one buffer; links are indices into it, so loops
    // and shared tails happen.
    constexpr size_t ENTRIES = 8, ENTRY_SIZE = 16 + 24;
    std::unique_ptr<uint8_t[]> chain(new uint8_t[ENTRIES * ENTRY_SIZE]());
    uint64_t base = reinterpret_cast<uint64_t>(chain.get());
    uint8_t count = r.get<uint8_t>() % (ENTRIES + 1);
    for (size_t i = 0; i < count; i++) {
        uint8_t *e = chain.get() + i * ENTRY_SIZE;
        uint8_t link = r.get<uint8_t>();
        uint64_t next = link < 0xc0 && link % (ENTRIES + 1) < ENTRIES
                            ? base + (link % (ENTRIES + 1)) * ENTRY_SIZE
                            : 0;
        uint32_t type = r.get<uint8_t>() & 1 ? BOOT_DATA_INDIRECT : r.get<uint8_t>();
        uint32_t length = r.get<uint8_t>() % 25;
        memcpy(e, &next, 8);
        memcpy(e + 8, &type, 4);
        memcpy(e + 12, &length, 4);
        boot_data_indirect in{r.get<uint8_t>() & 1 ? BOOT_DATA_INDIRECT : 1, 0, r.get<uint64_t>(),
                              r.get<uint64_t>()};
        memcpy(e + 16, &in, sizeof in);
    }
    boot_block_ptr->header.boot_data_head = count ? base : 0;

    // Addresses either anywhere or near the chain, so that both meet.
    auto address = [&]() {
        uint64_t v = r.get<uint64_t>();
        return r.get<uint8_t>() & 1 ? v : (base & ~uint64_t(0xfffff)) + (v & 0x3ffffff) - 0x1000000;
    };
    for (auto &a : avoid_list)
        if (r.get<uint8_t>() & 1)
            a = {address(), r.get<uint8_t>() & 1 ? r.get<uint64_t>() : r.get<uint32_t>()};
    if (r.get<uint8_t>() & 1) memory_limit = r.get<uint64_t>();
    gb_page_budget = r.get<uint8_t>() % 4;
    uint64_t image = (uint64_t(r.get<uint8_t>() % 64) + 1) * PLACEMENT_ALIGN;
    uint64_t minimum = r.get<uint8_t>() & 1 ? address() : 0;

    std::vector<mem_range> regions;
    while (r.left && slot_area_count < SLOT_AREA_MAX) {
        mem_range region = {address(),
                            r.get<uint8_t>() & 1 ? r.get<uint64_t>() : r.get<uint32_t>()};
        uint32_t before = slot_area_count;
        uint64_t budget = gb_page_budget;
        bool full = scan_region_in_immovable(region, minimum, image);
        check(full == (slot_area_count == SLOT_AREA_MAX));
        check(gb_page_budget <= budget);
        for (uint32_t i = before; i < slot_area_count; i++) {
            const slot_area_record &a = slot_area[i];
            check(a.count > 0);
            uint64_t last = a.start + (a.count - 1) * PLACEMENT_ALIGN;
            check(a.start % PLACEMENT_ALIGN == 0 && last >= a.start);
            check(a.start >= minimum && a.start >= region.start);
            check(image <= memory_limit && last <= memory_limit - image);
            check(image <= range_end(region.start, region.size) - last);
            // Positions are consecutive: checking the run as one range
            // covers every position.
            uint64_t run_size = last - a.start + image;
            for (const mem_range &v : avoid_list)
                check(!overlap(a.start, run_size, v.start, v.size));
            for (size_t k = 0; k < count; k++) {
                const uint8_t *e = chain.get() + k * ENTRY_SIZE;
                uint32_t type, length;
                memcpy(&type, e + 8, 4);
                memcpy(&length, e + 12, 4);
                // Only entries reachable from the head are avoided.
                bool reachable = false;
                uint64_t at = base;
                for (size_t hop = 0; hop <= ENTRIES && at; hop++) {
                    if (at == base + k * ENTRY_SIZE) reachable = true;
                    memcpy(&at, reinterpret_cast<const void *>(at), 8);
                }
                if (!reachable) continue;
                check(!overlap(a.start, run_size, base + k * ENTRY_SIZE, 16 + uint64_t(length)));
                boot_data_indirect in;
                memcpy(&in, e + 16, sizeof in);
                if (type == BOOT_DATA_INDIRECT && length >= 24 && in.type != BOOT_DATA_INDIRECT)
                    check(!overlap(a.start, run_size, in.address, in.length));
            }
        }
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < slot_area_count; i++)
        total += slot_area[i].count;
    check(total == slot_total);
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    memcpy(b.data() + at, &v, 4);
}

void srat_walk(fuzz_input r) {
    // The SRAT exactly as large as its length says, so that ASan sees any
    // read past it.
    size_t size = std::min<size_t>(r.left + 36, 0x10000);
    std::unique_ptr<uint8_t[]> srat(new uint8_t[size]());
    memcpy(srat.get() + 36, r.p, size - 36);
    memcpy(srat.get(), "SRAT", 4);
    uint32_t length = uint32_t(size);
    memcpy(srat.get() + 4, &length, 4);

    std::vector<uint8_t> xsdt(44, 0);
    memcpy(xsdt.data(), "XSDT", 4);
    put32(xsdt, 4, 44);
    uint64_t at = reinterpret_cast<uint64_t>(srat.get());
    memcpy(xsdt.data() + 36, &at, 8);
    std::vector<uint8_t> rsdp(36, 0);
    memcpy(rsdp.data(), "RSD PTR ", 8);
    rsdp[15] = 2;
    uint64_t xsdt_at = reinterpret_cast<uint64_t>(xsdt.data());
    memcpy(rsdp.data() + 24, &xsdt_at, 8);
    boot_block_ptr->acpi_root_pointer = reinterpret_cast<uint64_t>(rsdp.data());

    int32_t n = collect_immovable_regions();
    check(n >= 0 && n < IMMOVABLE_REGION_MAX);
    for (int32_t i = 0; i < n; i++)
        check(immovable_regions[i].size != 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<boot_block> block(new boot_block());
    memset(block.get(), 0, sizeof(boot_block));
    boot_block_ptr = block.get();
    reset_state();
    fuzz_input r{data, size};
    switch (r.get<uint8_t>() % 3) {
    case 0: memmap_values(r); break;
    case 1: region_scans(r); break;
    default: srat_walk(r); break;
    }
    return 0;
}
