/*
 * Checks page-flag changes and the page-fault handler on real page tables kept in host memory,
 * with the control registers faked. The boot_map fixture empties a pool and a top-level table,
 * points the mapping globals and the fake CR3 at them, and lets the tests index raw entries. The
 * page_faults fixture adds a fake UART and an exception frame, and turns one fault into a string:
 * the serial report, or nothing when the handler returned. The handler works on the live map, so
 * most tests hold CR3 equal to boot_top_table and a few break that on purpose.
 */
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "boot_idt.h"
#include "fake_uart.h"
#include "ident_map.h"
#include "image_layout.h"
#include "sev.h"

namespace {

constexpr paging_mode_record FOUR_LEVEL = {0, 39, 1};
constexpr paging_mode_record FIVE_LEVEL = {1, 48, 512};

struct alignas(4096) table_page {
    uint64_t e[512];
};

// A live map (CR3 = boot_top_table) from a pool of its own.
class boot_map : public boot_env {
  protected:
    std::unique_ptr<table_page[]> pool{new table_page[16]()};
    table_page top{};

    // Empties the map and rebuilds the globals that describe it. Set encryption_mask first: it is
    // read here for the address mask and for both sets of entry flags.
    void use(paging_mode_record mode) {
        paging_mode = mode;
        // The encryption bit is no part of an address: with bit 47 as the mask this gives
        // 0x000f7fffffffffff.
        physical_address_mask = 0x000fffffffffffff & ~encryption_mask;
        std::memset(pool.get(), 0, 16 * sizeof(table_page));
        std::memset(&top, 0, sizeof top);
        pgt_pool = {reinterpret_cast<uint64_t>(pool.get()), 16 * PAGE_4K, 0};
        identity_map_params = {};
        identity_map_params.alloc_page = pgt_pool_alloc;
        identity_map_params.alloc_context = &pgt_pool;
        identity_map_params.leaf_flags = IDENT_LEAF_FLAGS | encryption_mask;
        identity_map_params.table_flags = IDENT_TABLE_FLAGS | encryption_mask;
        boot_top_table = reinterpret_cast<uint64_t>(&top);
        fake_cpu::set_cr(3, boot_top_table);
    }
    void SetUp() override {
        boot_env::SetUp();
        use(FOUR_LEVEL);
    }
    // Both globals outlive the fixture, so five-level mode or an encryption bit would leak into
    // the next test.
    void TearDown() override {
        paging_mode = FOUR_LEVEL;
        encryption_mask = 0;
        boot_env::TearDown();
    }
    uint64_t pages_used() const { return pgt_pool.used / PAGE_4K; }

    // Walks without looking at present bits, so the address must already be mapped down to this
    // level. The pointer leads to the live entry, so reading it again shows later changes.
    uint64_t *pmd_of(uint64_t a) {
        uint64_t e = top.e[(a >> paging_mode.top_shift) & 511];
        if (paging_mode.five_level) e = table_at(e)[(a >> 39) & 511];
        e = table_at(e)[(a >> 30) & 511];
        return &table_at(e)[(a >> 21) & 511];
    }
    // Valid only once the 2 MiB page is split; before that the entry holds a leaf address, not a
    // table.
    uint64_t *pte_of(uint64_t a) { return &table_at(*pmd_of(a))[(a >> 12) & 511]; }
};

// A page of the test process, mapped into the boot map as 2 MiB pages.
struct alignas(4096) host_page {
    uint8_t bytes[4096];
};

TEST_F(boot_map, change_page_flags_splits_a_2mib_page_once) {
    static host_page pages[2];
    uint64_t a = reinterpret_cast<uint64_t>(&pages[0]), b = reinterpret_cast<uint64_t>(&pages[1]);
    add_identity_range(a, b + 4096);
    uint64_t before = pages_used();

    // Cleared so that the value found below can only come from a reload.
    fake_cpu::set_cr(3, 0);
    EXPECT_EQ(mark_page_not_present(a), 0);
    EXPECT_EQ(pages_used(), before + 1);
    EXPECT_EQ(fake_cpu::cr(3), boot_top_table) << "reloaded";
    EXPECT_EQ(*pmd_of(a) & PTE_LARGE, 0u);
    uint64_t base = a & ~(PAGE_2M - 1);
    uint64_t *pte_table = table_at(*pmd_of(a));
    for (unsigned i = 0; i < 512; i++) {
        // Bit 7 marks a large page one level up but is a memory-type bit in a 4 KiB entry, so the
        // split must drop it: 0x1e3 becomes 0x163, and 0x162 for the page made not present.
        uint64_t expected = (base + i * PAGE_4K) | (0x1e3 & ~PTE_LARGE);
        if (base + i * PAGE_4K == (a & ~0xfffull)) expected &= ~PTE_PRESENT;
        ASSERT_EQ(pte_table[i], expected) << i;
    }
    EXPECT_TRUE(fake_cpu::flush_log().empty()) << "the present bit is no encryption bit";

    // Another page of the same region: the 4 KiB table is there already.
    if ((b & ~(PAGE_2M - 1)) == base) {
        EXPECT_EQ(change_page_flags(b, 0x10, 0), 0);
        EXPECT_EQ(pages_used(), before + 1);
        EXPECT_EQ(*pte_of(b) & 0x10, 0x10u);
    }
}

TEST_F(boot_map, split_without_a_page_fails_and_changes_nothing) {
    static host_page page;
    uint64_t a = reinterpret_cast<uint64_t>(&page);
    add_identity_range(a, a + 1);
    // With the size cut to what is already used, the split cannot get its page table.
    pgt_pool.size = pgt_pool.used;
    uint64_t pmd = *pmd_of(a);
    EXPECT_EQ(change_page_flags(a, 0, PTE_PRESENT), ERROR_NO_MEMORY);
    EXPECT_EQ(*pmd_of(a), pmd);
}

TEST_F(boot_map, encryption_changes_flush_the_page_and_tell_snp) {
    static host_page page;
    // The offset shows that the flushes and the SNP call use the start of the page, not the
    // address passed in.
    uint64_t a = reinterpret_cast<uint64_t>(&page) + 0x123;
    uint64_t page_address = a & ~0xfffull;
    struct row {
        const char *name;
        uint64_t mask;
        int (*mark)(uint64_t);
        size_t flushes;
        std::vector<std::pair<bool, uint64_t>> snp;
        bool bit_after;
    };
    const uint64_t C = uint64_t(1) << 47;
    // 65 log records are one fence plus 4096 / 64 cache lines. The map starts out encrypted, so
    // the last row changes no bit and still expects the flush and the call.
    const row rows[] = {
        {"decrypted, mask 0", 0, mark_page_decrypted, 0, {}, false},
        {"encrypted, mask 0", 0, mark_page_encrypted, 0, {}, false},
        {"decrypted", C, mark_page_decrypted, 65, {{true, page_address}}, false},
        {"encrypted", C, mark_page_encrypted, 65, {{false, page_address}}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        encryption_mask = r.mask;
        fake_cpu::reset();
        test_image::reset();
        encryption_mask = r.mask;
        use(FOUR_LEVEL);
        add_identity_range(a, a + 1);
        uint64_t before = pages_used();
        EXPECT_EQ(r.mark(a), 0);
        EXPECT_EQ(pages_used(), before + 1) << "split either way";
        EXPECT_EQ(fake_cpu::cr(3), boot_top_table);
        const std::vector<uint64_t> &log = fake_cpu::flush_log();
        ASSERT_EQ(log.size(), r.flushes);
        if (r.flushes) {
            EXPECT_EQ(log[0], fake_cpu::MFENCE_MARK);
            for (unsigned i = 0; i < 64; i++) EXPECT_EQ(log[1 + i], page_address + 64 * i);
        }
        EXPECT_EQ(test_image::snp_page_calls(), r.snp);
        EXPECT_EQ((*pte_of(a) & C) != 0, r.bit_after && r.mask);
    }
}

// The handler: what it maps and what it reports.
class page_faults : public boot_map {
  protected:
    fake_uart uart;
    exception_frame frame{};
    void SetUp() override {
        boot_map::SetUp();
        serial_base = 0x3f8;
        frame.rip = reinterpret_cast<uint64_t>(_head) + 0x10;
    }
    // The report, or "" when the fault was cured.
    std::string fault(uint64_t cr2, uint64_t error_code) {
        fake_cpu::set_cr(2, cr2);
        uart.sent.clear();
        try {
            boot_page_fault(&frame, error_code);
            return "";
        } catch (const boot_halted &) {
            std::string text;
            for (char c : uart.sent)
                if (c != '\r') text += c;
            // A silent halt gets a text of its own, since the empty string already stands for a
            // cured fault.
            return text.empty() ? "(halted silently)" : text;
        }
    }
};

TEST_F(page_faults, by_error_code) {
    struct row {
        uint64_t error_code;
        bool mapped;
    };
    // Bit 0 is a protection violation, bit 2 user mode and bit 3 a reserved bit; a new mapping
    // cures none of these. Bit 1, a write, makes no difference.
    const row rows[] = {{0x00, true}, {0x02, true}, {0x01, false}, {0x03, false},
                        {0x04, false}, {0x06, false}, {0x08, false}, {0x0a, false}};
    uint64_t address = 0x40000000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.error_code);
        // Moves to a fresh 2 MiB region per row, 0x40601234 and then 0x40c02468, so an earlier
        // mapping cannot pass for this row's.
        address += 3 * PAGE_2M + 0x1234;
        std::string report = fault(address, r.error_code);
        if (r.mapped) {
            EXPECT_EQ(report, "");
        } else {
            EXPECT_NE(report.find("Unexpected page-fault:"), std::string::npos) << report;
        }
        // Relies on the first row having been mapped; without it top.e[0] would name no table.
        uint64_t *pud = table_at(top.e[0]);
        bool mapped = (pud[(address >> 30) & 511] & 1) &&
                      (table_at(pud[(address >> 30) & 511])[(address >> 21) & 511] & 1);
        EXPECT_EQ(mapped, r.mapped);
    }
}

TEST_F(page_faults, report_text) {
    std::string report = fault(0x7fffffe12345, 0x09);
    // rfind with position 0 is a prefix test. CR2 is printed rounded down to 2 MiB, so
    // 0x7fffffe12345 shows as 0x7fffffe00000.
    EXPECT_EQ(report.rfind("Unexpected page-fault:\nError Code: 0000000000000009\nCR2: 0x00007fffffe00000\n"
                           "RIP relative to _head: 0x0000000000000010\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("Stopping."), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 17), " -- System halted");
}

TEST_F(page_faults, ghcb_page_is_never_mapped_again) {
    // Error code 0x02 alone would be cured, so a report here means the GHCB check comes before the
    // mapping.
    test_image::set_ghcb_page(0x5000000);
    std::string report = fault(0x5000800, 0x02);
    EXPECT_EQ(report.rfind("Page-fault on GHCB page:\nError Code: 0000000000000002\nCR2: 0x0000000005000000", 0),
              0u)
        << report;
    EXPECT_EQ(pages_used(), 0u);
}

TEST_F(page_faults, faults_the_live_map_cannot_cure_are_reported) {
    struct row {
        const char *name;
        paging_mode_record mode;
        uint64_t cr2;
        uint64_t cr3; // 0: the boot map
    };
    static table_page other;
    // Error code 0 would allow a cure, so CR3 or the address alone decides. For the small negative
    // pointer, rounding the end of its 2 MiB page up would wrap to 0.
    const row rows[] = {
        {"CR3 not yet on the boot map", FOUR_LEVEL, 0x1000000, reinterpret_cast<uint64_t>(&other)},
        {"2^47 under 4-level paging", FOUR_LEVEL, uint64_t(1) << 47, 0},
        {"high half", FOUR_LEVEL, 0xffffffff81000000, 0},
        {"a small negative pointer", FIVE_LEVEL, ~uint64_t(0) - 8, 0},
        {"2^52 under 5-level paging", FIVE_LEVEL, uint64_t(1) << 52, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        use(r.mode);
        if (r.cr3) fake_cpu::set_cr(3, r.cr3);
        std::string report = fault(r.cr2, 0);
        EXPECT_EQ(report.rfind("Unexpected page-fault:", 0), 0u) << report;
        EXPECT_EQ(pages_used(), 0u);
    }
    // A map that is not yet set up (boot_top_table 0) is no live map either.
    use(FOUR_LEVEL);
    boot_top_table = 0;
    fake_cpu::set_cr(3, reinterpret_cast<uint64_t>(&other));
    EXPECT_NE(fault(0x1000000, 0), "");
    // 5-level paging maps above 2^47.
    use(FIVE_LEVEL);
    EXPECT_EQ(fault((uint64_t(1) << 47) + 5, 0), "");
}

} // namespace
