// Firmware memory, memory map, configuration tables, variables and Exit.
#include "efi_memory.h"

#include "efi_call.h"
#include "efi_machine.h"

extern "C" efi_status efi_fetch_memory_map(boot_memmap_record **out, bool publish) {
    uint32_t pool_type = publish ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    uint64_t size = 0, key = 0, desc_size = 0;
    uint32_t desc_version = 0;
    if (efi_bs_get_memory_map(&size, nullptr, &key, &desc_size, &desc_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    uint64_t capacity = size + 8 * desc_size;
    uint64_t buffer;
    efi_status status = efi_bs_allocate_pool(
        pool_type, offsetof(boot_memmap_record, descriptors) + capacity, &buffer);
    if (status != EFI_SUCCESS) return status;
    auto *map = reinterpret_cast<boot_memmap_record *>(uintptr_t(buffer));

    // Installed before the map is read, so that the map already holds it.
    if (publish) {
        status = efi_bs_install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, buffer);
        if (status != EFI_SUCCESS) {
            efi_bs_free_pool(buffer);
            return status;
        }
    }

    map->map_size = capacity;
    map->buffer_size = capacity;
    map->desc_size = 0;
    map->map_key = 0;
    status = efi_bs_get_memory_map(&map->map_size, map->descriptors, &map->map_key, &map->desc_size,
                                   &map->desc_version);
    // Every reader of the map takes whole descriptors at this stride: one
    // shorter than a descriptor would read past the map.
    if (status == EFI_SUCCESS && map->desc_size < sizeof(efi_memory_descriptor))
        status = EFI_UNSUPPORTED;
    if (status != EFI_SUCCESS) {
        if (publish) efi_bs_install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, 0);
        efi_bs_free_pool(buffer);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

namespace {

// Sizes within a page of 2^64 would round to 0 pages.
bool page_count_fits(uint64_t size) {
    return size <= ~0ull - (EFI_PAGE_SIZE - 1);
}

} // namespace

extern "C" efi_status efi_alloc_pages_below(uint64_t size, uint64_t *address, uint64_t highest) {
    if (!page_count_fits(size)) return EFI_OUT_OF_RESOURCES;
    uint64_t limit = highest < efi_address_limit() ? highest : efi_address_limit();
    if (limit != ~0ull) {
        // A limit inside the first page leaves no whole page below it; it must
        // not wrap round to "anywhere".
        if (limit + 1 < EFI_PAGE_SIZE) return EFI_NOT_FOUND;
        limit = ((limit + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    }
    uint64_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    uint64_t result = limit;
    efi_status status =
        efi_bs_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages, &result);
    if (status == EFI_SUCCESS) *address = result;
    return status;
}

extern "C" void efi_free_pages_range(uint64_t size, uint64_t address) {
    if (size == 0 || !page_count_fits(size)) return;
    efi_bs_free_pages(address, (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
}

extern "C" uint64_t efi_find_config_table(efi_guid guid) {
    uint32_t count = efi_systab_table_count();
    uint64_t tables = efi_systab_config_tables();
    for (uint32_t i = 0; i < count; i++) {
        if (efi_is_64bit()) {
            auto *entry =
                reinterpret_cast<efi_config_table_layout<uint64_t> *>(uintptr_t(tables)) + i;
            if (entry->guid == guid) return entry->table;
        } else {
            auto *entry =
                reinterpret_cast<efi_config_table_layout<uint32_t> *>(uintptr_t(tables)) + i;
            if (entry->guid == guid) return entry->table;
        }
    }
    return 0;
}

extern "C" efi_status efi_read_variable(const efi_char16 *name, const efi_guid *vendor,
                                        uint32_t *attributes, uint64_t *data_size, void *data) {
    return efi_rt_get_variable(name, vendor, attributes, data_size, data);
}

extern "C" void efi_abort_image(uint64_t handle, efi_status status) {
    if (!efi_is_64bit()) status = uint32_t(status) | uint32_t(status >> 32);
    efi_bs_exit(handle, status, 0, 0);
    efi_halt_forever();
}
