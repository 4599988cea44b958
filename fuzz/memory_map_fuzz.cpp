// Firmware memory maps into the block's memory_map records, two ways:
//  - raw: arbitrary descriptor bytes, descriptor size and overflow room,
//    straight into efi_convert_memmap_to_e820;
//  - firmware: arbitrary regions served by the simulated firmware through the
//    whole of exit_boot, also with a map that changes before the first
//    ExitBootServices.
// Either way the records must equal a plain conversion of the descriptors.
//
// Input: a mode byte, then per mode the fields read below.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "boot_block.h"
#include "efi.h"
#include "efi_call.h"
#include "efi_exit_boot.h"
#include "efi_log.h"
#include "efi_options.h"
#include "efi_sim.h"
#include "stub_env.h"
#include "fuzz_input.h"

namespace {

struct record {
    uint64_t address, size;
    uint32_t type;
    bool operator==(const record &) const = default;
};

uint32_t block_type(uint32_t efi_type, uint64_t attribute, bool soft_reserve) {
    switch (efi_type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        return soft_reserve && (attribute & EFI_MEMORY_SP) ? MEMORY_MAP_SOFT_RESERVED
                                                           : MEMORY_MAP_USABLE;
    case EFI_UNUSABLE_MEMORY: return MEMORY_MAP_UNUSABLE;
    case EFI_ACPI_RECLAIM_MEMORY: return MEMORY_MAP_ACPI_RECLAIM;
    case EFI_ACPI_MEMORY_NVS: return MEMORY_MAP_ACPI_NVS;
    case EFI_PERSISTENT_MEMORY: return MEMORY_MAP_PERSISTENT;
    default: return MEMORY_MAP_RESERVED;
    }
}

struct expected {
    std::vector<record> records;
    // Descriptors from the first one beyond the block's slots to the end.
    uint64_t beyond = 0;
};

expected convert(const std::vector<efi_memory_descriptor> &map, bool soft_reserve) {
    expected e;
    for (size_t i = 0; i < map.size(); i++) {
        const efi_memory_descriptor &d = map[i];
        if (d.type > EFI_PERSISTENT_MEMORY) continue;
        record r{d.physical_start, d.number_of_pages * EFI_PAGE_SIZE,
                 block_type(d.type, d.attribute, soft_reserve)};
        if (!e.records.empty()) {
            record &last = e.records.back();
            if (last.type == r.type && last.address + last.size == r.address) {
                last.size += r.size;
                continue;
            }
        }
        if (e.records.size() == MEMORY_MAP_MAX) e.beyond = map.size() - i;
        e.records.push_back(r);
    }
    return e;
}

// The block's records, then those of the overflow record if it was chained
// after the loader's own entry.
std::vector<record> records_of(const boot_block &block, const boot_data_entry *loader_entry) {
    if (block.memory_map_count > MEMORY_MAP_MAX) abort();
    std::vector<record> out;
    for (unsigned i = 0; i < block.memory_map_count; i++)
        out.push_back(
            {block.memory_map[i].address, block.memory_map[i].size, block.memory_map[i].type});
    uint64_t next = loader_entry ? loader_entry->next : block.header.boot_data_head;
    if (next) {
        auto *e = reinterpret_cast<const boot_data_entry *>(uintptr_t(next));
        if (e->type != BOOT_DATA_MEMORY_MAP_EXT || e->next || e->length % 20) abort();
        auto *r = reinterpret_cast<const memory_map_entry *>(e->data);
        for (uint32_t i = 0; i < e->length / 20; i++)
            out.push_back({r[i].address, r[i].size, r[i].type});
    }
    return out;
}

void raw_map(fuzz_input in) {
    const uint32_t desc_size = in.get<uint32_t>();
    const uint8_t flags = in.get<uint8_t>();
    const uint8_t overflow_records = in.get<uint8_t>();
    stub_flag_nosoftreserve = flags & 1;

    // The map and the overflow record, each exactly sized (the allocator
    // aligns both to at least 8 bytes, as firmware pool memory is; any stride
    // of at least a descriptor may still leave the later ones unaligned).
    std::unique_ptr<uint8_t[]> map(new uint8_t[in.left]);
    if (in.left) memcpy(map.get(), in.p, in.left);
    const uint32_t map_size = uint32_t(in.left);
    const size_t overflow_size = (flags & 2) ? 16 + 20 * size_t(overflow_records) : 0;
    std::unique_ptr<uint8_t[]> overflow(overflow_size ? new uint8_t[overflow_size] : nullptr);

    boot_block block{};
    const uint64_t at = uint64_t(uintptr_t(map.get()));
    block.efi.memory_map_low = uint32_t(at);
    block.efi.memory_map_high = uint32_t(at >> 32);
    block.efi.memory_map_size = map_size;
    block.efi.descriptor_size = desc_size;
    boot_data_entry loader_entry{};
    if (flags & 4) block.header.boot_data_head = uint64_t(uintptr_t(&loader_entry));

    // A stride shorter than a descriptor is refused without reading the map.
    if (desc_size < sizeof(efi_memory_descriptor)) {
        if (efi_convert_memmap_to_e820(&block, nullptr, 0)) abort();
        return;
    }
    std::vector<efi_memory_descriptor> descs(map_size / desc_size);
    for (size_t i = 0; i < descs.size(); i++)
        memcpy(&descs[i], map.get() + i * desc_size, sizeof descs[i]);
    expected want = convert(descs, !(flags & 1));

    bool ok = efi_convert_memmap_to_e820(
        &block, reinterpret_cast<boot_data_entry *>(overflow.get()), overflow_size);
    bool room = want.records.size() <= MEMORY_MAP_MAX || overflow_size >= 16 + 20 * want.beyond;
    if (ok != room) abort();
    if (ok && records_of(block, (flags & 4) ? &loader_entry : nullptr) != want.records) abort();
}

void through_firmware(fuzz_input in) {
    efi_sim::firmware fw;
    efi_system_table = fw.system_table();
    efi_log_level = 0;

    const uint8_t flags = in.get<uint8_t>();
    stub_flag_nosoftreserve = flags & 1;
    fw.set_desc_size(40 + 8 * ((flags >> 1) & 7));
    const unsigned late = (flags >> 4) & 3; // regions that appear before ExitBootServices

    auto next_region = [&]() {
        efi_sim::region r;
        r.type = in.get<uint8_t>() % 20;
        r.start = in.get<uint32_t>() * EFI_PAGE_SIZE;
        r.pages = in.get<uint16_t>();
        r.attribute = in.get<uint8_t>() & 1 ? EFI_MEMORY_SP : 0;
        return r;
    };
    std::vector<efi_sim::region> late_regions;
    for (unsigned i = 0; i < late; i++)
        late_regions.push_back(next_region());
    while (in.left)
        fw.regions().push_back(next_region());

    bool changed = false;
    fw.before_exit_boot_services = [&] {
        if (changed || late_regions.empty()) return;
        changed = true;
        for (const efi_sim::region &r : late_regions)
            fw.regions().push_back(r);
        fw.bump_map_key();
    };

    boot_block block{};
    boot_block_ptr = &block;
    if (exit_boot(efi_sim::IMAGE_HANDLE, &block) != EFI_SUCCESS) abort();
    if (!fw.boot_services_exited) abort();

    std::vector<efi_memory_descriptor> descs;
    for (const efi_sim::region &r : fw.regions()) {
        efi_memory_descriptor d{};
        d.type = r.type;
        d.physical_start = r.start;
        d.number_of_pages = r.pages;
        d.attribute = r.attribute;
        descs.push_back(d);
    }
    if (records_of(block, nullptr) != convert(descs, !(flags & 1)).records) abort();
    boot_block_ptr = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 0x20000) return 0;
    fuzz_input in{data + 1, size - 1};
    // The whole environment once (its reset also clears the fake CPU's 1 MiB
    // of low memory, which these paths never touch); the stub's globals on
    // every run.
    static bool environment = (stub_env::reset(), true);
    (void)environment;
    stub_env::reset_stub_globals();
    if (data[0] & 1)
        through_firmware(in);
    else
        raw_map(in);
    return 0;
}
