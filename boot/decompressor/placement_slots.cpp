// Cuts usable memory down to what the kernel may occupy and records the
// 2 MiB-aligned positions where it fits.
#include "acpi.h"
#include "boot_block.h"
#include "boot_data.h"
#include "boot_string.h"
#include "kaslr.h"

extern "C" {
// A record stands for count positions, PLACEMENT_ALIGN apart from start on, and slot_total is the
// sum of the counts.
slot_area_record slot_area[SLOT_AREA_MAX];
uint32_t slot_area_count;
uint64_t slot_total;
}

namespace {

// Aligned up, or false when that passes 2^64.
bool align_up(uint64_t value, uint64_t alignment, uint64_t *out) {
    // The mask is right for powers of two only.
    uint64_t mask = alignment - 1;
    if (value > UINT64_MAX - mask) return false;
    *out = (value + mask) & ~mask;
    return true;
}

// Callers ensure size >= image_size, or the subtraction would wrap. 16 MiB for a 10 MiB image
// gives 6 / 2 + 1 = 4 positions. With the table full the area is dropped without touching
// slot_total, which keeps the sum true to the records.
void store_area(uint64_t start, uint64_t size, uint64_t image_size) {
    if (slot_area_count == SLOT_AREA_MAX) return;
    uint64_t count = (size - image_size) / PLACEMENT_ALIGN + 1;
    slot_area[slot_area_count++] = {start, count};
    slot_total += count;
}

struct overlap_search {
    uint64_t start, end;
    bool found = false;
    mem_range best{};

    void consider(uint64_t range_start, uint64_t range_size) {
        // Avoid slots that were never filled have size 0 and drop out here.
        if (!range_size) return;
        if (range_start < end && range_end(range_start, range_size) > start &&
            (!found || range_start < best.start)) {
            best = {range_start, range_size};
            found = true;
        }
    }
};

// The earliest range that must stay clear within [start, end): the avoid
// list, every chain entry and the data that indirect entries point at.
overlap_search earliest_overlap(uint64_t start, uint64_t end) {
    overlap_search search{start, end};
    for (const mem_range &r : avoid_list)
        search.consider(r.start, r.size);
    boot_data_walk(
        boot_block_ptr->header.boot_data_head, [&](uint64_t at, const boot_data_entry *e) {
            search.consider(at, uint64_t(e->length) + sizeof(boot_data_entry));
            // The length test keeps the copy inside the entry's data. An indirect entry that names
            // another indirect one is not followed.
            if (e->type == BOOT_DATA_INDIRECT && e->length >= sizeof(boot_data_indirect)) {
                boot_data_indirect inner;
                memcpy(&inner, e->data, sizeof(inner));
                if (inner.type != BOOT_DATA_INDIRECT) search.consider(inner.address, inner.length);
            }
            return false;
        });
    return search;
}

} // namespace

extern "C" {

// Holds back whole 1 GiB pages for the hugepages option and records what lies around them. With a
// budget of 2, a region from 0.5 to 4.25 GiB has pages at 1, 2 and 3 GiB; the first two are
// withheld, leaving 0.5 to 1 GiB and 3 to 4.25 GiB for slots.
void record_slot_area(mem_range region, uint64_t image_size) {
    uint64_t region_end = range_end(region.start, region.size);
    if (gb_page_budget == 0) return store_area(region.start, region.size, image_size);

    uint64_t first, last = region_end & ~(GB_PAGE_SIZE - 1);
    if (!align_up(region.start, GB_PAGE_SIZE, &first) || first >= last)
        return store_area(region.start, region.size, image_size);

    if (first - region.start >= image_size)
        store_area(region.start, first - region.start, image_size);
    uint64_t pages = (last - first) / GB_PAGE_SIZE;
    if (pages > gb_page_budget) {
        last = first + gb_page_budget * GB_PAGE_SIZE;
        gb_page_budget = 0;
    } else {
        gb_page_budget -= pages;
    }
    if (region_end >= last && region_end - last >= image_size)
        store_area(last, region_end - last, image_size);
}

// Example with no 1 GiB budget: from 0x1000000 to 0x5000000, with a 0x1000000 image and an avoid
// range of 0x300000 at 0x2100000, the gap before the range gives 1 position; the scan resumes at
// 0x2400000 and the remainder gives 15.
void scan_region_slots(mem_range region, uint64_t minimum, uint64_t image_size) {
    uint64_t start = region.start > minimum ? region.start : minimum;
    uint64_t end = range_end(region.start, region.size);
    if (end > memory_limit) end = memory_limit;

    while (slot_area_count < SLOT_AREA_MAX) {
        if (!align_up(start, PLACEMENT_ALIGN, &start)) return;
        // Testing start > end first keeps the subtraction from wrapping once an overlap reaches
        // past the end.
        if (start > end || end - start < image_size) return;

        overlap_search overlap = earliest_overlap(start, end);
        if (!overlap.found) return record_slot_area({start, end - start}, image_size);
        if (overlap.best.start > start && overlap.best.start - start >= image_size)
            record_slot_area({start, overlap.best.start - start}, image_size);
        // The overlap ends above start, so the scan only moves forward.
        start = range_end(overlap.best.start, overlap.best.size);
    }
}

// True tells the caller that the table is full and further regions cannot add anything. When
// immovable ranges are known, just the parts of region inside them are scanned.
bool scan_region_in_immovable(mem_range region, uint64_t minimum, uint64_t image_size) {
    if (immovable_count == 0) {
        scan_region_slots(region, minimum, image_size);
        return slot_area_count == SLOT_AREA_MAX;
    }
    uint64_t region_end = range_end(region.start, region.size);
    for (int32_t i = 0; i < immovable_count; i++) {
        const mem_range &r = immovable_regions[i];
        uint64_t r_end = range_end(r.start, r.size);
        // Ends are exclusive, so ranges that merely touch are skipped, and end - start below
        // cannot wrap.
        if (!(region_end > r.start && region.start < r_end)) continue;
        uint64_t start = region.start > r.start ? region.start : r.start;
        uint64_t end = region_end < r_end ? region_end : r_end;
        scan_region_slots({start, end - start}, minimum, image_size);
        if (slot_area_count == SLOT_AREA_MAX) return true;
    }
    return false;
}
}
