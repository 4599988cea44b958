/*
 * Drives the stub's firmware wrappers for pages, configuration tables, the memory map and image
 * exit against a simulated firmware, then checks results, recorded calls and leftovers. Each test
 * starts from the three regions SetUp adds, and the expected addresses and map sizes follow from
 * them. Failures are queued by call name with fw.fail before the wrapper runs, and
 * pools_outstanding shows whether an error path gave its memory back.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "efi_call.h"
#include "efi_memory.h"
#include "efi_sim.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

struct FirmwareWrappers : sim_fixture {
    void SetUp() override {
        sim_fixture::SetUp();
        // 0x7f00 pages from 0x100000 end exactly at 0x8000000, where the reserved region starts,
        // so the highest usable page below 4 GiB is 0x7fff000.
        fw.add_region(0x100000, 0x7f00, EFI_CONVENTIONAL_MEMORY);
        fw.add_region(0x8000000, 0x100, EFI_RESERVED_MEMORY_TYPE);
        fw.add_region(0x100000000, 0x1000, EFI_CONVENTIONAL_MEMORY);
    }
};

TEST_F(FirmwareWrappers, AllocationLimitIsRoundedToWholePages) {
    struct {
        // highest is the last byte the caller allows. asked is the limit the firmware must see:
        // highest + 1 rounded down to a page, minus 1. For 0x7fff800 that gives 0x7fff000 - 1 =
        // 0x7ffefff.
        uint64_t highest, asked;
    } cases[] = {
        {0x7ffffff, 0x7ffffff}, {0x7fff800, 0x7ffefff}, {0x7fff000, 0x7ffefff},
        {~0ull, ~0ull},         {0xfff, 0xfff},
    };
    for (auto &c : cases) {
        fw.allocate_pages_limits.clear();
        uint64_t address = 0;
        // The status is ignored because the limit is what counts; at 0xfff no region has a page
        // low enough.
        efi_alloc_pages_below(4096, &address, c.highest);
        ASSERT_EQ(fw.allocate_pages_limits.size(), 1u);
        EXPECT_EQ(fw.allocate_pages_limits[0], c.asked) << std::hex << c.highest;
    }
}

TEST_F(FirmwareWrappers, AllocationBelowAnAddressEndsBeforeIt) {
    uint64_t address = 0;
    // The limit becomes 0x7ffefff, so two pages taken from the top start at 0x7ffd000.
    ASSERT_EQ(efi_alloc_pages_below(8192, &address, 0x7fff800), EFI_SUCCESS);
    EXPECT_EQ(address, 0x7ffd000u);
    ASSERT_EQ(efi_alloc_pages_below(4096, &address, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(address, 0x100fff000u);
}

// A limit inside the first page would wrap round to "anywhere".
TEST_F(FirmwareWrappers, LimitBelowOnePageDoesNotWrap) {
    // 0xffe is the last value that wraps: 0xfff rounds down to 0, and 0 - 1 is the highest
    // address. The refusal must come before any firmware call and leave address alone.
    for (uint64_t highest : {0ull, 1ull, 0x800ull, 0xffeull}) {
        uint64_t address = 0x5a5a;
        EXPECT_NE(efi_alloc_pages_below(4096, &address, highest), EFI_SUCCESS);
        EXPECT_EQ(address, 0x5a5au);
        EXPECT_TRUE(fw.allocate_pages_limits.empty());
    }
}

// Counts pages rather than regions, since a partial free can shrink or split a region.
uint64_t loader_pages(efi_sim::firmware &fw) {
    uint64_t pages = 0;
    for (auto &r : fw.regions())
        if (r.type == EFI_LOADER_DATA) pages += r.pages;
    return pages;
}

TEST_F(FirmwareWrappers, FreeRoundsUpToPages) {
    struct {
        uint64_t size, pages_freed;
    } cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}};
    for (auto &c : cases) {
        uint64_t address;
        ASSERT_EQ(efi_alloc_pages_below(8192, &address, 0x7ffffff), EFI_SUCCESS);
        uint64_t before = loader_pages(fw);
        efi_free_pages_range(c.size, address);
        EXPECT_EQ(before - loader_pages(fw), c.pages_freed) << c.size;
        // Returns the rest of the two pages, so that each case starts from zero; for 4097 the rest
        // is a free of 0 bytes.
        efi_free_pages_range(8192 - c.pages_freed * 4096, address + c.pages_freed * 4096);
        EXPECT_EQ(loader_pages(fw), 0u);
    }
}

TEST_F(FirmwareWrappers, ConfigTableLookup) {
    EXPECT_EQ(efi_find_config_table(DXE_SERVICES_TABLE_GUID), 0u);
    fw.install_table(EFI_RNG_PROTOCOL_GUID, 0x1000);
    fw.install_table(DXE_SERVICES_TABLE_GUID, 0x2000);
    // With the same GUID present twice, the lookup must return the earlier entry.
    fw.install_table(DXE_SERVICES_TABLE_GUID, 0x3000);
    EXPECT_EQ(efi_find_config_table(DXE_SERVICES_TABLE_GUID), 0x2000u);
    EXPECT_EQ(efi_find_config_table(BOOT_MEMMAP_TABLE_GUID), 0u);
}

TEST_F(FirmwareWrappers, FetchMemoryMap) {
    boot_memmap_record *map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, false), EFI_SUCCESS);
    EXPECT_EQ(map->desc_size, 48u);
    EXPECT_EQ(map->map_size, 3 * 48u);
    // The buffer has room for eight descriptors more than the map holds now.
    EXPECT_EQ(map->buffer_size, (3 + 8) * 48u);
    EXPECT_EQ(fw.pool_size(uint64_t(uintptr_t(map))), 0x28 + (3 + 8) * 48u);
    EXPECT_EQ(map->map_key, fw.map_key());
    // Entries are found by the firmware's stride of 48, not by indexing the descriptor type.
    auto *d = reinterpret_cast<efi_memory_descriptor *>(map->descriptors + 48);
    EXPECT_EQ(d->physical_start, 0x8000000u);
    EXPECT_EQ(fw.find_table(BOOT_MEMMAP_TABLE_GUID), 0u);
    efi_bs_free_pool(uint64_t(uintptr_t(map)));
}

// Every reader of the map steps by the firmware's stride: one shorter than a
// descriptor is refused before anything reads the map.
TEST_F(FirmwareWrappers, StrideShorterThanADescriptorIsRefused) {
    for (uint32_t stride : {0u, 8u, 32u, 39u}) {
        fw.set_desc_size(stride);
        boot_memmap_record *map = nullptr;
        EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_UNSUPPORTED) << stride;
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(fw.find_table(BOOT_MEMMAP_TABLE_GUID), 0u);
        EXPECT_EQ(fw.pools_outstanding(), 0u);
    }
}

TEST_F(FirmwareWrappers, PublishedMapIsInstalledBeforeItIsRead) {
    boot_memmap_record *map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, true), EFI_SUCCESS);
    EXPECT_EQ(fw.find_table(BOOT_MEMMAP_TABLE_GUID), uint64_t(uintptr_t(map)));
    EXPECT_EQ(map->map_key, fw.map_key()) << "the installation is already in the map";
    // The first GetMemoryMap only sizes the buffer. Installing the table can change the map, so
    // the filling call has to come after it for the key to be current.
    std::vector<std::string> want = {"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                     "GetMemoryMap"};
    EXPECT_EQ(fw.calls, want);
}

TEST_F(FirmwareWrappers, FailedFetchLeavesNothingBehind) {
    // Success from the sizing call, which has no buffer yet, is unexpected and becomes a load
    // error.
    fw.fail("GetMemoryMap", EFI_SUCCESS);
    boot_memmap_record *map = nullptr;
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_LOAD_ERROR);

    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);

    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.pools_outstanding(), 0u);

    // The second GetMemoryMap fails: the entry is withdrawn again.
    fw.fail("GetMemoryMap", EFI_BUFFER_TOO_SMALL);
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_fetch_memory_map(&map, true), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.pools_outstanding(), 0u);
    EXPECT_EQ(fw.find_table(BOOT_MEMMAP_TABLE_GUID), 0u);
    // The pool is freed last, after the table entry is gone, so the entry never points at freed
    // memory.
    EXPECT_EQ(fw.calls.back(), "FreePool");
}

TEST_F(FirmwareWrappers, AbortExitsWithTheStatus) {
    try {
        efi_abort_image(efi_sim::IMAGE_HANDLE, EFI_OUT_OF_RESOURCES);
        FAIL();
    } catch (const efi_sim::exited &e) {
        EXPECT_EQ(e.status, EFI_OUT_OF_RESOURCES);
    }
    // Exit is not meant to return; if it does, the stub stops there.
    fw.fail("Exit", EFI_INVALID_PARAMETER);
    EXPECT_THROW(efi_abort_image(efi_sim::IMAGE_HANDLE, EFI_LOAD_ERROR), efi_sim::halted);
    // One Exit per abort: the stub does not retry when it returns.
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "Exit"), 2);
}

} // namespace
