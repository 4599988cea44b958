// The first identity map, built by the 32-bit entry: 4 GiB of 2 MiB pages,
// enough for everything the boot path touches until the identity-map code
// takes over in 64-bit mode.
#include "long_mode.h"

namespace {

constexpr uint64_t LARGE_PAGE = 0x200000;
constexpr unsigned GIB_RANGES = 4;

uint64_t address_of(const page_entry *table) {
    return uint64_t(reinterpret_cast<uintptr_t>(table));
}

} // namespace

extern "C" uintptr_t build_early_identity_map(page_entry *tables, uint32_t encryption_bit) {
    // Only the upper half of an entry can carry the bit; the position is
    // taken within that half. It may lie among the address bits, so it is
    // added after the address.
    const uint64_t encryption =
        encryption_bit ? uint64_t(1u << ((encryption_bit - 32) & 31)) << 32 : 0;
    auto table = [encryption](const page_entry *next) {
        page_entry e =
            page_entry().set_present(1).set_writable(1).set_user(1).set_address(address_of(next));
        return page_entry(e.raw() | encryption);
    };
    auto leaf = [encryption](uint64_t address) {
        page_entry e =
            page_entry().set_present(1).set_writable(1).set_large(1).set_global(1).set_address(
                address);
        return page_entry(e.raw() | encryption);
    };

    page_entry *top = tables;
    page_entry *ranges = tables + PAGE_TABLE_ENTRIES;
    page_entry *leaves = ranges + PAGE_TABLE_ENTRIES;

    // Every entry of the six pages is written once: the unused ones become 0.
    for (unsigned i = 0; i < PAGE_TABLE_ENTRIES; i++)
        top[i] = i == 0 ? table(ranges) : page_entry();
    for (unsigned i = 0; i < PAGE_TABLE_ENTRIES; i++)
        ranges[i] = i < GIB_RANGES ? table(leaves + i * PAGE_TABLE_ENTRIES) : page_entry();
    for (unsigned i = 0; i < GIB_RANGES * PAGE_TABLE_ENTRIES; i++)
        leaves[i] = leaf(uint64_t(i) * LARGE_PAGE);
    return reinterpret_cast<uintptr_t>(top);
}
