/*
 * Runs the stub's kernel placement against a simulated firmware and checks the address chosen, the
 * firmware calls made and the console text. The slot tests hand-build a memory map and give
 * efi_alloc_random_slot a 32-bit random value, which it scales to an index over the usable slots.
 * The PlaceAndUnpack tests run the whole step: pick a physical slot and a virtual address, unpack,
 * then change the protection of the text. Global flags, the command line override and the protocol
 * pointers steer that step, so each test sets them before the call it checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_placement.h"
#include "efi_sim.h"
#include "fake_cpu.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
// This is 60 MiB, or 15360 pages. It is a multiple of the 2 MiB alignment used below, so the slot
// counts come out whole.
constexpr uint64_t KERNEL_SIZE = 0x3c00000; // the rounded output size of the default layout

// The processor and its counter value are fixed here so that seeds derived from them can be
// computed again by a test.
struct Placement : sim_block_fixture {
    void SetUp() override {
        sim_block_fixture::SetUp();
        // A processor with a time-stamp counter and nothing else.
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, 0, 1u << 4});
        fake_cpu::set_tsc(0x1122334455667788ull, 0);
    }
    // Returns the start of the first region of this type, or 0 if there is none. The 0 is
    // unambiguous because no test adds a region at address 0.
    uint64_t allocated_at(uint32_t type) {
        for (auto &r : fw.regions())
            if (r.type == type) return r.start;
        return 0;
    }
};

// A match must start a word, so "xmemmap=" and "nomem=" do not count, and a tab separates words as
// a space does. With "efi_fake_mem=1G mem=2G" the earlier word is the one reported.
TEST_F(Placement, MemmapOverrideWords) {
    struct {
        const char *cmdline;
        const char *found;
    } cases[] = {
        {"mem=1G", "mem="},
        {"quiet mem=1G", "mem="},
        {"quiet\tmemmap=1G$2G", "memmap="},
        {"efi_fake_mem=1G mem=2G", "efi_fake_mem="},
        {"xmemmap=1G", nullptr},
        {"hugepages=4", "hugepages="},
        {"memory=1 nomem=1", nullptr},
        {"", nullptr},
    };
    // The result lives in one global that outlasts each call. The rows that expect null after a
    // hit therefore also show that a miss clears the previous result.
    for (auto &c : cases) {
        efi_find_memmap_override(c.cmdline);
        if (!c.found)
            EXPECT_EQ(memmap_override_found, nullptr) << c.cmdline;
        else
            EXPECT_STREQ(memmap_override_found, c.found) << c.cmdline;
    }
    efi_find_memmap_override(nullptr);
    EXPECT_EQ(memmap_override_found, nullptr);
}

// Only the 64 MiB region may contribute at first: hot-pluggable, specific-purpose and boot
// services ranges must add no slots, although each is large enough for the kernel.
TEST_F(Placement, SlotCountsAndChoice) {
    // One slot exactly: 60 MiB at 64 MiB.
    fw.add_region(64 * MiB, KERNEL_SIZE / 4096, EFI_CONVENTIONAL_MEMORY);
    // Unusable kinds.
    fw.add_region(256 * MiB, 256 * MiB / 4096, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_HOT_PLUGGABLE);
    fw.add_region(512 * MiB, 256 * MiB / 4096, EFI_CONVENTIONAL_MEMORY, EFI_MEMORY_SP);
    fw.add_region(768 * MiB, 256 * MiB / 4096, EFI_BOOT_SERVICES_DATA);
    uint64_t out = 0;
    // With a single slot the scaled index is 0 for the lowest, middle and highest random value
    // alike. A larger result would mean an unusable range was counted.
    for (uint32_t random : {0u, 0x80000000u, 0xffffffffu}) {
        ASSERT_EQ(efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, random, EFI_LOADER_CODE,
                                        16 * MiB, ~0ull),
                  EFI_SUCCESS);
        EXPECT_EQ(out, 64 * MiB);
        // The only slot has to be given back, or the next round would find no room.
        efi_free_pages_range(KERNEL_SIZE, out);
    }
    EXPECT_EQ(fw.pools_outstanding(), 0u);

    // Without soft reservation the specific-purpose range takes part.
    stub_flag_nosoftreserve = 1;
    // The 256 MiB range adds (256 - 60) / 2 + 1 = 99 slots to the existing one. The highest random
    // value gives index 99 of 100, the last slot of that range, at 708 MiB.
    ASSERT_EQ(efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0xffffffffu, EFI_LOADER_CODE,
                                    16 * MiB, ~0ull),
              EFI_SUCCESS);
    EXPECT_EQ(out, 512 * MiB + 256 * MiB - KERNEL_SIZE);
}

// The index is slots * random >> 32. The middle row uses the smallest value that reaches index 1:
// 122713352 * 35 is just over 2^32. The last row gives index 34, at 84 MiB, where the kernel ends
// exactly at the region's end of 144 MiB.
TEST_F(Placement, RandomValueWalksTheSlots) {
    // 0x1000000..0x9000000 holds (128 - 60) / 2 + 1 = 35 slots from 16 MiB.
    fw.add_region(0x100000, (144 * MiB - 0x100000) / 4096, EFI_CONVENTIONAL_MEMORY);
    struct {
        uint32_t random;
        uint64_t want;
    } cases[] = {
        {0, 16 * MiB},
        {uint32_t((1ull << 32) / 35 + 1), 18 * MiB},
        {0xffffffffu, 16 * MiB + 34 * 2 * MiB},
    };
    for (auto &c : cases) {
        uint64_t out = 0;
        ASSERT_EQ(efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, c.random, EFI_LOADER_CODE,
                                        16 * MiB, ~0ull),
                  EFI_SUCCESS);
        EXPECT_EQ(out, c.want) << c.random;
        EXPECT_EQ(allocated_at(EFI_LOADER_CODE), c.want);
        // Freeing restores all 35 slots for the next row and keeps allocated_at from finding an
        // earlier allocation.
        efi_free_pages_range(KERNEL_SIZE, out);
    }
}

// Random value 0 picks the lowest slot that takes part. Without the preference for mirrored memory
// that would be 64 MiB, so 1024 MiB proves the ordinary range was left out.
TEST_F(Placement, MirroredMemoryIsPreferredWhenItFits) {
    fw.add_region(64 * MiB, 128 * MiB / 4096, EFI_CONVENTIONAL_MEMORY);
    fw.add_region(1024 * MiB, KERNEL_SIZE / 4096, EFI_CONVENTIONAL_MEMORY,
                  EFI_MEMORY_MORE_RELIABLE);
    uint64_t out = 0;
    ASSERT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull),
        EFI_SUCCESS);
    EXPECT_EQ(out, 1024 * MiB);

    // Mirrored memory too small for the kernel: everything takes part.
    efi_sim::firmware small;
    // Firmware calls go through this pointer, so changing it is enough to run the same function on
    // a fresh memory map.
    efi_system_table = small.system_table();
    small.add_region(64 * MiB, 128 * MiB / 4096, EFI_CONVENTIONAL_MEMORY);
    small.add_region(1024 * MiB, 16 * MiB / 4096, EFI_CONVENTIONAL_MEMORY,
                     EFI_MEMORY_MORE_RELIABLE);
    ASSERT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull),
        EFI_SUCCESS);
    EXPECT_EQ(out, 64 * MiB);
}

// The function must leave the output untouched when there is no slot, pass on an allocation error,
// and release its memory map buffer on these failures.
TEST_F(Placement, NoSlotAndRefusals) {
    fw.add_region(16 * MiB, 32 * MiB / 4096, EFI_CONVENTIONAL_MEMORY);
    uint64_t out = 0x77;
    EXPECT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull),
        EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(out, 0x77u);
    // With zero slots the function has to stop before it asks the firmware for pages.
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 0);
    EXPECT_EQ(fw.pools_outstanding(), 0u);

    // This range runs from 4064 to 4192 MiB. Only 32 MiB of it lie below the limit, too little for
    // a 60 MiB kernel.
    fw.add_region(4 * 1024 * MiB - 32 * MiB, 128 * MiB / 4096, EFI_CONVENTIONAL_MEMORY);
    // Under a 4 GiB limit the range that crosses it yields no slot.
    EXPECT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, 0xffffffff),
        EFI_OUT_OF_RESOURCES);

    // With the limit lifted the same range offers 35 slots, so the call now gets as far as
    // AllocatePages and returns that call's own status.
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    EXPECT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull),
        EFI_NOT_FOUND);
    EXPECT_EQ(fw.pools_outstanding(), 0u);

    // Unlike the allocation error, a failure to read the memory map is not passed through but
    // reported as EFI_LOAD_ERROR.
    fw.fail("GetMemoryMap", EFI_DEVICE_ERROR);
    EXPECT_EQ(
        efi_alloc_random_slot(KERNEL_SIZE, 2 * MiB, &out, 0, EFI_LOADER_CODE, 16 * MiB, ~0ull),
        EFI_LOAD_ERROR);
}

// An alignment of 0 must behave as no more than a page. Already at 8 KiB the result would move up
// from 0x3000 to 0x4000.
TEST_F(Placement, AlignmentAndLowestDefaults) {
    fw.add_region(0x3000, 8, EFI_CONVENTIONAL_MEMORY);
    uint64_t out = 0;
    ASSERT_EQ(efi_alloc_random_slot(100, 0, &out, 0, EFI_LOADER_DATA, 0, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(out, 0x3000u);
}

// One free region from 1 MiB to 2 GiB leaves room for many slots, so a random choice can be told
// apart from the lowest one at 16 MiB.
struct PlaceAndUnpack : Placement {
    void SetUp() override {
        Placement::SetUp();
        fw.add_region(0x100000, (2048 * MiB - 0x100000) / 4096, EFI_CONVENTIONAL_MEMORY);
    }
    // Computes the seed the tested call will derive. The counter is set again afterwards so that
    // call starts from the same value; use this before efi_place_and_unpack.
    uint64_t expected_seed() {
        fake_cpu::set_tsc(0x1122334455667788ull, 0);
        uint64_t seed = boot_random_long("EFI");
        fake_cpu::set_tsc(0x1122334455667788ull, 0);
        return seed;
    }
};

TEST_F(PlaceAndUnpack, NokaslrTakesTheLowestSlot) {
    stub_flag_nokaslr = 1;
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(entry, 0x123000u);
    ASSERT_EQ(stub_env::env().unpack_calls.size(), 1u);
    EXPECT_EQ(stub_env::env().unpack_calls[0].virt, KERNEL_LINK_ADDRESS);
    EXPECT_EQ(block.header.load_flags, 0);
    EXPECT_EQ(allocated_at(EFI_LOADER_CODE), 16 * MiB);
}

// One 64-bit seed serves both choices: the high half moves the virtual address and the low half
// picks the physical slot.
TEST_F(PlaceAndUnpack, RandomisedPhysicalAndVirtual) {
    uint64_t seed = expected_seed();
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    // The image's 0x3030000 bytes are taken off the range before scaling, so that its end stays
    // within 1 GiB. Rounding down to 2 MiB comes last and can only lower the address.
    uint64_t virt = (KERNEL_LINK_ADDRESS + (((0x3f000000 - 0x3030000ull) * (seed >> 32)) >> 32)) &
                    ~(2 * MiB - 1);
    EXPECT_EQ(stub_env::env().unpack_calls.at(0).virt, virt);
    // That is (2048 - 60 - 16) / 2 + 1 = 987 slots. A low half of 0x80000000, for example, would
    // give index 493 and address 1002 MiB.
    uint64_t slots = (2048 * MiB - KERNEL_SIZE - 16 * MiB) / (2 * MiB) + 1;
    EXPECT_EQ(output, 16 * MiB + ((slots * uint32_t(seed)) >> 32) * 2 * MiB);
    EXPECT_EQ(block.header.load_flags, LOAD_FLAG_RANDOMISED);
    EXPECT_GE(virt, 16 * MiB);
    EXPECT_LE(virt + 0x3030000, 1024 * MiB);
}

// Only the physical choice is dropped for this firmware. The virtual address stays random, which
// is why the randomised flag is still expected.
TEST_F(PlaceAndUnpack, OldAmiFirmwareKeepsPhysicalLow) {
    fw.set_vendor(u"American Megatrends", 0x20000);
    // The message is a debug one, so the log level is raised to make it reach the console.
    efi_log_level = 10;
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(block.header.load_flags, LOAD_FLAG_RANDOMISED);
    EXPECT_EQ(
        fw.console_text(),
        "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n");
}

// Revision 0x20001 is the first above the cutoff of 0x20000, so physical placement follows the
// seed again.
TEST_F(PlaceAndUnpack, NewerAmiFirmwareStaysRandom) {
    fw.set_vendor(u"American Megatrends", 0x20001);
    uint64_t seed = expected_seed();
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    uint64_t slots = (2048 * MiB - KERNEL_SIZE - 16 * MiB) / (2 * MiB) + 1;
    EXPECT_EQ(output, 16 * MiB + ((slots * uint32_t(seed)) >> 32) * 2 * MiB);
    EXPECT_EQ(fw.console_text(), "");
}

// The override has to be looked up before placement, which only reads the stored word. The message
// shows that word without its value.
TEST_F(PlaceAndUnpack, MemmapOverrideKeepsPhysicalLow) {
    efi_find_memmap_override("quiet memmap=64M$1G");
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    EXPECT_EQ(output, 16 * MiB);
    EXPECT_EQ(
        fw.console_text(),
        "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n");
}

// An unpack result of all ones marks failure, and the error text goes into the warning. The pages
// were allocated before unpacking, so this path must free them.
TEST_F(PlaceAndUnpack, UnpackFailureFreesTheKernelMemory) {
    stub_flag_nokaslr = 1;
    stub_env::env().unpack_error = "XZ-compressed data is corrupt";
    stub_env::env().unpack_result = ~0ull;
    uint64_t output = 0, entry = 0;
    EXPECT_EQ(efi_place_and_unpack(&output, &entry), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt\r\n");
    EXPECT_EQ(allocated_at(EFI_LOADER_CODE), 0u);
}

// The text is made read-only before its execute protection is cleared, so it is at no point both
// writable and executable.
TEST_F(PlaceAndUnpack, TextIsMadeExecutable) {
    stub_flag_nokaslr = 1;
    fw.install_memory_attribute_protocol();
    efi_bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &efi_memory_attribute);
    uint64_t output = 0, entry = 0;
    ASSERT_EQ(efi_place_and_unpack(&output, &entry), EFI_SUCCESS);
    ASSERT_EQ(fw.attribute_calls.size(), 2u);
    EXPECT_EQ(fw.attribute_calls[0].op, "set");
    EXPECT_EQ(fw.attribute_calls[0].base, 16 * MiB);
    EXPECT_EQ(fw.attribute_calls[0].length, 0x1000000u);
    EXPECT_EQ(fw.attribute_calls[0].attributes, EFI_MEMORY_RO);
    EXPECT_EQ(fw.attribute_calls[1].op, "clear");
    EXPECT_EQ(fw.attribute_calls[1].attributes, EFI_MEMORY_XP);

    // A refused change fails the step; the kernel memory stays allocated.
    fw.attribute_calls.clear();
    fw.fail("MemoryAttribute.clear", EFI_ACCESS_DENIED);
    // Giving back the first run's pages reopens the lowest slot, so the region found at the end
    // belongs to the second call.
    efi_free_pages_range(KERNEL_SIZE, output);
    EXPECT_EQ(efi_place_and_unpack(&output, &entry), EFI_ACCESS_DENIED);
    EXPECT_NE(fw.console_text().find("WARNING: Failed to clear EFI_MEMORY_XP attribute"),
              std::string::npos);
    EXPECT_EQ(allocated_at(EFI_LOADER_CODE), 16 * MiB);
}

// The range 0x1000800..0x1001800 touches two pages, so it grows to 0x1000000..0x1002000.
TEST_F(Placement, UnprotectRangeRoundsToPages) {
    fw.install_memory_attribute_protocol();
    efi_bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &efi_memory_attribute);
    EXPECT_EQ(efi_unprotect_range(0x1000800, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(fw.attribute_calls.at(0).base, 0x1000000u);
    EXPECT_EQ(fw.attribute_calls.at(0).length, 0x2000u);

    fw.attribute_calls.clear();
    fw.fail("MemoryAttribute.set", EFI_UNSUPPORTED);
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x1000), EFI_UNSUPPORTED);
    // The refused set call is itself recorded. A count of 1 shows that clearing the execute
    // protection is not attempted after it.
    EXPECT_EQ(fw.attribute_calls.size(), 1u);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");
}

// The request is widened to 0x1200000..0x2201000 and cut to each descriptor. The first loses only
// EFI_MEMORY_XP and keeps its other bit, the second has nothing to remove, and the third is
// skipped because its last value is 1, despite its read-only bit. The fourth is changed up to the
// end of the request.
TEST_F(Placement, UnprotectThroughDxeServices) {
    fw.install_dxe_services({
        {0x1000000, 0x400000, EFI_MEMORY_XP | EFI_MEMORY_WB, 2},
        {0x1400000, 0x400000, EFI_MEMORY_WB, 2},
        {0x1800000, 0x800000, EFI_MEMORY_RO, 1},
        {0x2000000, 0x1000000, EFI_MEMORY_RO, 2},
    });
    efi_dxe_services = efi_find_config_table(DXE_SERVICES_TABLE_GUID);
    EXPECT_EQ(efi_unprotect_range(0x1200000, 0x1000800), EFI_SUCCESS);
    ASSERT_EQ(fw.attribute_calls.size(), 2u);
    EXPECT_EQ(fw.attribute_calls[0].base, 0x1200000u);
    EXPECT_EQ(fw.attribute_calls[0].length, 0x200000u);
    EXPECT_EQ(fw.attribute_calls[0].attributes, EFI_MEMORY_WB);
    EXPECT_EQ(fw.attribute_calls[1].base, 0x2000000u);
    EXPECT_EQ(fw.attribute_calls[1].length, 0x201000u);

    // A refused change only warns.
    fw.attribute_calls.clear();
    fw.fail("SetMemorySpaceAttributes", EFI_ACCESS_DENIED);
    // This page lies below the range changed above, so it still has EFI_MEMORY_XP and needs a
    // change that can be refused.
    EXPECT_EQ(efi_unprotect_range(0x1000000, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Unable to unprotect memory range "
                                 "[01000000,01001000]: 800000000000000f\r\n");
}

} // namespace
