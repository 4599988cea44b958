// Placement tests: a clean boot environment with the placement state zeroed,
// the heap in use, and helpers that lay out firmware tables in host memory.
#pragma once

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "acpi.h"
#include "boot_env.h"
#include "image_layout.h"
#include "kaslr.h"
#include "paging.h"

inline bool operator==(const mem_range &a, const mem_range &b) {
    return a.start == b.start && a.size == b.size;
}
inline std::ostream &operator<<(std::ostream &o, const mem_range &r) {
    return o << std::hex << "{0x" << r.start << ", 0x" << r.size << "}" << std::dec;
}

inline bool operator==(const slot_area_record &a, const slot_area_record &b) {
    return a.start == b.start && a.count == b.count;
}
inline std::ostream &operator<<(std::ostream &o, const slot_area_record &a) {
    return o << std::hex << "{0x" << a.start << ", " << std::dec << a.count << "}";
}

class placement_env : public boot_env {
  protected:
    void SetUp() override {
        boot_env::SetUp();
        memory_limit = 0;
        std::memset(avoid_list, 0, sizeof avoid_list);
        memmap_region_count = 0;
        memmap_too_many = 0;
        gb_page_size_set = 0;
        gb_page_budget = 0;
        std::memset(slot_area, 0, sizeof slot_area);
        slot_area_count = 0;
        slot_total = 0;
        immovable_count = 0;
        std::memset(immovable_regions, 0, sizeof immovable_regions);
        paging_mode = {0, 39, 1};
        boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap);
        boot_heap_end = boot_heap_start + BOOT_HEAP_SIZE;
        boot_heap_next = 0;
        reset_arena();
    }

    // Runs f; the fatal message it stopped with, or "".
    template <typename F> std::string halts(F f) {
        try {
            f();
        } catch (const boot_halted &h) {
            return h.message;
        }
        return "";
    }

    // Bytes that stay put for the test; the address is a host one, which
    // hosted builds take as the physical address. Tables name each other by
    // 32-bit addresses too, so they live in a static arena, which the
    // -no-pie test program has below 4 GiB.
    uint64_t keep(const std::vector<uint8_t> &bytes, size_t align = 16) {
        arena_used = (arena_used + align - 1) & ~(align - 1);
        if (arena_used + bytes.size() > sizeof arena) throw std::length_error("test arena full");
        if (!bytes.empty()) std::memcpy(arena + arena_used, bytes.data(), bytes.size());
        uint64_t at = reinterpret_cast<uint64_t>(arena + arena_used);
        arena_used += bytes.size();
        return at;
    }
    void reset_arena() {
        std::memset(arena, 0, arena_used);
        arena_used = 0;
    }

    template <typename T> static void put(std::vector<uint8_t> &b, size_t at, T v) {
        if (b.size() < at + sizeof v) b.resize(at + sizeof v);
        std::memcpy(b.data() + at, &v, sizeof v);
    }

  private:
    alignas(4096) static inline uint8_t arena[4 << 20];
    static inline size_t arena_used;
};
