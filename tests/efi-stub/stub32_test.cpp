// The stub under 32-bit firmware. This binary is linked without PIE and runs
// the stub on a stack mapped below 4 GiB, so that its globals, its stack and
// all the simulated firmware's memory have 32-bit addresses: the truncated
// pointers the stub hands over are the real ones, and the thunk double fails
// any that points elsewhere.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ZK_FIBER_START(save, bottom, size) __sanitizer_start_switch_fiber(save, bottom, size)
#define ZK_FIBER_FINISH(save, bottom, size) __sanitizer_finish_switch_fiber(save, bottom, size)
#else
#define ZK_FIBER_START(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#define ZK_FIBER_FINISH(save, bottom, size) ((void)(save), (void)(bottom), (void)(size))
#endif

#include "boot_block.h"
#include "efi_call.h"
#include "efi_entry.h"
#include "efi_mixed.h"
#include "efi_sim32.h"
#include "fake_cpu.h"
#include "stub_env.h"

extern "C" {
// The stub's locals must stay on its own stack: a fake stack of the address
// sanitizer would put them above 4 GiB.
__attribute__((used)) const char *__asan_default_options() {
    return "detect_stack_use_after_return=0";
}
extern char __executable_start[], _end[];
}

namespace {

using efi_sim::u16;
constexpr uint64_t FOUR_GIB = 1ull << 32;
constexpr uint64_t ENTRY_OFFSET = 0x123000; // what the scripted unpacker returns

struct outcome {
    enum { returned, exited, halted, entered } kind = returned;
    efi_status status = 0;
    uint64_t entry = 0;
    boot_block *block = nullptr;
};

// The stub's stack, below 4 GiB, entered with swapcontext.
constexpr size_t STACK_SIZE = 1 << 20;
ucontext_t test_context, stub_context;
std::function<void()> stub_job;
outcome stub_outcome;
// The sanitizer is told of each switch, so that it knows which stack runs.
const void *test_stack_bottom;
size_t test_stack_size;

void stub_trampoline() {
    ZK_FIBER_FINISH(nullptr, &test_stack_bottom, &test_stack_size);
    try {
        stub_job();
        stub_outcome = {outcome::returned};
    } catch (const efi_sim::exited &e) {
        stub_outcome = {outcome::exited, e.status};
    } catch (const efi_sim::halted &) {
        stub_outcome = {outcome::halted};
    } catch (const efi_sim::kernel_entered &k) {
        stub_outcome = {outcome::entered, 0, k.entry, k.block};
    }
    ZK_FIBER_START(nullptr, test_stack_bottom, test_stack_size);
}

struct Stub32 : ::testing::Test {
    efi_sim32::firmware fw{160ull << 20};
    uint8_t *stack = nullptr;

    void SetUp() override {
        void *p = mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_STACK, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        stack = static_cast<uint8_t *>(p);
        ASSERT_LE(uintptr_t(stack) + STACK_SIZE, FOUR_GIB);
        // The binary is not position independent, so its data lies low too.
        ASSERT_LE(uintptr_t(_end), FOUR_GIB) << "linked as PIE";
        allow_stub_memory(fw);

        stub_env::reset();
        efi_firmware_64bit = 0;
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, 0, 1u << 4});
        fake_cpu::set_tsc(0x1122334455667788ull, 3);
    }
    void TearDown() override {
        efi_firmware_64bit = 1;
        munmap(stack, STACK_SIZE);
    }

    // The stub's own stack and data are memory it may hand over.
    void allow_stub_memory(efi_sim32::firmware &f) {
        f.allow({uintptr_t(stack), uintptr_t(stack) + STACK_SIZE});
        f.allow({uintptr_t(__executable_start), uintptr_t(_end)});
    }

    outcome on_low_stack(std::function<void()> job) {
        stub_job = std::move(job);
        stub_outcome = {};
        getcontext(&stub_context);
        stub_context.uc_stack.ss_sp = stack;
        stub_context.uc_stack.ss_size = STACK_SIZE;
        stub_context.uc_link = &test_context;
        makecontext(&stub_context, stub_trampoline, 0);
        void *fake_stack = nullptr;
        ZK_FIBER_START(&fake_stack, stack, STACK_SIZE);
        swapcontext(&test_context, &stub_context);
        ZK_FIBER_FINISH(fake_stack, nullptr, nullptr);
        return stub_outcome;
    }

    // What every run under this firmware must hold.
    void expect_32bit_clean() {
        for (const std::string &bad : fw.bad_slots)
            ADD_FAILURE() << bad;
        for (const auto &a : fw.allocations)
            EXPECT_LE(a.end, FOUR_GIB) << std::hex << a.start;
        EXPECT_FALSE(fw.allocations.empty());
    }
};

struct boot_case {
    const char *name;
    bool handover; // efi_stub_entry with a loader's block, else the PE path
    const char *options;
    const char *cmdline; // what reaches the kernel
};

void PrintTo(const boot_case &c, std::ostream *os) {
    *os << c.name;
}

class Stub32Boot : public Stub32, public ::testing::WithParamInterface<boot_case> {};

// A whole boot to the kernel entry; a memory range at 4 GiB in the map must
// never be chosen, with or without randomised placement. initrd= finds no
// LoadFile2 handle here: no RAM disk, and no error.
TEST_P(Stub32Boot, ReachesTheKernelBelow4GiB) {
    const boot_case &c = GetParam();
    boot_block *block = nullptr;
    outcome o;
    if (c.handover) {
        block = new (fw.carve(sizeof(boot_block))) boot_block{};
        char *cmdline = static_cast<char *>(fw.carve(std::strlen(c.options) + 1));
        std::strcpy(cmdline, c.options);
        block->header.cmdline_address_low = uint32_t(uintptr_t(cmdline));
        block->header.initrd_address_limit = 0x7fffffff;
        uint32_t systab = fw.system_table();
        o = on_low_stack([&] { efi_stub_entry(efi_sim::IMAGE_HANDLE, systab, block); });
    } else {
        fw.make_loaded_image(u16(c.options));
        uint32_t systab = fw.system_table();
        o = on_low_stack([&] { efi_pe_main(efi_sim::IMAGE_HANDLE, systab); });
    }
    ASSERT_EQ(o.kind, outcome::entered) << fw.base().console_text();
    EXPECT_EQ(fw.base().console_text(), "");
    expect_32bit_clean();
    EXPECT_TRUE(fw.base().boot_services_exited);
    if (block) {
        EXPECT_EQ(o.block, block);
    }
    block = o.block;
    ASSERT_NE(block, nullptr);
    EXPECT_LE(uintptr_t(block), FOUR_GIB);

    uint64_t output = 0;
    for (auto &r : fw.base().regions())
        if (r.type == EFI_LOADER_CODE) output = r.start;
    ASSERT_NE(output, 0u);
    EXPECT_EQ(o.entry, output + ENTRY_OFFSET);

    const efi_boot_info &info = block->efi;
    EXPECT_EQ(std::string(info.loader_signature, 4), "EL32");
    EXPECT_EQ(info.system_table_low, fw.system_table());
    EXPECT_EQ(info.system_table_high, 0u);
    EXPECT_EQ(info.memory_map_high, 0u);
    EXPECT_NE(info.memory_map_low, 0u);
    EXPECT_GT(block->memory_map_count, 0);
    EXPECT_EQ(block->cmdline_address_high, 0u);
    const char *cmdline =
        reinterpret_cast<const char *>(uintptr_t(block->header.cmdline_address_low));
    EXPECT_STREQ(cmdline, c.cmdline);
    EXPECT_EQ(block->header.initrd_address_low | block->initrd_address_high, 0u);
    EXPECT_EQ(block->header.initrd_size_low | block->initrd_size_high, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Stub32Boot,
    ::testing::Values(boot_case{"PeNoKaslr", false, "console=ttyS0 nokaslr",
                                "console=ttyS0 nokaslr"},
                      boot_case{"PeRandomised", false, "console=ttyS0", "console=ttyS0"},
                      boot_case{"PeInitrdWithoutLoadFile2", false, "initrd=\\x.img nokaslr",
                                "initrd=\\x.img nokaslr"},
                      boot_case{"HandoverNoKaslr", true, "quiet nokaslr", "quiet nokaslr"},
                      boot_case{"HandoverRandomised", true, "quiet", "quiet"}),
    [](const auto &info) { return std::string(info.param.name); });

// Handle buffers hold 4-byte handles: each one found must come back to
// HandleProtocol whole, and no more than were found.
TEST_F(Stub32, HandleBuffersAreReadAtFourBytes) {
    fw.make_loaded_image(u"nokaslr");
    const uint32_t handles[] = {0x5000, 0x6000, 0x7000};
    for (uint32_t h : handles)
        fw.add_handle(h, EFI_PCI_IO_PROTOCOL_GUID, uint32_t(uintptr_t(fw.carve(0x100))));
    uint32_t systab = fw.system_table();
    outcome o = on_low_stack([&] { efi_pe_main(efi_sim::IMAGE_HANDLE, systab); });
    ASSERT_EQ(o.kind, outcome::entered) << fw.base().console_text();
    expect_32bit_clean();

    std::vector<uint32_t> asked;
    for (const auto &c : fw.calls)
        if (c.routine == efi_sim32::HANDLE_PROTOCOL &&
            *reinterpret_cast<const efi_guid *>(uintptr_t(c.slots[1])) == EFI_PCI_IO_PROTOCOL_GUID)
            asked.push_back(c.slots[0]);
    EXPECT_EQ(asked, std::vector<uint32_t>(std::begin(handles), std::end(handles)));
}

// The display comes from a GOP instance read through the 32-bit layouts: a
// Mode structure of 32-bit pointers with the 64-bit frame-buffer base after.
TEST_F(Stub32, DisplayFromThe32BitGopLayout) {
    fw.make_loaded_image(u"nokaslr");
    auto *info = new (fw.carve(sizeof(efi_gop_mode_info))) efi_gop_mode_info{};
    info->horizontal_resolution = 1024;
    info->vertical_resolution = 768;
    info->pixel_format = 1; // blue, green, red, reserved
    info->pixels_per_scan_line = 1040;
    auto *mode =
        new (fw.carve(sizeof(efi_gop_mode_layout<uint32_t>))) efi_gop_mode_layout<uint32_t>{};
    mode->max_mode = 1;
    mode->info = uint32_t(uintptr_t(info));
    mode->size_of_info = sizeof *info;
    mode->frame_buffer_base = 0x80000000;
    mode->frame_buffer_size = 1040 * 4 * 768;
    auto *gop = new (fw.carve(sizeof(efi_gop_layout<uint32_t>))) efi_gop_layout<uint32_t>{};
    gop->mode = uint32_t(uintptr_t(mode));
    fw.add_handle(0x8000, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, uint32_t(uintptr_t(gop)));

    uint32_t systab = fw.system_table();
    outcome o = on_low_stack([&] { efi_pe_main(efi_sim::IMAGE_HANDLE, systab); });
    ASSERT_EQ(o.kind, outcome::entered) << fw.base().console_text();
    expect_32bit_clean();
    const display_info &screen = o.block->screen;
    EXPECT_EQ(screen.video_type, 0x70);
    EXPECT_EQ(screen.fb_width, 1024);
    EXPECT_EQ(screen.fb_height, 768);
    EXPECT_EQ(screen.fb_base_low, 0x80000000u);
    EXPECT_EQ(screen.fb_base_high, 0u);
    EXPECT_EQ(screen.fb_line_length, 1040 * 4);
    EXPECT_EQ(screen.red_pos, 16);
}

// Each UINTN or pointer result: the firmware writes 4 bytes over a u64 full
// of 0xaa, and the stub must see the value with a cleared upper half.
TEST_F(Stub32, OutParametersHaveTheirUpperHalfCleared) {
    fw.make_loaded_image(u"quiet");
    fw.add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0x00c0ffee);
    fw.add_handle(0x5000, EFI_PCI_IO_PROTOCOL_GUID, 0x00c0ffee);
    efi_system_table = fw.system_table();
    auto *out = static_cast<uint64_t *>(fw.carve(8 * sizeof(uint64_t)));
    auto *map = fw.carve(0x4000);
    auto *version = static_cast<uint32_t *>(fw.carve(4));
    static const efi_char16 name[] = {'S', 'B', 0};
    constexpr uint64_t FILL = 0xaaaaaaaaaaaaaaaaull;

    struct out_case {
        const char *name;
        std::function<efi_status()> call;
        int slot; // which out[] the call fills
        std::function<bool(uint64_t)> expect;
    };
    // The size goes in as well: its upper half holds the fill.
    auto get_map = [&] {
        out[0] = 0x4000 | (FILL << 32);
        return efi_bs_get_memory_map(&out[0], map, &out[1], &out[2], version);
    };
    auto below_4gib_nonzero = [](uint64_t v) { return v && v < FOUR_GIB; };
    out_case cases[] = {
        {"AllocatePool", [&] { return efi_bs_allocate_pool(EFI_LOADER_DATA, 100, &out[0]); }, 0,
         below_4gib_nonzero},
        {"HandleProtocol",
         [&] {
             return efi_bs_handle_protocol(efi_sim::IMAGE_HANDLE, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           &out[0]);
         },
         0, below_4gib_nonzero},
        {"HandleProtocol failing",
         [&] {
             efi_bs_handle_protocol(efi_sim::IMAGE_HANDLE, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID,
                                    &out[0]);
             return EFI_SUCCESS;
         },
         0, [](uint64_t v) { return v == 0; }},
        {"LocateProtocol",
         [&] { return efi_bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &out[0]); }, 0,
         [](uint64_t v) { return v == 0xc0ffee; }},
        {"GetMemoryMap size", get_map, 0, [](uint64_t v) { return v && v <= 0x4000; }},
        {"GetMemoryMap key", get_map, 1, [](uint64_t v) { return v && v < FOUR_GIB; }},
        {"GetMemoryMap descriptor size", get_map, 2, [](uint64_t v) { return v == 48; }},
        {"LocateHandle size",
         [&] {
             out[0] = 0x4000 | (FILL << 32);
             return efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID, 0,
                                         &out[0], map);
         },
         0, [](uint64_t v) { return v == 4; }},
        {"GetVariable size kept",
         [&] {
             out[0] = 0x10 | (FILL << 32);
             efi_rt_get_variable(name, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &out[0], map);
             return EFI_SUCCESS;
         },
         0, [](uint64_t v) { return v == 0x10; }},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 8; i++)
            out[i] = FILL;
        efi_status status = c.call();
        EXPECT_EQ(status, EFI_SUCCESS) << c.name;
        EXPECT_TRUE(c.expect(out[c.slot])) << c.name << ": " << std::hex << out[c.slot];
    }
    for (const std::string &bad : fw.bad_slots)
        ADD_FAILURE() << bad;
}

// Failures before the kernel: the message goes out through the 32-bit
// console, and Exit gets the status narrowed to 32 bits, which the thunk
// widens back into the one the stub gave.
TEST_F(Stub32, FailuresLeaveThroughExit) {
    struct {
        const char *name;
        bool loaded_image;
        bool bad_signature;
        efi_status status;
        const char *console;
    } cases[] = {
        {"no loaded image", false, false, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"bad system table", true, true, EFI_INVALID_PARAMETER, ""},
    };
    for (const auto &c : cases) {
        efi_sim32::firmware case_fw{16ull << 20};
        allow_stub_memory(case_fw);
        if (c.loaded_image) case_fw.make_loaded_image(u"quiet");
        auto *systab = reinterpret_cast<efi_table_header *>(uintptr_t(case_fw.system_table()));
        if (c.bad_signature) systab->signature ^= 1;
        stub_env::reset();
        efi_firmware_64bit = 0;
        uint32_t address = case_fw.system_table();
        outcome o = on_low_stack([&] { efi_pe_main(efi_sim::IMAGE_HANDLE, address); });
        EXPECT_EQ(o.kind, outcome::exited) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(case_fw.base().console_text(), c.console) << c.name;
        for (const std::string &bad : case_fw.bad_slots)
            ADD_FAILURE() << c.name << ": " << bad;
    }
}

// The double itself: a pointer slot outside the simulated memory fails.
TEST_F(Stub32, PointerOutsideTheSimulatedMemoryIsRefused) {
    efi_status status =
        firmware_call32_thunk(efi_sim32::ALLOCATE_POOL, EFI_LOADER_DATA, 8, 0x10, 0, 0, 0, 0, 0);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.bad_slots.size(), 1u);
}

} // namespace
