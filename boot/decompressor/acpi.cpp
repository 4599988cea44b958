/*
 * Finds the ACPI root pointer and, from the tables behind it, the RAM ranges not marked
 * hot-pluggable. find_rsdp tries the loader's pointer, then the EFI configuration table, then a
 * scan of BIOS memory. collect_immovable_regions starts from acpi_rsdp= or the block's pointer,
 * follows it to the SRAT and fills immovable_regions, whose contents count only up to the returned
 * number. place_and_unpack_kernel stores find_rsdp's answer in the block, so the search belongs
 * before the collection.
 */
#include "acpi.h"

#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "efi_tables.h"
#include "low_memory.h"
#include "paging.h"

extern "C" {
mem_range immovable_regions[IMMOVABLE_REGION_MAX];
}

namespace {

constexpr efi_table_guid ACPI_20_TABLE_GUID = {{0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                                0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_table_guid ACPI_10_TABLE_GUID = {{0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                                0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

constexpr uint64_t EBDA_SEGMENT_WORD = 0x40e;
constexpr uint64_t BIOS_ROM_START = 0xe0000;
constexpr uint32_t BIOS_ROM_LENGTH = 0x20000;
constexpr uint32_t EBDA_SCAN_LENGTH = 1024;

constexpr uint64_t RSDP_SIZE = 36;
constexpr uint64_t TABLE_HEADER_SIZE = 36;
constexpr uint64_t SRAT_SUBTABLES = 48;
constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
constexpr uint8_t MEMORY_AFFINITY_SIZE = 32;
constexpr uint32_t MEMORY_HOT_PLUGGABLE = 1u << 1;

// Goes through memcpy because table fields may be unaligned: the 8-byte root table entries start
// at offset 36.
template <typename T> T load(uint64_t address) {
    T v;
    memcpy(&v, low_memory(address), sizeof(v));
    return v;
}

uint8_t byte_sum(uint64_t address, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum = uint8_t(sum + *low_memory(address + i));
    return sum;
}

// Header and length of a description table at address, when it can be read.
bool table_length(uint64_t address, uint32_t *length) {
    // The header must be reachable before its length field at offset 4 can be read; only then can
    // the whole table be checked.
    if (!address || !identity_mappable(address, TABLE_HEADER_SIZE)) return false;
    *length = load<uint32_t>(address + 4);
    return identity_mappable(address, *length);
}

// The root pointer named by "acpi_rsdp=", or 0.
uint64_t rsdp_from_cmdline() {
    // Room for "0x", 16 hexadecimal digits and the NUL; a longer value is refused rather than cut
    // to a different address.
    char buffer[19] = {};
    int32_t n = cmdline_find_value("acpi_rsdp", buffer, sizeof(buffer));
    if (n < 0) return 0;
    if (n > 18) {
        boot_warn("acpi_rsdp= value too long; ignoring");
        return 0;
    }
    unsigned long value;
    if (parse_ulong(buffer, 16, &value)) return 0;
    // A pointer that cannot be reached is no pointer.
    if (!identity_mappable(value, RSDP_SIZE)) return 0;
    return value;
}

bool acpi_option_is(int32_t expected_length, const char *word) {
    char buffer[10] = {};
    return cmdline_find_value("acpi", buffer, sizeof(buffer)) == expected_length &&
           !memcmp(buffer, word, expected_length);
}

// The caller must have checked that all 36 bytes of the root pointer are reachable. The 64-bit
// root table at offset 24 is used only when its address is nonzero, the revision byte at offset 15
// is above 1 and "acpi=rsdt" is not given; otherwise the 32-bit one at offset 16 serves.
uint64_t srat_table_lookup(uint64_t rsdp) {
    uint64_t root;
    uint32_t entry_size;
    uint64_t xsdt = load<uint64_t>(rsdp + 24);
    if (!acpi_option_is(4, "rsdt") && xsdt && *low_memory(rsdp + 15) > 1) {
        root = xsdt;
        entry_size = 8;
    } else {
        root = load<uint32_t>(rsdp + 16);
        entry_size = 4;
    }
    uint32_t length;
    // Requiring one whole entry also keeps the subtraction below from wrapping. A 60-byte table
    // with 8-byte entries holds (60 - 36) / 8 = 3.
    if (!table_length(root, &length) || length < TABLE_HEADER_SIZE + entry_size) return 0;
    uint32_t entries = (length - uint32_t(TABLE_HEADER_SIZE)) / entry_size;
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t at = root + TABLE_HEADER_SIZE + uint64_t(i) * entry_size;
        uint64_t table = entry_size == 8 ? load<uint64_t>(at) : load<uint32_t>(at);
        if (!table || !identity_mappable(table, TABLE_HEADER_SIZE)) continue;
        if (!memcmp(low_memory(table), "SRAT", 4)) return table;
    }
    return 0;
}

} // namespace

extern "C" {

uint64_t rsdp_scan(uint64_t start, uint32_t length) {
    for (uint64_t at = start; at < start + length; at += 16) {
        if (memcmp(low_memory(at), "RSD PTR ", 8)) continue;
        // A matching signature may be chance, so the first 20 bytes must sum to 0 modulo 256; from
        // revision 2 on, all 36 must do so as well.
        if (byte_sum(at, 20)) continue;
        if (*low_memory(at + 15) >= 2 && byte_sum(at, 36)) continue;
        return at;
    }
    return 0;
}

uint64_t find_rsdp(void) {
    const boot_block *block = boot_block_ptr;
    if (block->acpi_root_pointer) return block->acpi_root_pointer;

    // On an EFI boot a missing system or configuration table is fatal, but a table with neither
    // ACPI GUID falls through to the BIOS scan.
    if (efi_loader_type(block) != EFI_LOADER_NONE) {
        if (!efi_systab_address(block))
            boot_fatal("EFI support advertised, but unable to locate system table.");
        uint64_t table;
        uint32_t count;
        if (efi_config_table_location(block, &table, &count) || !table)
            boot_fatal("EFI config table not found.");
        if (uint64_t rsdp = efi_find_config_entry(block, table, count, ACPI_20_TABLE_GUID))
            return rsdp;
        if (uint64_t rsdp = efi_find_config_entry(block, table, count, ACPI_10_TABLE_GUID))
            return rsdp;
    }

    uint64_t ebda = uint64_t(load<uint16_t>(EBDA_SEGMENT_WORD)) * 16;
    if (ebda > 0x400)
        if (uint64_t rsdp = rsdp_scan(ebda, EBDA_SCAN_LENGTH)) return rsdp;
    return rsdp_scan(BIOS_ROM_START, BIOS_ROM_LENGTH);
}

int32_t collect_immovable_regions(void) {
    if (acpi_option_is(3, "off")) return 0;

    uint64_t rsdp = rsdp_from_cmdline();
    if (!rsdp) rsdp = boot_block_ptr->acpi_root_pointer;
    if (!rsdp || !identity_mappable(rsdp, RSDP_SIZE)) return 0;

    uint64_t srat = srat_table_lookup(rsdp);
    uint32_t length;
    if (!srat || !table_length(srat, &length)) return 0;

    int32_t count = 0;
    uint64_t end = srat + length;
    for (uint64_t sub = srat + SRAT_SUBTABLES; sub + 2 < end;) {
        uint8_t type = *low_memory(sub);
        uint8_t sub_length = *low_memory(sub + 1);
        // A structure that is empty, runs past the table or is too short
        // for its fields makes the whole table untrustworthy.
        if (sub_length == 0 || sub_length > end - sub) return 0;
        if (type == SRAT_MEMORY_AFFINITY) {
            if (sub_length < MEMORY_AFFINITY_SIZE) return 0;
            uint64_t base = load<uint64_t>(sub + 8);
            uint64_t size = load<uint64_t>(sub + 16);
            uint32_t flags = load<uint32_t>(sub + 28);
            if (!(flags & MEMORY_HOT_PLUGGABLE) && size) immovable_regions[count++] = {base, size};
            // Checked before another store could pass the array's end; reaching 2048 ranges drops
            // the restriction altogether.
            if (count == IMMOVABLE_REGION_MAX) return 0;
        }
        sub += sub_length;
    }
    return count;
}
}
