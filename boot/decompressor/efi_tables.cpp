/*
 * Reads the firmware's system table in place to find its configuration table and look up an entry
 * by GUID. efi_loader_type decides between the 64-bit and 32-bit layouts, and the other functions
 * choose their offsets and sizes by it. Callers first get the table and count from
 * efi_config_table_location, then pass both to efi_find_config_entry. Both tables are checked with
 * identity_mappable before they are read.
 */
#include "efi_tables.h"

#include "boot_data.h"
#include "boot_string.h"
#include "paging.h"

namespace {

// Bytes of the system table that are read, per layout.
constexpr uint64_t SYSTAB_SPAN_64 = 0x78;
constexpr uint64_t SYSTAB_SPAN_32 = 0x48;
constexpr uint32_t EFI_STATE_TABLE_OFFSET = 0x10;

// Firmware tables may sit at any byte address.
template <typename T> T load(uint64_t address) {
    T v;
    memcpy(&v, reinterpret_cast<const void *>(address), sizeof(v));
    return v;
}

// A 16-byte GUID followed by an 8-byte or 4-byte table address.
uint32_t entry_size(efi_loader_kind kind) {
    return kind == EFI_LOADER_64BIT ? 24 : 20;
}

} // namespace

extern "C" {

efi_loader_kind efi_loader_type(const boot_block *block) {
    const char *s = block->efi.loader_signature;
    if (!memcmp(s, "EL64", 4)) return EFI_LOADER_64BIT;
    if (!memcmp(s, "EL32", 4)) return EFI_LOADER_32BIT;
    return EFI_LOADER_NONE;
}

uint64_t efi_systab_address(const boot_block *block) {
    uint64_t address = block->efi.system_table_low | uint64_t(block->efi.system_table_high) << 32;
    uint64_t span = efi_loader_type(block) == EFI_LOADER_32BIT ? SYSTAB_SPAN_32 : SYSTAB_SPAN_64;
    if (!identity_mappable(address, span)) return 0;
    return address;
}

int32_t efi_config_table_location(const boot_block *block, uint64_t *table, uint32_t *count) {
    if (!table || !count) return -22;
    uint64_t systab = efi_systab_address(block);
    if (!systab) return -22;
    efi_loader_kind kind = efi_loader_type(block);
    if (kind == EFI_LOADER_NONE) return -22;

    uint64_t address = 0;
    uint32_t entries;
    if (kind == EFI_LOADER_64BIT) {
        boot_data_walk(block->header.boot_data_head, [&](uint64_t at, const boot_data_entry *e) {
            if (e->type != BOOT_DATA_EFI_STATE) return false;
            // The table address takes 8 bytes at offset 0x10, so a payload under 24 bytes does not
            // hold it and the system table's own pointer is used instead.
            if (e->length >= EFI_STATE_TABLE_OFFSET + 8)
                address = load<uint64_t>(at + sizeof(boot_data_entry) + EFI_STATE_TABLE_OFFSET);
            return true;
        });
        if (!address) address = load<uint64_t>(systab + 0x70);
        entries = load<uint32_t>(systab + 0x68);
    } else {
        address = load<uint32_t>(systab + 0x44);
        entries = load<uint32_t>(systab + 0x40);
    }
    if (entries > EFI_CONFIG_ENTRY_LIMIT) entries = EFI_CONFIG_ENTRY_LIMIT;
    // An unreachable table still returns 0 with its address cleared, so a caller must test the
    // address as well as the status, as find_rsdp does.
    if (!identity_mappable(address, uint64_t(entries) * entry_size(kind))) address = 0;
    *table = address;
    *count = entries;
    return 0;
}

uint64_t efi_find_config_entry(const boot_block *block, uint64_t table, uint32_t count,
                               efi_table_guid guid) {
    efi_loader_kind kind = efi_loader_type(block);
    if (kind == EFI_LOADER_NONE || count == 0 || !table) return 0;
    // The count comes from the caller and may not have been capped; the limit bounds the range
    // checked below to 4096 * 24 = 98304 bytes.
    if (count > EFI_CONFIG_ENTRY_LIMIT) count = EFI_CONFIG_ENTRY_LIMIT;
    uint32_t size = entry_size(kind);
    if (!identity_mappable(table, uint64_t(count) * size)) return 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = table + uint64_t(i) * size;
        if (memcmp(reinterpret_cast<const void *>(entry), guid.bytes, 16)) continue;
        if (kind == EFI_LOADER_64BIT) return load<uint64_t>(entry + 16);
        return load<uint32_t>(entry + 16);
    }
    return 0;
}
}
