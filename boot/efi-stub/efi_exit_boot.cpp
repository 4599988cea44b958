// The final memory map, ExitBootServices, and the conversion of the UEFI map
// into the block's memory_map_entry records.
#include "efi_exit_boot.h"

#include "boot_string.h"
#include "efi_call.h"
#include "efi_machine.h"
#include "efi_options.h"
#include "efi_pci_dma.h"

namespace {

constexpr uint32_t OVERFLOW_HEADER = sizeof(boot_data_entry);
constexpr uint32_t ENTRY_SIZE = sizeof(memory_map_entry);

uint32_t e820_type_of(const efi_memory_descriptor *d) {
    switch (d->type) {
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    case EFI_CONVENTIONAL_MEMORY:
        if (soft_reserve_enabled() && (d->attribute & EFI_MEMORY_SP))
            return MEMORY_MAP_SOFT_RESERVED;
        return MEMORY_MAP_USABLE;
    case EFI_UNUSABLE_MEMORY: return MEMORY_MAP_UNUSABLE;
    case EFI_ACPI_RECLAIM_MEMORY: return MEMORY_MAP_ACPI_RECLAIM;
    case EFI_ACPI_MEMORY_NVS: return MEMORY_MAP_ACPI_NVS;
    case EFI_PERSISTENT_MEMORY: return MEMORY_MAP_PERSISTENT;
    default: return MEMORY_MAP_RESERVED;
    }
}

// Sizes the overflow record before boot services go: room for every
// descriptor beyond the block's slots plus eight spare.
efi_status efi_reserve_e820_overflow(boot_data_entry **overflow, uint64_t *overflow_size) {
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t desc_version = 0;
    *overflow = nullptr;
    *overflow_size = 0;
    efi_status status = efi_bs_get_memory_map(&size, nullptr, &key, &desc_size, &desc_version);
    if (status == EFI_SUCCESS) return EFI_UNSUPPORTED;
    if (status != EFI_BUFFER_TOO_SMALL) return status;
    uint64_t entries = desc_size ? size / desc_size : 0;
    if (entries + 8 <= MEMORY_MAP_MAX) return EFI_SUCCESS;
    uint64_t bytes = OVERFLOW_HEADER + ENTRY_SIZE * (entries - (MEMORY_MAP_MAX - 8));
    uint64_t buffer;
    status = efi_bs_allocate_pool(EFI_LOADER_DATA, bytes, &buffer);
    if (status != EFI_SUCCESS) return status;
    *overflow = reinterpret_cast<boot_data_entry *>(uintptr_t(buffer));
    *overflow_size = bytes;
    return EFI_SUCCESS;
}

} // namespace

extern "C" void efi_append_boot_data(boot_block *block, boot_data_entry *record) {
    record->next = 0;
    uint64_t address = uint64_t(uintptr_t(record));
    if (!block->header.boot_data_head) {
        block->header.boot_data_head = address;
        return;
    }
    auto *last = reinterpret_cast<boot_data_entry *>(uintptr_t(block->header.boot_data_head));
    while (last->next)
        last = reinterpret_cast<boot_data_entry *>(uintptr_t(last->next));
    last->next = address;
}

extern "C" efi_status exit_boot_record_memmap(boot_memmap_record *map, exit_boot_context *context) {
    efi_boot_info *info = context->info;
    memcpy(info->loader_signature, efi_is_64bit() ? "EL64" : "EL32", 4);
    uint64_t descriptors = uint64_t(uintptr_t(map->descriptors));
    info->system_table_low = uint32_t(efi_system_table);
    info->system_table_high = uint32_t(efi_system_table >> 32);
    info->descriptor_size = uint32_t(map->desc_size);
    info->descriptor_version = map->desc_version;
    info->memory_map_low = uint32_t(descriptors);
    info->memory_map_high = uint32_t(descriptors >> 32);
    info->memory_map_size = uint32_t(map->map_size);
    return EFI_SUCCESS;
}

// A failed ExitBootServices may already have shut part of the firmware down;
// from then on only GetMemoryMap and ExitBootServices may be called. A failure
// of the retry therefore cannot be reported through the console or Exit: it
// halts.
extern "C" efi_status efi_leave_boot_services(uint64_t handle, exit_boot_context *context,
                                              exit_boot_callback callback) {
    if (stub_flag_stop_pci_dma) efi_stop_bridge_dma();
    boot_memmap_record *map;
    efi_status status = efi_fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    status = efi_bs_exit_boot_services(handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read: read it again into the same record.
    map->map_size = map->buffer_size;
    status = efi_bs_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->desc_size,
                                   &map->desc_version);
    if (status != EFI_SUCCESS) efi_halt_forever();
    if (callback(map, context) != EFI_SUCCESS) efi_halt_forever();
    if (efi_bs_exit_boot_services(handle, map->map_key) != EFI_SUCCESS) efi_halt_forever();
    return EFI_SUCCESS;
}

extern "C" bool efi_convert_memmap_to_e820(boot_block *block, boot_data_entry *overflow,
                                           uint64_t overflow_size) {
    const efi_boot_info &info = block->efi;
    uint64_t map = info.memory_map_low | (uint64_t(info.memory_map_high) << 32);
    // A stride shorter than a descriptor cannot be read (the map fetch
    // refuses one; the re-read after a changed map key is checked here).
    if (info.descriptor_size < sizeof(efi_memory_descriptor)) return false;
    uint64_t count = info.memory_map_size / info.descriptor_size;

    memory_map_entry *out = block->memory_map;
    memory_map_entry *prev = nullptr;
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; i++) {
        // The stride need not keep descriptors 8-byte aligned: copy each out.
        efi_memory_descriptor desc;
        memcpy(&desc, reinterpret_cast<const void *>(uintptr_t(map + i * info.descriptor_size)),
               sizeof desc);
        const efi_memory_descriptor *d = &desc;
        if (d->type > EFI_PERSISTENT_MEMORY) continue;
        uint32_t type = e820_type_of(d);
        uint64_t address = d->physical_start, size = d->number_of_pages * EFI_PAGE_SIZE;
        if (prev && prev->type == type && prev->address + prev->size == address) {
            prev->size += size;
            continue;
        }
        if (n == MEMORY_MAP_MAX) {
            if (!overflow || overflow_size < OVERFLOW_HEADER + ENTRY_SIZE * (count - i))
                return false;
            out = reinterpret_cast<memory_map_entry *>(overflow->data);
        }
        memory_map_entry *entry = n < MEMORY_MAP_MAX ? &block->memory_map[n] : out++;
        *entry = {address, size, type};
        prev = entry;
        n++;
    }

    if (n > MEMORY_MAP_MAX) {
        overflow->next = 0;
        overflow->type = BOOT_DATA_MEMORY_MAP_EXT;
        overflow->length = uint32_t(ENTRY_SIZE * (n - MEMORY_MAP_MAX));
        efi_append_boot_data(block, overflow);
        n = MEMORY_MAP_MAX;
    }
    block->memory_map_count = uint8_t(n);
    return true;
}

extern "C" efi_status exit_boot(uint64_t handle, boot_block *block) {
    boot_data_entry *overflow;
    uint64_t overflow_size;
    efi_status status = efi_reserve_e820_overflow(&overflow, &overflow_size);
    if (status != EFI_SUCCESS) return status;

    exit_boot_context context{block, &block->efi};
    status = efi_leave_boot_services(handle, &context, exit_boot_record_memmap);
    if (status != EFI_SUCCESS) return status;

    // Boot services are gone: nothing below may call the firmware.
    block->alt_memory_kib = 0x8000;
    if (!efi_convert_memmap_to_e820(block, overflow, overflow_size)) efi_halt_forever();
    return EFI_SUCCESS;
}
