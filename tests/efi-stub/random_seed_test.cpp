/*
 * Checks how the stub publishes a random seed as a firmware configuration table, and how it reads
 * random bytes for placement. efi_publish_rng_seed draws 32 bytes from the simulated generator,
 * appends a usable seed from an earlier table, installs the result and frees the old table. The
 * tests script the generator and the firmware calls, then inspect the installed table, the console
 * and the contents of freed pools. The code under test reaches the firmware through the global
 * efi_system_table, so tests with their own firmware must redirect it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi_call.h"
#include "efi_random_seed.h"
#include "efi_sim.h"
#include "sim_fixture.h"

namespace {

bool all_zero(const std::vector<uint8_t> &v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// The pointer kept from install_rng lets a test set the status for each algorithm and read back
// the calls made.
struct RandomSeed : sim_fixture {
    efi_sim::rng_script *rng = nullptr;
    void SetUp() override {
        sim_fixture::SetUp();
        rng = &fw.install_rng();
    }
    // Copies the installed table with its 4-byte size field, so the seed itself starts at index 4.
    // A table must be installed, as the address is read without a check.
    std::vector<uint8_t> table() {
        auto *t = reinterpret_cast<const uint8_t *>(uintptr_t(fw.find_table(RNG_SEED_TABLE_GUID)));
        uint32_t size;
        std::memcpy(&size, t, 4);
        return std::vector<uint8_t>(t, t + 4 + size);
    }
};

// The new 32 bytes come first and the old seed follows. 512 old bytes give 544, while 513 or 0 are
// ignored and leave that table alone and still allocated.
TEST_F(RandomSeed, PreviousSeedsTakenOverUpTo512Bytes) {
    struct row {
        const char *what;
        int64_t previous_size; // -1: no previous table
        uint32_t want_size;
        bool old_freed;
    } rows[] = {
        {"no previous table", -1, 32, false},
        {"512 bytes", 512, 544, true},
        {"513 bytes", 513, 32, false},
        {"0 bytes", 0, 32, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        local.install_rng();
        uint64_t old = 0;
        if (r.previous_size >= 0) {
            // As a boot loader leaves it: the firmware's pool memory.
            void *p = nullptr;
            local.allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + uint64_t(r.previous_size), &p);
            auto *t = static_cast<uint8_t *>(p);
            uint32_t field = uint32_t(r.previous_size);
            std::memcpy(t, &field, 4);
            // Setting the high bit makes each byte nonzero, so a wiped seed cannot be mistaken for
            // the original.
            for (size_t i = 0; i < size_t(r.previous_size); i++)
                t[4 + i] = uint8_t(0x80 | i);
            old = uint64_t(uintptr_t(p));
            local.install_table(RNG_SEED_TABLE_GUID, old);
        }
        // Drops whatever was freed during set-up, so the list holds only what the call below
        // frees.
        local.freed_pools.clear();
        ASSERT_EQ(efi_publish_rng_seed(), EFI_SUCCESS);
        uint64_t now = local.find_table(RNG_SEED_TABLE_GUID);
        ASSERT_NE(now, old);
        EXPECT_EQ(local.pool_size(now), 4u + r.want_size);
        auto *t = reinterpret_cast<const uint8_t *>(uintptr_t(now));
        uint32_t size;
        std::memcpy(&size, t, 4);
        EXPECT_EQ(size, r.want_size);
        // Old bytes start at 36: 4 for the size field plus 32 new ones. With no old seed taken
        // over the size is 32 and the loop does not run.
        for (uint32_t i = 0; i < size - 32; i++)
            ASSERT_EQ(t[36 + i], uint8_t(0x80 | i)) << i;
        ASSERT_EQ(local.freed_pools.size(), r.old_freed ? 1u : 0u);
        if (r.old_freed) {
            EXPECT_EQ(local.freed_pools[0].address, old);
            // The simulator keeps the bytes a pool held when it was freed, which is what makes the
            // wipe visible.
            EXPECT_TRUE(all_zero(local.freed_pools[0].bytes)) << "old seed wiped before its free";
        } else if (old) {
            EXPECT_EQ(local.pool_size(old), 4u + uint64_t(r.previous_size)) << "left untouched";
            // With a size of 0 the pool holds only the size field, so there is no seed byte to
            // look at.
            if (r.previous_size) {
                EXPECT_EQ(reinterpret_cast<const uint8_t *>(uintptr_t(old))[4], 0x80);
            }
        }
        EXPECT_EQ(local.console_lines(), "");
    }
    // The last local firmware is gone once the loop ends, so the global goes back to the fixture's
    // one.
    efi_system_table = fw.system_table();
}

// Only EFI_UNSUPPORTED from the raw algorithm leads to a second try with the default one, for the
// same 32 bytes. This is silent because a seed is still obtained.
TEST_F(RandomSeed, RawAlgorithmThenDefault) {
    rng->status["raw"] = EFI_UNSUPPORTED;
    ASSERT_EQ(efi_publish_rng_seed(), EFI_SUCCESS);
    ASSERT_EQ(rng->calls.size(), 2u);
    EXPECT_EQ(rng->calls[0].algorithm, "raw");
    EXPECT_EQ(rng->calls[1].algorithm, "default");
    EXPECT_EQ(rng->calls[1].size, 32u);
    auto t = table();
    EXPECT_EQ(t.size(), 36u);
    EXPECT_EQ(t[4], 1) << "the default algorithm's bytes";
    EXPECT_EQ(fw.console_lines(), "");

    // Any other raw failure is final.
    rng->calls.clear();
    rng->status["raw"] = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_publish_rng_seed(), EFI_DEVICE_ERROR);
    EXPECT_EQ(rng->calls.size(), 1u);
}

// Every failure: its warnings, the table unchanged, and no seed bytes left in
// freed memory.
TEST_F(RandomSeed, FailuresWipeAndWarn) {
    const std::string obtain = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
    const std::string alloc = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
    const std::string retain = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
    struct row {
        const char *what;
        std::function<void(efi_sim::firmware &, efi_sim::rng_script &)> arrange;
        bool previous;
        efi_status result;
        std::string messages;
    } rows[] = {
        {"no pool", [](auto &f, auto &) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES); }, false,
         EFI_OUT_OF_RESOURCES, alloc},
        {"no pool, previous table",
         [](auto &f, auto &) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES); }, true,
         EFI_OUT_OF_RESOURCES, alloc + retain},
        {"both algorithms fail",
         [](auto &, auto &r) {
             r.status["raw"] = EFI_UNSUPPORTED;
             r.status["default"] = EFI_NOT_READY;
         },
         true, EFI_NOT_READY, obtain + retain},
        {"install fails",
         [](auto &f, auto &) { f.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); }, true,
         EFI_OUT_OF_RESOURCES, obtain + retain},
        {"install fails, no previous",
         [](auto &f, auto &) { f.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); }, false,
         EFI_OUT_OF_RESOURCES, obtain},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        efi_sim::rng_script &s = local.install_rng();
        uint64_t old = 0;
        if (r.previous) {
            // A size field of 0 still counts as a previous table.
            void *p = nullptr;
            // The old table is allocated before arrange runs, since some rows make AllocatePool
            // fail from then on.
            local.allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4, &p);
            std::memset(p, 0, 4);
            old = uint64_t(uintptr_t(p));
            local.install_table(RNG_SEED_TABLE_GUID, old);
        }
        // Taken after set-up, so it includes the old table's pool. An equal count later means the
        // new buffer was released and the old table was not.
        size_t pools = local.pools_outstanding();
        r.arrange(local, s);
        EXPECT_EQ(efi_publish_rng_seed(), r.result);
        EXPECT_EQ(local.console_lines(), r.messages);
        EXPECT_EQ(local.find_table(RNG_SEED_TABLE_GUID), old);
        EXPECT_EQ(local.pools_outstanding(), pools);
        for (auto &freed : local.freed_pools)
            EXPECT_TRUE(all_zero(freed.bytes));
    }
    efi_system_table = fw.system_table();
}

// Uses no fixture, because RandomSeed would install a generator. The shared stub state is
// therefore reset by hand. A missing generator is reported by status alone, without a warning.
TEST(RandomSeedAbsent, NoProtocolChangesNothing) {
    efi_sim::firmware fw;
    stub_env::reset();
    efi_system_table = fw.system_table();
    uint8_t bytes[8] = {};
    EXPECT_EQ(efi_read_rng(8, bytes), EFI_NOT_FOUND);
    EXPECT_EQ(efi_publish_rng_seed(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.table_count(), 0u);
    EXPECT_EQ(fw.console_text(), "");
}

// Placement asks for the default algorithm straight away, with no raw attempt before it. A failure
// is returned without a console message, unlike in efi_publish_rng_seed.
TEST_F(RandomSeed, PlacementBytesFromTheDefaultAlgorithm) {
    uint8_t bytes[8] = {};
    EXPECT_EQ(efi_read_rng(8, bytes), EFI_SUCCESS);
    ASSERT_EQ(rng->calls.size(), 1u);
    EXPECT_EQ(rng->calls[0].algorithm, "default");
    EXPECT_EQ(rng->calls[0].size, 8u);
    // The scripted default bytes count up from 1, so 8 in the last place shows that the whole
    // buffer was filled.
    EXPECT_EQ(bytes[7], 8);

    rng->status["default"] = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_read_rng(8, bytes), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(), "");
}

} // namespace
