#include "efi_tables.h"

#include <gtest/gtest.h>

#include "boot_data.h"
#include "placement_env.h"

namespace {

constexpr efi_table_guid GUID_A = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr efi_table_guid GUID_B = {{0xaa, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

class efi_tables : public placement_env {
  protected:
    void set_signature(const char *s) { std::memcpy(block->efi.loader_signature, s, 4); }
    void set_systab(uint64_t address) {
        block->efi.system_table_low = uint32_t(address);
        block->efi.system_table_high = uint32_t(address >> 32);
    }

    struct entry {
        efi_table_guid guid;
        uint64_t table;
    };
    // A configuration table in the layout of the loader kind; odd offset on
    // purpose, as firmware tables need not be aligned.
    uint64_t config_table(const std::vector<entry> &entries, bool wide) {
        size_t size = wide ? 24 : 20;
        std::vector<uint8_t> b(1 + entries.size() * size);
        for (size_t i = 0; i < entries.size(); i++) {
            std::memcpy(b.data() + 1 + i * size, entries[i].guid.bytes, 16);
            if (wide)
                put<uint64_t>(b, 1 + i * size + 16, entries[i].table);
            else
                put<uint32_t>(b, 1 + i * size + 16, uint32_t(entries[i].table));
        }
        return keep(b) + 1;
    }
    uint64_t system_table64(uint64_t config, uint64_t count) {
        std::vector<uint8_t> b(0x79);
        put<uint64_t>(b, 0x69, count);
        put<uint64_t>(b, 0x71, config);
        return keep(b) + 1;
    }
    uint64_t system_table32(uint32_t config, uint32_t count) {
        std::vector<uint8_t> b(0x48);
        put<uint32_t>(b, 0x40, count);
        put<uint32_t>(b, 0x44, config);
        return keep(b);
    }
    uint64_t data_entry(uint32_t type, std::vector<uint8_t> data, uint64_t next = 0) {
        std::vector<uint8_t> b(16 + data.size());
        put<uint64_t>(b, 0, next);
        put<uint32_t>(b, 8, type);
        put<uint32_t>(b, 12, uint32_t(data.size()));
        std::memcpy(b.data() + 16, data.data(), data.size());
        return keep(b);
    }
    static std::vector<uint8_t> efi_state(uint64_t config) {
        std::vector<uint8_t> d(0x20, 0x77);
        put<uint64_t>(d, 0x10, config);
        return d;
    }
};

TEST_F(efi_tables, loader_kind_by_signature) {
    struct {
        const char *signature;
        efi_loader_kind kind;
    } cases[] = {
        {"EL64", EFI_LOADER_64BIT}, {"EL32", EFI_LOADER_32BIT}, {"\0\0\0\0", EFI_LOADER_NONE},
        {"EL6", EFI_LOADER_NONE},   {"el64", EFI_LOADER_NONE},  {"EL16", EFI_LOADER_NONE},
    };
    for (auto &c : cases) {
        std::memset(block->efi.loader_signature, 0, 4);
        std::memcpy(block->efi.loader_signature, c.signature, std::strlen(c.signature));
        EXPECT_EQ(efi_loader_type(block.get()), c.kind) << c.signature;
    }
}

TEST_F(efi_tables, system_table_address_from_both_halves) {
    set_signature("EL64");
    block->efi.system_table_low = 0x7f000000;
    block->efi.system_table_high = 0x1;
    EXPECT_EQ(efi_systab_address(block.get()), 0x17f000000u);
}

TEST_F(efi_tables, unreachable_system_table_counts_as_none) {
    set_signature("EL64");
    set_systab(0x800000000000); // not canonical under 4-level paging
    EXPECT_EQ(efi_systab_address(block.get()), 0u);
    uint64_t table = 1;
    uint32_t count = 1;
    EXPECT_EQ(efi_config_table_location(block.get(), &table, &count), -22);
    set_systab((uint64_t(1) << 47) - 0x70); // its fields would cross the limit
    EXPECT_EQ(efi_systab_address(block.get()), 0u);
    paging_mode.five_level = 1;
    EXPECT_EQ(efi_systab_address(block.get()), (uint64_t(1) << 47) - 0x70);
}

TEST_F(efi_tables, location_refusals) {
    uint64_t table;
    uint32_t count;
    set_signature("EL64");
    set_systab(system_table64(0x1234, 3));
    EXPECT_EQ(efi_config_table_location(block.get(), nullptr, &count), -22);
    EXPECT_EQ(efi_config_table_location(block.get(), &table, nullptr), -22);
    set_signature("XXXX");
    EXPECT_EQ(efi_config_table_location(block.get(), &table, &count), -22);
    EXPECT_EQ(efi_find_config_entry(block.get(), config_table({{GUID_A, 5}}, true), 1, GUID_A), 0u);
    set_signature("EL64");
    set_systab(0);
    EXPECT_EQ(efi_config_table_location(block.get(), &table, &count), -22);
}

TEST_F(efi_tables, sixty_four_bit_layout_and_efi_state_override) {
    set_signature("EL64");
    uint64_t firmware_config = config_table({{GUID_B, 0x111}, {GUID_A, 0x222}}, true);
    uint64_t other_config = config_table({{GUID_A, 0x333}}, true);
    set_systab(system_table64(firmware_config, 0x500000002ull)); // only the low half counts

    struct {
        const char *what;
        uint64_t head;
        uint64_t want_table;
    } cases[] = {
        {"no chain", 0, firmware_config},
        {"state entry with an address",
         data_entry(1, {0}, data_entry(BOOT_DATA_EFI_STATE, efi_state(other_config))),
         other_config},
        {"state entry with 0 falls back, the second is not read",
         data_entry(BOOT_DATA_EFI_STATE, efi_state(0),
                    data_entry(BOOT_DATA_EFI_STATE, efi_state(other_config))),
         firmware_config},
    };
    for (auto &c : cases) {
        block->header.boot_data_head = c.head;
        uint64_t table = 0;
        uint32_t count = 0;
        ASSERT_EQ(efi_config_table_location(block.get(), &table, &count), 0) << c.what;
        EXPECT_EQ(table, c.want_table) << c.what;
        EXPECT_EQ(count, 2u) << c.what;
    }
    EXPECT_EQ(efi_find_config_entry(block.get(), firmware_config, 2, GUID_A), 0x222u);
    EXPECT_EQ(efi_find_config_entry(block.get(), firmware_config, 1, GUID_A), 0u) << "count bounds";
    EXPECT_EQ(efi_find_config_entry(block.get(), firmware_config, 0, GUID_B), 0u);
}

TEST_F(efi_tables, thirty_two_bit_layout_ignores_the_chain) {
    set_signature("EL32");
    uint64_t config = config_table({{GUID_B, 0xfffffff0}, {GUID_A, 0x80000000}}, false);
    ASSERT_LT(config, uint64_t(1) << 32) << "a 32-bit table needs a low host address";
    set_systab(system_table32(uint32_t(config), 2));
    block->header.boot_data_head =
        data_entry(BOOT_DATA_EFI_STATE, efi_state(config_table({{GUID_A, 1}}, true)));
    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(efi_config_table_location(block.get(), &table, &count), 0);
    EXPECT_EQ(table, config);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(efi_find_config_entry(block.get(), table, count, GUID_A), 0x80000000u)
        << "20-byte entries, table zero-extended";
    EXPECT_EQ(efi_find_config_entry(block.get(), table, count, GUID_B), 0xfffffff0u);
}

TEST_F(efi_tables, duplicate_guid_gives_the_first) {
    set_signature("EL64");
    uint64_t config = config_table({{GUID_B, 1}, {GUID_A, 2}, {GUID_A, 3}}, true);
    EXPECT_EQ(efi_find_config_entry(block.get(), config, 3, GUID_A), 2u);
}

// A loader's chain that points back into itself ends after a bounded walk.
TEST_F(efi_tables, cyclic_chain_ends) {
    set_signature("EL64");
    uint64_t config = config_table({{GUID_A, 9}}, true);
    set_systab(system_table64(config, 1));
    std::vector<uint8_t> loop(24);
    uint64_t a = keep(loop);
    std::memcpy(reinterpret_cast<void *>(a), &a, 8); // next = itself, type 0
    block->header.boot_data_head = a;
    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(efi_config_table_location(block.get(), &table, &count), 0);
    EXPECT_EQ(table, config);
}

// Entry counts are bounded; a table that would cross the reachable limit is
// reported as not found.
TEST_F(efi_tables, counts_bounded_and_unreachable_tables_absent) {
    set_signature("EL64");
    uint64_t config = config_table({{GUID_A, 7}}, true);
    set_systab(system_table64(config, 0xffffffff));
    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(efi_config_table_location(block.get(), &table, &count), 0);
    EXPECT_EQ(count, EFI_CONFIG_ENTRY_LIMIT);
    set_systab(system_table64(0x7fffffffff00, 100));
    ASSERT_EQ(efi_config_table_location(block.get(), &table, &count), 0);
    EXPECT_EQ(table, 0u);
}

} // namespace
