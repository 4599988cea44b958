// The wrappers under 32-bit firmware: what each one puts in the thunk's eight
// slots, and the widening of 32-bit statuses. A double of the thunk records
// the slots; the 32-bit tables it reads lie below 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <vector>

#include "efi_call.h"
#include "efi_memory.h"
#include "efi_mixed.h"
#include "stub_env.h"

namespace {

// One trip through the thunk: the routine value read from a 32-bit table and the eight argument
// slots after truncation.
struct recorded_call {
    uint32_t routine;
    uint32_t slots[8];
};
// Filled by the thunk double and cleared before each case, so that index 0 is the call under test.
std::vector<recorded_call> thunk_calls;
// The raw 32-bit status the next calls return; the double widens it on the way out.
uint32_t thunk_status32;
// What the simulated 32-bit routine does besides returning the status.
std::function<void(const recorded_call &)> thunk_effect;

} // namespace

// Each slot keeps the low half only, as the assembly thunk stores it.
extern "C" efi_status firmware_call32_thunk(uint32_t routine, uint64_t a1, uint64_t a2,
                                            uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                            uint64_t a7, uint64_t a8) {
    // Truncation loses the upper half of an argument silently, so a wrapper that passes a 64-bit
    // value in one slot shows up as a missing high half in the record.
    thunk_calls.push_back({routine,
                           {uint32_t(a1), uint32_t(a2), uint32_t(a3), uint32_t(a4), uint32_t(a5),
                            uint32_t(a6), uint32_t(a7), uint32_t(a8)}});
    // The effect runs after the record is stored and before the status returns, the point at which
    // real firmware would write its out-parameters.
    if (thunk_effect) thunk_effect(thunk_calls.back());
    return efi_status_from32(thunk_status32);
}

namespace {

// Bit 31 moves to bit 63 and the other 31 bits stay put. All ones therefore become
// 0x800000007fffffff, not a sign-extended value.
TEST(StatusWidening, MovesTheErrorBitOnly) {
    struct {
        uint32_t from;
        efi_status to;
    } cases[] = {
        {0x80000005u, 0x8000000000000005ull}, // EFI_BUFFER_TOO_SMALL
        {0x80000003u, 0x8000000000000003ull}, // EFI_UNSUPPORTED
        {4, 4},                               // a warning keeps its value
        {0, 0},
        {0xffffffffu, 0x800000007fffffffull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(efi_status_from32(c.from), c.to) << std::hex << c.from;
}

// Routine "addresses" are ids; the tables sit in 32-bit memory.
constexpr uint32_t GET_MEMORY_MAP = 0x1003, ALLOCATE_POOL = 0x1004, HANDLE_PROTOCOL = 0x1005,
                   LOCATE_PROTOCOL = 0x1006, GET_VARIABLE = 0x4001;
// The ids differ from each other, so a wrapper that reads the wrong table member is caught by the
// routine check. Nothing jumps to them.
constexpr uint32_t FREE_PAGES = 0x1001, EXIT = 0x1002, GET_DESCRIPTOR = 0x2001,
                   SET_ATTRIBUTES = 0x2002, MEM_SET = 0x3001, MEM_CLEAR = 0x3002;
constexpr uint32_t LOCATE_DEVICE_PATH = 0x1007, CREATE_EVENT = 0x1008, WAIT_FOR_EVENT = 0x1009,
                   LOCATE_HANDLE = 0x100a;
// Protocol members: GOP QueryMode, PCI I/O GetLocation, LoadFile2, file Read
// and GetInfo, TCG2 HashLogExtendEvent.
constexpr uint32_t QUERY_MODE = 0x6001, GET_LOCATION = 0x6002, LOAD_FILE = 0x6003,
                   FILE_READ = 0x6004, FILE_GET_INFO = 0x6005, HASH_LOG_EXTEND = 0x6006;
// Where the fixture puts those protocols in its 32-bit memory.
constexpr uint32_t GOP_AT = 0x7000, PCI_IO_AT = 0x7100, LOAD_FILE2_AT = 0x7200,
                   FILE_AT = 0x7300, TCG2_AT = 0x7400;
// The case tables store plain function pointers, so their lambdas cannot capture the fixture and
// reach its memory through this global, which SetUp fills in.
uint8_t *mixed_low; // the fixture's 32-bit memory, for the case tables' lambdas
uint64_t protocol_at(uint32_t offset) { return uintptr_t(mixed_low + offset); }

// Builds 32-bit firmware tables in low memory and points the stub's globals at them. The first
// page of the mapping holds the system table; boot services, DXE services, memory attributes and
// runtime services start at 0x1000, 0x2000, 0x3000 and 0x5000. The tests use 0x4000 and 0x6000 as
// scratch space, and the protocols start at 0x7000, so a new table needs an offset clear of these.
struct Mixed32 : ::testing::Test {
    uint8_t *low = nullptr;
    static constexpr size_t LOW_SIZE = 0x10000;
    efi_system_table_layout<uint32_t> *st;
    efi_boot_services_layout<uint32_t> *bs;
    efi_dxe_services_layout<uint32_t> *dxe;
    efi_memory_attribute_layout<uint32_t> *mem_attr;
    efi_runtime_services_layout<uint32_t> *rt;

    void SetUp() override {
        // MAP_32BIT keeps the mapping low enough that the lower half of a pointer is the whole
        // address.
        void *p = mmap(nullptr, LOW_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        low = static_cast<uint8_t *>(p);
        // Tables and out-parameters are reached through 32-bit values, so even the end of the
        // mapping has to stay below 4 GiB.
        ASSERT_LT(uintptr_t(low) + LOW_SIZE, 1ull << 32);
        // The empty braces zero the table, so a member that is not set below reads as routine 0
        // and matches no id.
        st = new (low) efi_system_table_layout<uint32_t>{};
        bs = new (low + 0x1000) efi_boot_services_layout<uint32_t>{};
        dxe = new (low + 0x2000) efi_dxe_services_layout<uint32_t>{};
        mem_attr = new (low + 0x3000) efi_memory_attribute_layout<uint32_t>{};
        st->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
        // The tables link to each other with 32-bit pointers, as their layouts require.
        st->boot_services = uint32_t(uintptr_t(bs));
        bs->free_pages = FREE_PAGES;
        bs->exit = EXIT;
        bs->get_memory_map = GET_MEMORY_MAP;
        bs->allocate_pool = ALLOCATE_POOL;
        bs->handle_protocol = HANDLE_PROTOCOL;
        bs->locate_protocol = LOCATE_PROTOCOL;
        bs->locate_device_path = LOCATE_DEVICE_PATH;
        bs->create_event = CREATE_EVENT;
        bs->wait_for_event = WAIT_FOR_EVENT;
        bs->locate_handle = LOCATE_HANDLE;
        (new (low + GOP_AT) efi_gop_layout<uint32_t>{})->query_mode = QUERY_MODE;
        (new (low + PCI_IO_AT) efi_pci_io_layout<uint32_t>{})->get_location = GET_LOCATION;
        (new (low + LOAD_FILE2_AT) efi_load_file2_layout<uint32_t>{})->load_file = LOAD_FILE;
        auto *file = new (low + FILE_AT) efi_file_layout<uint32_t>{};
        file->read = FILE_READ;
        file->get_info = FILE_GET_INFO;
        (new (low + TCG2_AT) efi_tcg2_layout<uint32_t>{})->hash_log_extend_event = HASH_LOG_EXTEND;
        mixed_low = low;
        rt = new (low + 0x5000) efi_runtime_services_layout<uint32_t>{};
        rt->get_variable = GET_VARIABLE;
        st->runtime_services = uint32_t(uintptr_t(rt));
        dxe->get_memory_space_descriptor = GET_DESCRIPTOR;
        dxe->set_memory_space_attributes = SET_ATTRIBUTES;
        mem_attr->set_memory_attributes = MEM_SET;
        mem_attr->clear_memory_attributes = MEM_CLEAR;

        // The reset comes before the assignments, so it cannot undo the mode and table addresses
        // chosen here.
        stub_env::reset();
        // Selects the 32-bit path in the wrappers; without it they would not go through the thunk
        // double.
        efi_firmware_64bit = 0;
        efi_system_table = uintptr_t(st);
        efi_dxe_services = uintptr_t(dxe);
        thunk_calls.clear();
        thunk_status32 = 0;
        thunk_effect = nullptr;
    }
    void TearDown() override {
        // The effect may hold a reference to a local of the finished test, so it is dropped here.
        thunk_effect = nullptr;
        // The mode is a global shared with other tests in the same program, which expect 64-bit
        // firmware.
        efi_firmware_64bit = 1;
        munmap(low, LOW_SIZE);
    }
    // Lossless for pointers into the low mapping; any other pointer may lose its upper half.
    uint32_t low_address(const void *p) const { return uint32_t(uintptr_t(p)); }
};

// A 64-bit argument takes two slots, low half first; every value whose high
// half is 1 must show up as (low, 1).
TEST_F(Mixed32, SixtyFourBitArgumentsTakeTwoSlots) {
    efi_gcd_memory_space_descriptor *desc =
        reinterpret_cast<efi_gcd_memory_space_descriptor *>(low + 0x4000);
    uint32_t proto = low_address(mem_attr);
    // Sets bit 32 alone, so H | 0x23456000 must arrive as the pair 0x23456000, 1. A swapped or
    // dropped half cannot pass.
    constexpr uint64_t H = 1ull << 32;
    struct {
        const char *name;
        efi_status (*call)(Mixed32 &);
        uint32_t routine;
        // Expected slots from the first on; the ones not listed must be 0.
        std::vector<uint32_t> slots;
    } cases[] = {
        {"FreePages", [](Mixed32 &) { return efi_bs_free_pages(H | 0x23456000, H | 3); },
         FREE_PAGES, {0x23456000, 1, 3}},
        {"GetMemorySpaceDescriptor",
         [](Mixed32 &m) {
             return efi_dxe_get_memory_space_descriptor(
                 H | 0x2000,
                 reinterpret_cast<efi_gcd_memory_space_descriptor *>(m.low + 0x4000));
         },
         GET_DESCRIPTOR, {0x2000, 1, low_address(desc)}},
        {"SetMemorySpaceAttributes",
         [](Mixed32 &) { return efi_dxe_set_memory_space_attributes(H | 0x1000, H | 4, H | 8); },
         SET_ATTRIBUTES, {0x1000, 1, 4, 1, 8, 1}},
        {"SetMemoryAttributes",
         [](Mixed32 &m) {
             // The protocol pointer takes one slot and the three 64-bit values two each, 7 in all.
             return efi_mem_attr_set(uintptr_t(m.mem_attr), H | 0x5000, H | 0x6000, H | 0x2000);
         },
         MEM_SET, {proto, 0x5000, 1, 0x6000, 1, 0x2000, 1}},
        {"ClearMemoryAttributes",
         [](Mixed32 &m) {
             return efi_mem_attr_clear(uintptr_t(m.mem_attr), H | 0x7000, H | 0x1000, H | 0x4000);
         },
         MEM_CLEAR, {proto, 0x7000, 1, 0x1000, 1, 0x4000, 1}},
        {"HashLogExtendEvent",
         [](Mixed32 &m) {
             // The fullest call: 1 + 2 + 2 + 2 + 1 uses all eight slots, with the event pointer in
             // the last.
             return efi_tcg2_hash_log_extend_event(protocol_at(TCG2_AT), H | 2, H | 0x9000,
                                                   H | 0x40, m.low + 0x4000);
         },
         HASH_LOG_EXTEND,
         {uint32_t(protocol_at(TCG2_AT)), 2, 1, 0x9000, 1, 0x40, 1, low_address(desc)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        thunk_calls.clear();
        // An error status, so each wrapper is also checked for handing back the widened form.
        thunk_status32 = 0x80000005u;
        EXPECT_EQ(c.call(*this), EFI_BUFFER_TOO_SMALL);
        ASSERT_EQ(thunk_calls.size(), 1u);
        EXPECT_EQ(thunk_calls[0].routine, c.routine);
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(thunk_calls[0].slots[i], i < c.slots.size() ? c.slots[i] : 0u)
                << "slot " << i;
    }
}

// 32-bit firmware writes 4 bytes through each UINTN or pointer out-parameter;
// the wrapper must clear the upper half of the stub's u64 first.
TEST_F(Mixed32, OutParametersKeepNoStaleUpperHalf) {
    // The out-parameters live in low memory because the effect below rebuilds their addresses from
    // 32-bit slots. The fourth u64 often serves as a plain buffer argument.
    uint64_t *out = reinterpret_cast<uint64_t *>(low + 0x6000); // 4 u64s
    struct {
        const char *name;
        uint32_t routine;
        std::vector<int> out_slots; // slots holding out-parameter pointers
        efi_status (*call)(uint64_t *out);
    } cases[] = {
        {"GetMemoryMap", GET_MEMORY_MAP, {0, 2, 3},
         [](uint64_t *o) {
             // The version is 32 bits wide already, so slot 4 is not listed. Its stack address may
             // not fit a slot, and the effect must not write through it.
             uint32_t version;
             return efi_bs_get_memory_map(&o[0], o + 3, &o[1], &o[2], &version);
         }},
        {"AllocatePool", ALLOCATE_POOL, {2},
         [](uint64_t *o) { return efi_bs_allocate_pool(EFI_LOADER_DATA, 64, &o[0]); }},
        {"HandleProtocol", HANDLE_PROTOCOL, {2},
         [](uint64_t *o) {
             return efi_bs_handle_protocol(0x10, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &o[0]);
         }},
        {"LocateProtocol", LOCATE_PROTOCOL, {2},
         [](uint64_t *o) {
             return efi_bs_locate_protocol(&EFI_LOADED_IMAGE_PROTOCOL_GUID, 0, &o[0]);
         }},
        {"LocateHandle", LOCATE_HANDLE, {3},
         [](uint64_t *o) {
             return efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, &EFI_LOADED_IMAGE_PROTOCOL_GUID, 0,
                                         &o[0], o + 3);
         }},
        {"LocateDevicePath", LOCATE_DEVICE_PATH, {1, 2},
         [](uint64_t *o) {
             // Both the path pointer in slot 1 and the handle in slot 2 are written by the
             // firmware, so both are checked.
             return efi_bs_locate_device_path(&EFI_LOADED_IMAGE_PROTOCOL_GUID, &o[0], &o[1]);
         }},
        {"LoadFile", LOAD_FILE, {3},
         [](uint64_t *o) {
             return efi_load_file2_load_file(protocol_at(LOAD_FILE2_AT), 0x100, false, &o[0], 0);
         }},
        {"Read", FILE_READ, {1},
         [](uint64_t *o) { return efi_file_read(protocol_at(FILE_AT), &o[0], 0x100); }},
        {"GetInfo", FILE_GET_INFO, {2},
         [](uint64_t *o) {
             return efi_file_get_info(protocol_at(FILE_AT), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &o[0],
                                      o + 3);
         }},
        {"QueryMode", QUERY_MODE, {2, 3},
         [](uint64_t *o) { return efi_gop_query_mode(protocol_at(GOP_AT), 1, &o[0], &o[1]); }},
        {"GetLocation", GET_LOCATION, {1, 2, 3, 4},
         [](uint64_t *o) {
             return efi_pci_io_get_location(protocol_at(PCI_IO_AT), &o[0], &o[1], &o[2], &o[3]);
         }},
        {"CreateEvent", CREATE_EVENT, {4},
         [](uint64_t *o) { return efi_bs_create_event(0x200, 8, &o[0]); }},
        {"WaitForEvent", WAIT_FOR_EVENT, {2},
         [](uint64_t *o) {
             static const uint64_t events[] = {0x1234};
             return efi_bs_wait_for_event(1, events, &o[0]);
         }},
        {"GetVariable", GET_VARIABLE, {3},
         [](uint64_t *o) {
             static const efi_char16 name[] = {'X', 0};
             return efi_rt_get_variable(name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &o[0],
                                        o + 3);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern makes a stale half visible: without clearing, slot 2 would read back as
        // 0xaaaaaaaa00001002 instead of 0x1002.
        memset(out, 0xaa, 4 * sizeof(uint64_t));
        thunk_calls.clear();
        // A local copy for the effect to refer to; it outlives the call below, and the next
        // iteration installs a new effect.
        std::vector<int> slots = c.out_slots;
        thunk_effect = [&slots](const recorded_call &rc) {
            for (int slot : slots) {
                // Writes 4 bytes only, as the 32-bit firmware does. The slot number in the value
                // also shows up two swapped pointers.
                auto *p = reinterpret_cast<uint32_t *>(uintptr_t(rc.slots[slot]));
                *p = 0x1000u + uint32_t(slot);
            }
        };
        EXPECT_EQ(c.call(out), EFI_SUCCESS);
        ASSERT_EQ(thunk_calls.size(), 1u);
        EXPECT_EQ(thunk_calls[0].routine, c.routine);
        for (int slot : c.out_slots) {
            uint64_t *p = reinterpret_cast<uint64_t *>(uintptr_t(thunk_calls[0].slots[slot]));
            // Compares all 64 bits, which is where an uncleared upper half fails.
            EXPECT_EQ(*p, 0x1000u + uint64_t(slot)) << "slot " << slot;
        }
    }
}

// The image's Exit status goes back to 32-bit firmware in its 32-bit
// encoding: the error bit at 31.
TEST_F(Mixed32, AbortNarrowsTheStatus) {
    thunk_status32 = 0x80000002u; // Exit returned: the stub halts
    EXPECT_ANY_THROW(efi_abort_image(0x1234, EFI_NOT_FOUND));
    // Guards the index below; only the first call has to be Exit.
    ASSERT_FALSE(thunk_calls.empty());
    EXPECT_EQ(thunk_calls[0].routine, EXIT);
    EXPECT_EQ(thunk_calls[0].slots[0], 0x1234u);
    // The 64-bit status 0x800000000000000e keeps its code, and its error bit moves from 63 to 31.
    EXPECT_EQ(thunk_calls[0].slots[1], 0x8000000eu);
}

} // namespace
