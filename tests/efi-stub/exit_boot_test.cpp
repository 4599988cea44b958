/*
 * Checks how the stub turns the firmware's memory map into boot block records and how it leaves
 * boot services. The MemmapConversion tests build raw descriptor arrays, point the boot block at
 * them and compare the records, both in the block and in a chained overflow record. The ExitBoot
 * tests run the whole sequence against the simulated firmware, whose log of calls shows the order
 * of services and what was touched after a failed exit. In both groups the numbers turn on the
 * block's room for 128 records and on 8 spare records reserved for growth of the map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_call.h"
#include "efi_exit_boot.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_sim.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;

// A descriptor in short form; pages are 4 KiB each.
struct desc {
    uint32_t type;
    uint64_t start, pages, attribute;
};

// A converted record with its size in bytes. The defaulted comparison lets whole vectors be
// compared in one expectation.
struct entry {
    uint64_t address, size;
    uint32_t type;
    bool operator==(const entry &) const = default;
};

// Found by the test library when it prints a mismatch; addresses are easier to read in hex.
std::ostream &operator<<(std::ostream &os, const entry &e) {
    return os << std::hex << "{" << e.address << ", " << e.size << ", " << e.type << "}";
}

// A firmware memory map with a descriptor stride larger than the record, as
// real firmware hands out.
struct memory_map {
    uint32_t stride = 48;
    std::vector<uint8_t> bytes;
    // The 48 here has to agree with stride: the loop places descriptors by stride inside a buffer
    // of this size.
    explicit memory_map(const std::vector<desc> &descs) : bytes(descs.size() * 48) {
        for (size_t i = 0; i < descs.size(); i++) {
            const desc &d = descs[i];
            efi_sim::put_descriptor(bytes.data() + i * stride, stride,
                                    {d.start, d.pages, d.type, d.attribute});
        }
    }
    // Splits the address into the two 32-bit halves the block holds. The block only points at the
    // bytes, so this object must outlive the conversion.
    void describe_in(boot_block &block) {
        uint64_t address = uint64_t(uintptr_t(bytes.data()));
        block.efi.memory_map_low = uint32_t(address);
        block.efi.memory_map_high = uint32_t(address >> 32);
        block.efi.memory_map_size = uint32_t(bytes.size());
        block.efi.descriptor_size = stride;
    }
};

// The block's records followed by those of a chained overflow record.
std::vector<entry> records_of(const boot_block &block) {
    std::vector<entry> out;
    for (unsigned i = 0; i < block.memory_map_count; i++)
        out.push_back(
            {block.memory_map[i].address, block.memory_map[i].size, block.memory_map[i].type});
    // Follows the whole chain and skips entries of other types, so records are found wherever the
    // overflow entry stands in it.
    for (uint64_t p = block.header.boot_data_head; p;) {
        auto *e = reinterpret_cast<const boot_data_entry *>(uintptr_t(p));
        if (e->type == BOOT_DATA_MEMORY_MAP_EXT) {
            auto *r = reinterpret_cast<const memory_map_entry *>(e->data);
            // length counts bytes of data without the entry's header, so dividing by the record
            // size gives the number of records.
            for (uint32_t i = 0; i < e->length / sizeof(memory_map_entry); i++)
                out.push_back({r[i].address, r[i].size, r[i].type});
        }
        p = e->next;
    }
    return out;
}

// The block is shared by all conversions within a test and convert does not clear it, so a test
// that converts twice resets the block in between.
struct MemmapConversion : ::testing::Test {
    boot_block block{};
    void SetUp() override { stub_env::reset(); }
    std::vector<entry> convert(const std::vector<desc> &descs) {
        memory_map map(descs);
        map.describe_in(block);
        // No overflow record is offered, so maps passed to convert must fit into the block's own
        // 128 records.
        EXPECT_TRUE(efi_convert_memmap_to_e820(&block, nullptr, 0));
        return records_of(block);
    }
};

// Converts one descriptor per type, so that no merging can hide a wrong mapping. 16 pages become
// 16 * 4096 = 0x10000 bytes.
TEST_F(MemmapConversion, TypeTable) {
    struct {
        uint32_t efi_type;
        uint32_t want;
    } cases[] = {
        {EFI_RESERVED_MEMORY_TYPE, MEMORY_MAP_RESERVED},
        {EFI_LOADER_CODE, MEMORY_MAP_USABLE},
        {EFI_LOADER_DATA, MEMORY_MAP_USABLE},
        {EFI_BOOT_SERVICES_CODE, MEMORY_MAP_USABLE},
        {EFI_BOOT_SERVICES_DATA, MEMORY_MAP_USABLE},
        {EFI_RUNTIME_SERVICES_CODE, MEMORY_MAP_RESERVED},
        {EFI_RUNTIME_SERVICES_DATA, MEMORY_MAP_RESERVED},
        {EFI_CONVENTIONAL_MEMORY, MEMORY_MAP_USABLE},
        {EFI_UNUSABLE_MEMORY, MEMORY_MAP_UNUSABLE},
        {EFI_ACPI_RECLAIM_MEMORY, MEMORY_MAP_ACPI_RECLAIM},
        {EFI_ACPI_MEMORY_NVS, MEMORY_MAP_ACPI_NVS},
        {EFI_MEMORY_MAPPED_IO, MEMORY_MAP_RESERVED},
        {EFI_MEMORY_MAPPED_IO_PORT_SPACE, MEMORY_MAP_RESERVED},
        {EFI_PAL_CODE, MEMORY_MAP_RESERVED},
        {EFI_PERSISTENT_MEMORY, MEMORY_MAP_PERSISTENT},
    };
    for (auto &c : cases) {
        block = {};
        EXPECT_EQ(convert({{c.efi_type, 0x100000, 16, 0}}),
                  (std::vector<entry>{{0x100000, 16 * 4096, c.want}}))
            << c.efi_type;
    }
    // Types outside the table are dropped rather than reported as reserved, so no record comes out
    // at all.
    block = {};
    EXPECT_TRUE(convert({{15, 0x100000, 16, 0}, {0x70000000, 0x200000, 16, 0}}).empty());
}

// Firmware may use any stride of at least a descriptor, so descriptors need
// not be 8-byte aligned; a shorter stride cannot be read at all.
TEST_F(MemmapConversion, AnyStrideOfAtLeastADescriptor) {
    for (uint32_t stride : {40u, 44u, 41u, 48u, 0u, 32u, 39u}) {
        // One spare byte makes room for the shifted start, so both descriptors still fit at every
        // stride.
        std::vector<uint8_t> bytes(2 * stride + 1);
        // One byte in, so that odd strides leave the descriptors unaligned.
        uint8_t *first = bytes.data() + 1;
        // Below the descriptor size the buffer could not hold what put_descriptor writes, and
        // those strides only need to be refused.
        if (stride >= sizeof(efi_memory_descriptor)) {
            efi_sim::put_descriptor(first, stride, {0x100000, 16, EFI_CONVENTIONAL_MEMORY, 0});
            efi_sim::put_descriptor(first + stride, stride,
                                    {0x800000, 2, EFI_ACPI_RECLAIM_MEMORY, 0});
        }
        block = {};
        uint64_t address = uint64_t(uintptr_t(first));
        block.efi.memory_map_low = uint32_t(address);
        block.efi.memory_map_high = uint32_t(address >> 32);
        block.efi.memory_map_size = 2 * stride;
        block.efi.descriptor_size = stride;
        bool ok = efi_convert_memmap_to_e820(&block, nullptr, 0);
        // Strides 0, 32 and 39 must fail as a whole instead of giving partly read records.
        if (stride < sizeof(efi_memory_descriptor)) {
            EXPECT_FALSE(ok) << stride;
            continue;
        }
        ASSERT_TRUE(ok) << stride;
        EXPECT_EQ(records_of(block),
                  (std::vector<entry>{{0x100000, 0x10000, MEMORY_MAP_USABLE},
                                      {0x800000, 0x2000, MEMORY_MAP_ACPI_RECLAIM}}))
            << stride;
    }
}

// EFI_MEMORY_SP turns memory that would be usable into soft-reserved memory. Runtime services data
// is reserved with or without the attribute, so its record is the same in both halves of the test.
TEST_F(MemmapConversion, SoftReservedFollowsTheOption) {
    const std::vector<desc> map = {{EFI_CONVENTIONAL_MEMORY, 0x100000, 16, EFI_MEMORY_SP},
                                   {EFI_BOOT_SERVICES_DATA, 0x200000, 16, EFI_MEMORY_SP},
                                   {EFI_RUNTIME_SERVICES_DATA, 0x300000, 16, EFI_MEMORY_SP}};
    EXPECT_EQ(convert(map), (std::vector<entry>{{0x100000, 0x10000, MEMORY_MAP_SOFT_RESERVED},
                                                {0x200000, 0x10000, MEMORY_MAP_SOFT_RESERVED},
                                                {0x300000, 0x10000, MEMORY_MAP_RESERVED}}));
    // With the option set the attribute is ignored and the ordinary type mapping applies.
    stub_flag_nosoftreserve = 1;
    block = {};
    EXPECT_EQ(convert(map), (std::vector<entry>{{0x100000, 0x10000, MEMORY_MAP_USABLE},
                                                {0x200000, 0x10000, MEMORY_MAP_USABLE},
                                                {0x300000, 0x10000, MEMORY_MAP_RESERVED}}));
}

TEST_F(MemmapConversion, AdjacentRangesOfOneTypeMerge) {
    // Merging goes by the resulting type, not by the firmware's: the first three ranges add up to
    // 0x10 + 0x10 + 0x20 pages, or 0x40000 bytes. The next range touches them but has another
    // type, and the last two share a type but leave a gap from 0x50000 to 0x60000.
    EXPECT_EQ(convert({{EFI_CONVENTIONAL_MEMORY, 0x0, 0x10, 0},
                       {EFI_CONVENTIONAL_MEMORY, 0x10000, 0x10, 0},
                       {EFI_BOOT_SERVICES_DATA, 0x20000, 0x20, 0},
                       {EFI_ACPI_RECLAIM_MEMORY, 0x40000, 0x10, 0},
                       {EFI_ACPI_RECLAIM_MEMORY, 0x60000, 0x10, 0}}),
              (std::vector<entry>{{0x0, 0x40000, MEMORY_MAP_USABLE},
                                  {0x40000, 0x10000, MEMORY_MAP_ACPI_RECLAIM},
                                  {0x60000, 0x10000, MEMORY_MAP_ACPI_RECLAIM}}));
    // A dropped descriptor between touching neighbours does not stop them
    // merging.
    block = {};
    // The middle descriptor produces no record, and the ranges on either side meet at 0x10000.
    EXPECT_EQ(convert({{EFI_CONVENTIONAL_MEMORY, 0x0, 0x10, 0},
                       {0x70000001, 0x900000, 0x10, 0},
                       {EFI_LOADER_DATA, 0x10000, 0x10, 0}}),
              (std::vector<entry>{{0x0, 0x20000, MEMORY_MAP_USABLE}}));
}

// Alternating usable and reserved ranges never merge: one record each.
std::vector<desc> alternating(size_t n, uint64_t base = 0x100000) {
    // Even positions are usable and odd ones reserved, and each range starts where the one before
    // ends, so only the type keeps them apart.
    std::vector<desc> d;
    for (size_t i = 0; i < n; i++)
        d.push_back({i % 2 ? EFI_RESERVED_MEMORY_TYPE : EFI_CONVENTIONAL_MEMORY, base + i * 0x10000,
                     0x10, 0});
    return d;
}

TEST_F(MemmapConversion, BeyondTheBlockGoesIntoTheOverflowRecord) {
    memory_map map(alternating(200));
    map.describe_in(block);
    // Room for a 16-byte header and 80 records of 20 bytes, though 200 - 128 = 72 are needed. The
    // 0xcc fill makes a header field that was never written show up below, above all next.
    std::vector<uint8_t> overflow(16 + 20 * 80, 0xcc);
    auto *record = reinterpret_cast<boot_data_entry *>(overflow.data());
    // An entry the loader already chained: the overflow record goes after it.
    boot_data_entry loader_entry{};
    loader_entry.type = BOOT_DATA_PCI_ROM;
    // The chain holds plain addresses, so loader_entry has to live as long as the block is read.
    block.header.boot_data_head = uint64_t(uintptr_t(&loader_entry));

    ASSERT_TRUE(efi_convert_memmap_to_e820(&block, record, overflow.size()));
    EXPECT_EQ(block.memory_map_count, 128);
    EXPECT_EQ(loader_entry.next, uint64_t(uintptr_t(record)));
    EXPECT_EQ(record->next, 0u);
    EXPECT_EQ(record->type, BOOT_DATA_MEMORY_MAP_EXT);
    // The length covers the 72 records written, 72 * 20 = 1440, and not the room for 80.
    EXPECT_EQ(record->length, 1440u);
    std::vector<entry> got = records_of(block);
    ASSERT_EQ(got.size(), 200u);
    for (size_t i = 0; i < 200; i++)
        ASSERT_EQ(got[i], (entry{0x100000 + i * 0x10000, 0x10000,
                                 i % 2 ? MEMORY_MAP_RESERVED : MEMORY_MAP_USABLE}))
            << i;
}

TEST_F(MemmapConversion, MergingContinuesAcrossTheBlockEnd) {
    // Fills the block exactly; the last record, number 127, is reserved because its position is
    // odd.
    std::vector<desc> d = alternating(128);
    // Touches record 127 (reserved): merges into it, no overflow needed.
    d.push_back({EFI_MEMORY_MAPPED_IO, 0x100000 + 128 * 0x10000, 0x10, 0});
    memory_map map(d);
    map.describe_in(block);
    // Passes only if merging is tried before the conversion asks for overflow room, as none is
    // given.
    ASSERT_TRUE(efi_convert_memmap_to_e820(&block, nullptr, 0));
    EXPECT_EQ(block.memory_map_count, 128);
    // Two touching ranges of 0x10000 bytes each.
    EXPECT_EQ(block.memory_map[127].size, 0x20000u);
    EXPECT_EQ(block.header.boot_data_head, 0u);
}

TEST_F(MemmapConversion, OverflowOutOfRoomFails) {
    // 130 ranges leave two that do not fit the block. The test offers no overflow room, then room
    // for one record, then room for two; only the last is enough.
    memory_map map(alternating(130));
    map.describe_in(block);
    EXPECT_FALSE(efi_convert_memmap_to_e820(&block, nullptr, 0));
    std::vector<uint8_t> small(16 + 20 * 1);
    // The failed attempt may have left records in the block, so each new one starts from an empty
    // block and describes the map again.
    block = {};
    map.describe_in(block);
    EXPECT_FALSE(efi_convert_memmap_to_e820(
        &block, reinterpret_cast<boot_data_entry *>(small.data()), small.size()));
    std::vector<uint8_t> enough(16 + 20 * 2);
    block = {};
    map.describe_in(block);
    EXPECT_TRUE(efi_convert_memmap_to_e820(
        &block, reinterpret_cast<boot_data_entry *>(enough.data()), enough.size()));
    EXPECT_EQ(records_of(block).size(), 130u);
}

TEST_F(MemmapConversion, RecordMemmapFillsBootInfo) {
    efi_system_table = 0x123456789abcull;
    // The record's header takes 0x28 bytes, followed by two descriptors of 48 bytes.
    std::vector<uint8_t> storage(0x28 + 96);
    auto *map = reinterpret_cast<boot_memmap_record *>(storage.data());
    map->map_size = 96;
    map->desc_size = 48;
    map->desc_version = 1;
    exit_boot_context context{&block, &block.efi};
    // Called directly, without a firmware, since the callback only copies values from the record
    // into the block.
    EXPECT_EQ(exit_boot_record_memmap(map, &context), EFI_SUCCESS);
    EXPECT_EQ(std::string(block.efi.loader_signature, 4), "EL64");
    // The low 32 bits of 0x123456789abc are 0x56789abc and the rest is 0x1234.
    EXPECT_EQ(block.efi.system_table_low, 0x56789abcu);
    EXPECT_EQ(block.efi.system_table_high, 0x1234u);
    EXPECT_EQ(block.efi.descriptor_size, 48u);
    EXPECT_EQ(block.efi.descriptor_version, 1u);
    EXPECT_EQ(block.efi.memory_map_size, 96u);
    uint64_t first = uint64_t(block.efi.memory_map_high) << 32 | block.efi.memory_map_low;
    // The block must point at the first descriptor, behind the header, and not at the record
    // itself.
    EXPECT_EQ(first, uint64_t(uintptr_t(storage.data())) + 0x28);

    efi_firmware_64bit = 0;
    exit_boot_record_memmap(map, &context);
    // The flag is global, so it is put back at once and later tests see a 64-bit firmware again.
    efi_firmware_64bit = 1;
    EXPECT_EQ(std::string(block.efi.loader_signature, 4), "EL32");
}

// Adds helpers for maps large enough to need an overflow record, and for finding that record among
// the pool allocations by its size.
struct ExitBoot : sim_block_fixture {
    // These are the ranges of the conversion tests, so record i has the same address and type
    // here.
    void add_alternating(size_t n) {
        for (const desc &d : alternating(n))
            fw.add_region(d.start, d.pages, d.type, d.attribute);
    }
    size_t pools_of_size(size_t size) {
        auto sizes = fw.pool_sizes();
        return size_t(std::count(sizes.begin(), sizes.end(), size));
    }
};

TEST_F(ExitBoot, LeavesBootServicesAndConverts) {
    // Three ranges of different kinds with gaps between them, so each gives one record.
    fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
    fw.add_region(0x100000, 0x100, EFI_BOOT_SERVICES_CODE);
    fw.add_region(0x200000, 0x100, EFI_ACPI_MEMORY_NVS);
    ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_TRUE(fw.calls_after_exit.empty());
    EXPECT_EQ(fw.console_text(), "");

    EXPECT_EQ(block.alt_memory_kib, 0x8000u);
    EXPECT_EQ(records_of(block), (std::vector<entry>{{0x0, 0xa0000, MEMORY_MAP_USABLE},
                                                     {0x100000, 0x100000, MEMORY_MAP_USABLE},
                                                     {0x200000, 0x100000, MEMORY_MAP_ACPI_NVS}}));
    // The published record is what efi_boot_info describes.
    uint64_t published = fw.find_table(BOOT_MEMMAP_TABLE_GUID);
    // An ASSERT, because the address checks that follow mean nothing without a published table.
    ASSERT_NE(published, 0u);
    uint64_t first = uint64_t(block.efi.memory_map_high) << 32 | block.efi.memory_map_low;
    EXPECT_EQ(first, published + 0x28);
    EXPECT_EQ(block.efi.memory_map_size, 3 * fw.desc_size());
    EXPECT_EQ(block.efi.descriptor_size, fw.desc_size());
    EXPECT_EQ(std::string(block.efi.loader_signature, 4), "EL64");
    // The last GetMemoryMap has to come after the allocation and the table installation, since
    // either can change the map and ExitBootServices accepts only the current key. There is one
    // AllocatePool because three descriptors need no overflow record.
    std::vector<std::string> want = {"GetMemoryMap", "GetMemoryMap",
                                     "AllocatePool", "InstallConfigurationTable",
                                     "GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(fw.calls, want);
}

TEST_F(ExitBoot, OverflowRecordIsSizedBeforeLeaving) {
    // 120 descriptors: 120 + 8 fit the block, so only the map record is allocated.
    add_alternating(120);
    ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_SUCCESS);
    // The map record stays allocated, as the block still points into it after the exit.
    EXPECT_EQ(fw.pools_outstanding(), 1u);
    EXPECT_EQ(block.header.boot_data_head, 0u);
}

TEST_F(ExitBoot, OneDescriptorTooManyReservesOneRecord) {
    // 121 + 8 = 129, one more than the block holds, so room for a single record is reserved: 16 +
    // 20 = 36 bytes.
    add_alternating(121);
    ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_SUCCESS);
    // The map record and the overflow record.
    EXPECT_EQ(fw.pools_outstanding(), 2u);
    EXPECT_EQ(pools_of_size(36), 1u);
    EXPECT_EQ(block.memory_map_count, 121);
    EXPECT_EQ(block.header.boot_data_head, 0u) << "reserved but not needed: unchained";
}

TEST_F(ExitBoot, MoreThan128Records) {
    // Reserves 200 + 8 - 128 = 80 records, of which the conversion fills 72.
    add_alternating(200);
    ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_SUCCESS);
    EXPECT_EQ(block.memory_map_count, 128);
    EXPECT_EQ(pools_of_size(16 + 20 * 80), 1u);
    std::vector<entry> got = records_of(block);
    ASSERT_EQ(got.size(), 200u);
    // The last range checks that the overflow part was filled to its end; position 199 is odd and
    // so reserved.
    EXPECT_EQ(got[199], (entry{0x100000 + 199 * 0x10000, 0x10000, MEMORY_MAP_RESERVED}));
    auto *overflow = reinterpret_cast<boot_data_entry *>(uintptr_t(block.header.boot_data_head));
    EXPECT_EQ(overflow->length, 1440u);
}

// The sizing call reports no descriptors, so no overflow record is reserved,
// yet the final map needs one: with boot services gone the stub can only halt.
TEST_F(ExitBoot, ConversionOutOfRoomHaltsSilently) {
    add_alternating(130);
    // Meets the first GetMemoryMap, the one that sizes the overflow record. The forced answer
    // carries no map size, while later calls work normally.
    fw.fail("GetMemoryMap", EFI_BUFFER_TOO_SMALL);
    // In the tests a halt is an exception, so control comes back and the firmware's state can be
    // examined.
    EXPECT_THROW(exit_boot(efi_sim::IMAGE_HANDLE, &block), efi_sim::halted);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_TRUE(fw.calls_after_exit.empty());
    EXPECT_EQ(fw.console_text(), "");
}

// A changed map makes the key stale, so the first ExitBootServices fails. The stub must read the
// map again and retry, using no other service in between.
TEST_F(ExitBoot, OutdatedKeyIsRetriedOnce) {
    fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
    bool changed = false;
    fw.before_exit_boot_services = [&] {
        // The hook also runs before the retry; without this flag it would spoil the second key
        // too.
        if (changed) return;
        changed = true;
        fw.add_region(0x100000, 0x100, EFI_CONVENTIONAL_MEMORY);
        fw.bump_map_key();
    };
    ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_TRUE(fw.calls_after_failed_exit.empty()) << "only GetMemoryMap and ExitBootServices";
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "ExitBootServices"), 2);
    // efi_boot_info describes the map read for the second attempt.
    EXPECT_EQ(block.efi.memory_map_size, 2 * fw.desc_size());
    EXPECT_EQ(records_of(block), (std::vector<entry>{{0x0, 0xa0000, MEMORY_MAP_USABLE},
                                                     {0x100000, 0x100000, MEMORY_MAP_USABLE}}));
    uint64_t first = uint64_t(block.efi.memory_map_high) << 32 | block.efi.memory_map_low;
    // The second map goes into the record allocated before the first attempt, as allocating is no
    // longer allowed by then.
    EXPECT_EQ(first, fw.find_table(BOOT_MEMMAP_TABLE_GUID) + 0x28) << "the same record";
}

// After a failed ExitBootServices the firmware may be half shut down: a
// failing retry neither prints nor calls Exit.
TEST_F(ExitBoot, FailedRetryHaltsWithoutTouchingTheFirmware) {
    fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
    // The first case fails both attempts. The second fails one attempt, and then the map cannot be
    // read for the retry.
    struct {
        const char *service;
        efi_status status;
        unsigned count;
    } cases[] = {
        {"ExitBootServices", EFI_INVALID_PARAMETER, 2},
        {"ExitBootServices", EFI_INVALID_PARAMETER, 1}, // then GetMemoryMap fails
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // Each case gets its own firmware, since a failed exit leaves marks that would affect the
        // next one. The stub reaches it through efi_system_table.
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        local.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
        local.fail(cases[i].service, cases[i].status, cases[i].count);
        if (i == 1) {
            // Armed from inside the hook, so the GetMemoryMap calls before ExitBootServices still
            // succeed and only the one for the retry fails.
            local.before_exit_boot_services = [&] { local.fail("GetMemoryMap", EFI_DEVICE_ERROR); };
        }
        EXPECT_THROW(exit_boot(efi_sim::IMAGE_HANDLE, &block), efi_sim::halted) << i;
        EXPECT_TRUE(local.calls_after_failed_exit.empty()) << i;
        EXPECT_EQ(std::count(local.calls.begin(), local.calls.end(), "Exit"), 0) << i;
        EXPECT_EQ(local.console_text(), "") << i;
    }
}

// While boot services are still active an error is returned to the caller instead of halting. Each
// case forces one service and checks which status comes back.
TEST_F(ExitBoot, FailuresWhileBootServicesAreActive) {
    fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
    struct {
        const char *service;
        efi_status forced;
        efi_status want;
    } cases[] = {
        // The sizing call must report "too small".
        {"GetMemoryMap", EFI_SUCCESS, EFI_UNSUPPORTED},
        {"GetMemoryMap", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        // The map record cannot be allocated.
        {"AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        // A first ExitBootServices failing for another reason than the key.
        {"ExitBootServices", EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    };
    for (auto &c : cases) {
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        local.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
        local.fail(c.service, c.forced);
        // A halt would throw halted out of this expectation, so a returned status also proves that
        // the stub did not halt.
        EXPECT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), c.want) << c.service;
        EXPECT_FALSE(local.boot_services_exited);
    }
}

TEST_F(ExitBoot, OverflowAllocationFailureFails) {
    // The smallest map of this kind that needs an overflow record besides the map record.
    add_alternating(121);
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &block), EFI_OUT_OF_RESOURCES);
    // Memory has to be found before the exit, so a failed allocation must stop the sequence short
    // of it.
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "ExitBootServices"), 0);
}

TEST_F(ExitBoot, CallbackFailureKeepsBootServices) {
    fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
    exit_boot_context context{&block, &block.efi};
    // Stands in for exit_boot_record_memmap and refuses. The callback runs before
    // ExitBootServices, so its status can still be returned with boot services intact.
    auto refuse = [](boot_memmap_record *, exit_boot_context *) -> efi_status {
        return EFI_ABORTED;
    };
    EXPECT_EQ(efi_leave_boot_services(efi_sim::IMAGE_HANDLE, &context, refuse), EFI_ABORTED);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "ExitBootServices"), 0);
    EXPECT_FALSE(fw.boot_services_exited);
}

} // namespace
