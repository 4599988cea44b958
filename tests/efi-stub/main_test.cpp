/*
 * Runs the stub's two entry points, the handover entry with a caller's boot block and the PE entry
 * that builds its own, against simulated firmware. The entries are not expected to return: the
 * simulation throws when the stub exits, halts or enters the kernel, and run() turns the exception
 * into an outcome for the test to inspect. Tests that boot more than once reset stub_env and use a
 * new firmware object each time, since globals and the call log carry over. handover() points the
 * block at the cmdline member just before the call, so a test changes that string first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "efi_call.h"
#include "efi_entry.h"
#include "efi_log.h"
#include "efi_placement.h"
#include "efi_secure_boot.h"
#include "efi_sim.h"
#include "fake_cpu.h"
#include "stub_env.h"

namespace {

using efi_sim::u16;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t ENTRY_OFFSET = 0x123000; // what the scripted unpacker returns

// Which fields count depends on kind: status belongs to exited, entry and block to entered; the
// rest keep their defaults.
struct outcome {
    enum { exited, halted, entered } kind;
    efi_status status = 0;
    uint64_t entry = 0;
    boot_block *block = nullptr;
};

// Maps each exception the simulation throws at a point of no return to an outcome. A plain return
// is itself a test failure; it is then reported as halted so that checks for entered or exited
// fail too.
template <typename F> outcome run(F f) {
    try {
        f();
    } catch (const efi_sim::exited &e) {
        return {outcome::exited, e.status};
    } catch (const efi_sim::halted &) {
        return {outcome::halted};
    } catch (const efi_sim::kernel_entered &k) {
        return {outcome::entered, 0, k.entry, k.block};
    }
    ADD_FAILURE() << "the entry returned";
    return {outcome::halted};
}

struct StubMain : ::testing::Test {
    efi_sim::firmware fw;
    boot_block block{};
    std::string cmdline = "nokaslr";

    void SetUp() override {
        // The environment is global, so what an earlier test scripted or recorded has to go first.
        stub_env::reset();
        // Memory the stub may really write to: the arena, as one range.
        fw.add_region(fw.arena(), fw.arena_size() / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY);
        // Leaf 0 reports 1 as the highest leaf, and bit 4 of EDX in leaf 1 announces the
        // time-stamp counter. The RDRAND bit stays clear.
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, 0, 1u << 4});
        fake_cpu::set_tsc(0x1122334455667788ull, 3);
    }
    // Stores just the address, split as the block wants it: 0x7f1234567890 becomes low 0x34567890
    // and high 0x7f12. The string must stay alive and unchanged until the stub has run.
    void point_cmdline(boot_block &b, const std::string &text) {
        uint64_t address = uint64_t(uintptr_t(text.c_str()));
        b.header.cmdline_address_low = uint32_t(address);
        b.cmdline_address_high = uint32_t(address >> 32);
    }
    outcome handover() {
        point_cmdline(block, cmdline);
        return run([&] { efi_handover_main(efi_sim::IMAGE_HANDLE, fw.system_table(), &block); });
    }
    // Finds the kernel by memory type, since the stub allocates it as loader code. Returns 0 if no
    // such region exists, so check for that before using the value.
    uint64_t kernel_output() {
        for (auto &r : fw.regions())
            if (r.type == EFI_LOADER_CODE) return r.start;
        return 0;
    }
    // A failing step logs its own message, which brings its own line end, and the entry then adds
    // the closing line.
    std::string failed(const std::string &step_message) {
        return "EFI stub: ERROR: " + step_message + "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
    }
};

TEST_F(StubMain, HandoverEntersTheKernel) {
    outcome o = handover();
    ASSERT_EQ(o.kind, outcome::entered) << fw.console_text();
    EXPECT_EQ(o.block, &block);
    EXPECT_EQ(boot_block_ptr, &block);
    uint64_t output = kernel_output();
    ASSERT_NE(output, 0u);
    EXPECT_EQ(output % (2 * MiB), 0u);
    EXPECT_EQ(o.entry, output + ENTRY_OFFSET);
    EXPECT_EQ(fw.console_text(), "");

    EXPECT_EQ(stub_env::env().clear_calls, 1u);
    EXPECT_EQ(efi_loaded_image, 0u);
    EXPECT_TRUE(fw.boot_services_exited);
    EXPECT_TRUE(fw.calls_after_exit.empty());
    ASSERT_EQ(stub_env::env().sev_setup_calls.size(), 1u);
    EXPECT_EQ(stub_env::env().sev_setup_calls[0], &block);
    EXPECT_TRUE(stub_env::env().sev_setup_after_exit[0]) << "SEV set-up runs after the exit";

    // What the sequence left in the block for the kernel.
    EXPECT_EQ(std::string(block.efi.loader_signature, 4), "EL64");
    EXPECT_GT(block.memory_map_count, 0);
    EXPECT_EQ(block.alt_memory_kib, 0x8000u);
    // The block came in with mode 0, so the stub filled it in; a nonzero mode is kept, as
    // LoaderSecureBootModeIsKept shows.
    EXPECT_EQ(block.secure_boot_mode, efi_secure_boot_state());
    EXPECT_NE(fw.find_table(BOOT_MEMMAP_TABLE_GUID), 0u);
}

// The steps reach the firmware in their fixed order.
TEST_F(StubMain, StepsRunInOrder) {
    // Without this protocol the two MemoryAttribute calls could not appear in the list.
    fw.install_memory_attribute_protocol();
    ASSERT_EQ(handover().kind, outcome::entered);
    std::vector<std::string> want = {"LocateProtocol", // memory-attribute protocol
                                     "AllocatePool",
                                     "FreePool", // options copy
                                     "GetMemoryMap",
                                     "AllocatePool",
                                     "GetMemoryMap", // placement map
                                     "AllocatePages",
                                     "FreePool", // kernel memory
                                     "MemoryAttribute.set",
                                     "MemoryAttribute.clear", // kernel text
                                     "LocateDevicePath",      // RAM disk
                                     "GetVariable",           // Secure Boot
                                     "GetVariable",           // memory-overwrite request
                                     "LocateProtocol",        // RNG seed
                                     "LocateProtocol",        // TPM log
                                     "LocateHandle",          // GOP
                                     "LocateHandle",          // UGA
                                     "LocateHandle",          // PCI ROMs
                                     "GetMemoryMap",          // overflow sizing
                                     "GetMemoryMap",
                                     "AllocatePool",
                                     "InstallConfigurationTable",
                                     "GetMemoryMap",
                                     "ExitBootServices"};
    // The whole log is compared, so an added, dropped or moved firmware call fails here and the
    // list has to follow.
    EXPECT_EQ(fw.calls, want);
    EXPECT_EQ(stub_env::env().unpack_calls.size(), 1u);
}

// Only firmware whose vendor is exactly "Apple" is asked for its device
// properties.
TEST_F(StubMain, ApplePropertiesOnlyOnApple) {
    struct row {
        std::u16string vendor;
        bool asked;
    } rows[] = {{u"Apple", true}, {u"Apple Inc.", false}, {u"Simulated firmware", false}};
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.vendor.begin(), r.vendor.end()));
        efi_sim::firmware f;
        stub_env::reset();
        f.add_region(f.arena(), f.arena_size() / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY);
        f.set_vendor(r.vendor, 0x10000);
        efi_sim::apple_script &a = f.install_apple_properties();
        // The script first answers that the buffer is too small and 4 bytes are needed, then
        // delivers them, hence two calls when asked.
        a.answers = {{EFI_BUFFER_TOO_SMALL, 4, {}}, {EFI_SUCCESS, 4, {1, 2, 3, 4}}};
        boot_block b{};
        point_cmdline(b, cmdline);
        outcome o = run([&] { efi_handover_main(efi_sim::IMAGE_HANDLE, f.system_table(), &b); });
        ASSERT_EQ(o.kind, outcome::entered);
        EXPECT_EQ(a.calls.size(), r.asked ? 2u : 0u);
        bool found = false;
        for (uint64_t at = b.header.boot_data_head; at;) {
            auto *e = reinterpret_cast<const boot_data_entry *>(uintptr_t(at));
            found |= e->type == BOOT_DATA_APPLE_PROPERTIES && e->length == 4;
            at = e->next;
        }
        EXPECT_EQ(found, r.asked);
    }
}

// Entered without a clear of the uninitialised data (the 32-bit PE path), on
// a processor whose only random source is the timer behind port_io_table.
TEST_F(StubMain, PortTableIsFilledWithoutAClear) {
    // Emptied by hand to stand for data that nobody has cleared or filled. Calling
    // efi_stub_entry() directly skips the clear made by the handover entry, so the table has to be
    // filled later on the way.
    port_io_table = {};
    fake_cpu::set_cpuid(1, {0, 0, 0, 0});
    // Without nokaslr the stub needs random numbers, which makes it read the timer.
    cmdline = "root=/dev/sda";
    point_cmdline(block, cmdline);
    outcome o = run([&] { efi_stub_entry(efi_sim::IMAGE_HANDLE, fw.system_table(), &block); });
    ASSERT_EQ(o.kind, outcome::entered);
    EXPECT_NE(port_io_table.read8, nullptr);
    EXPECT_FALSE(fake_cpu::port_log().empty()) << "the timer was read";
}

TEST_F(StubMain, WrongSystemTableSignatureExitsSilently) {
    // One flipped bit is enough: Exit is the single service called, and nothing is printed.
    fw.systab().hdr.signature ^= 1;
    outcome o = handover();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"Exit"});
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(StubMain, DxeServicesWithBadSignatureAreIgnored) {
    // The second argument is the signature put in the table. The stub warns, leaves its global at
    // 0 and still boots.
    fw.install_dxe_services({}, 0x1234);
    ASSERT_EQ(handover().kind, outcome::entered);
    EXPECT_EQ(efi_dxe_services, 0u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");

    // A second boot needs a reset and new firmware, as the first one has already left boot
    // services.
    stub_env::reset();
    efi_sim::firmware good;
    good.add_region(good.arena(), good.arena_size() / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY);
    good.install_dxe_services({});
    point_cmdline(block, cmdline);
    outcome o = run([&] { efi_handover_main(efi_sim::IMAGE_HANDLE, good.system_table(), &block); });
    ASSERT_EQ(o.kind, outcome::entered);
    EXPECT_EQ(efi_dxe_services, good.find_table(DXE_SERVICES_TABLE_GUID));
    EXPECT_EQ(good.console_text(), "");
}

TEST_F(StubMain, OptionsAreParsedFromTheBlocksCommandLine) {
    cmdline = "quiet nokaslr mem=4G";
    ASSERT_EQ(handover().kind, outcome::entered);
    // quiet lowers the threshold to 4, nokaslr keeps the flag clear, and mem= is recorded by
    // option name without its value.
    EXPECT_EQ(efi_log_level, 4);
    EXPECT_STREQ(memmap_override_found, "mem=");
    EXPECT_EQ(block.header.load_flags & LOAD_FLAG_RANDOMISED, 0);
    // Without randomisation the kernel gets the virtual address 0x1000000 and the first aligned
    // physical slot: an arena at 0x10001000 would give 0x10200000.
    EXPECT_EQ(stub_env::env().unpack_calls.at(0).virt, 0x1000000u);
    // The lowest 2 MiB-aligned slot of the one conventional range.
    EXPECT_EQ(kernel_output(), (fw.arena() + 2 * MiB - 1) & ~(2 * MiB - 1));
}

TEST_F(StubMain, RandomisedPlacementMarksTheBlock) {
    cmdline = "root=/dev/sda";
    ASSERT_EQ(handover().kind, outcome::entered);
    EXPECT_EQ(block.header.load_flags & LOAD_FLAG_RANDOMISED, LOAD_FLAG_RANDOMISED);
}

TEST_F(StubMain, NoCommandLine) {
    // handover() would set the address again, so the entry is called directly.
    block.header.cmdline_address_low = 0;
    outcome o = run([&] { efi_handover_main(efi_sim::IMAGE_HANDLE, fw.system_table(), &block); });
    ASSERT_EQ(o.kind, outcome::entered);
    EXPECT_EQ(memmap_override_found, nullptr);
    // A run with options makes three pool allocations: the options copy, the placement map and the
    // final map. Without the copy two remain.
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePool"), 2) << "no options copy";
}

struct fatal_case {
    const char *name;
    std::function<void(efi_sim::firmware &)> arrange;
    efi_status status;
    std::string console;
};

TEST_F(StubMain, FatalStepsReportAndExit) {
    const fatal_case cases[] = {
        // Without the closing "efi_stub_entry() failed!" line.
        {"unsupported SEV-SNP features",
         [](efi_sim::firmware &) { stub_env::env().snp_unsupported = 0x10040; }, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x10040\r\n"},
        {"options copy refused",
         [](efi_sim::firmware &f) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, failed("Failed to parse options\r\n")},
        {"no room for the kernel",
         [](efi_sim::firmware &f) {
             // Replaces the arena-wide range with 32 MiB, in which no slot for the kernel is
             // found.
             f.regions().clear();
             f.add_region(f.arena(), 32 * MiB / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY);
         },
         EFI_OUT_OF_RESOURCES, failed("Failed to decompress kernel\r\n")},
        {"kernel pages refused",
         [](efi_sim::firmware &f) { f.fail("AllocatePages", EFI_NOT_FOUND); }, EFI_NOT_FOUND,
         failed("Failed to decompress kernel\r\n")},
        {"unpacking failed",
         [](efi_sim::firmware &) {
             stub_env::env().unpack_error = "XZ-compressed data is corrupt";
             stub_env::env().unpack_result = ~0ull;
         },
         EFI_LOAD_ERROR,
         "EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt\r\n" +
             std::string("EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n")},
        {"text attributes refused",
         [](efi_sim::firmware &f) {
             // The protocol has to exist, or there would be no set call to refuse.
             f.install_memory_attribute_protocol();
             f.fail("MemoryAttribute.set", EFI_ACCESS_DENIED);
         },
         EFI_ACCESS_DENIED,
         "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n" +
             std::string("EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n")},
        {"exit refused", [](efi_sim::firmware &f) { f.fail("ExitBootServices", EFI_UNSUPPORTED); },
         EFI_UNSUPPORTED, failed("exit_boot() failed!\r\n")},
    };
    for (const auto &c : cases) {
        stub_env::reset();
        efi_sim::firmware f;
        f.add_region(f.arena(), f.arena_size() / EFI_PAGE_SIZE, EFI_CONVENTIONAL_MEMORY);
        fake_cpu::set_cpuid(0, {1, 0, 0, 0});
        fake_cpu::set_cpuid(1, {0, 0, 0, 1u << 4});
        // Has to follow the reset, which would wipe what a row scripts in stub_env.
        c.arrange(f);
        boot_block b{};
        point_cmdline(b, cmdline);
        outcome o = run([&] { efi_handover_main(efi_sim::IMAGE_HANDLE, f.system_table(), &b); });
        ASSERT_EQ(o.kind, outcome::exited) << c.name;
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(f.console_text(), c.console) << c.name;
        // Each failure comes while boot services still run, so control can go back to the firmware
        // through Exit, and the SEV set-up that follows a successful exit from boot services is
        // not reached.
        EXPECT_FALSE(f.boot_services_exited) << c.name;
        EXPECT_TRUE(stub_env::env().sev_setup_calls.empty()) << c.name;
    }
}

TEST_F(StubMain, LoaderSecureBootModeIsKept) {
    block.secure_boot_mode = 2;
    ASSERT_EQ(handover().kind, outcome::entered);
    EXPECT_EQ(block.secure_boot_mode, 2);
}

TEST_F(StubMain, LoaderRamdiskFieldsSurvive) {
    // Together with the high word the address is 0x107000000. The firmware offers no RAM disk
    // here, so the stub must leave the loader's fields alone.
    block.header.initrd_address_low = 0x7000000;
    block.header.initrd_size_low = 0x100000;
    block.initrd_address_high = 1;
    ASSERT_EQ(handover().kind, outcome::entered);
    EXPECT_EQ(block.header.initrd_address_low, 0x7000000u);
    EXPECT_EQ(block.header.initrd_size_low, 0x100000u);
    EXPECT_EQ(block.initrd_address_high, 1u);
}

// The display step describes the screen anew: a loader's record does not
// survive on firmware without graphics protocols.
TEST_F(StubMain, LoaderScreenRecordIsCleared) {
    // A nonzero pattern makes a field left over from the loader visible in the comparison with a
    // zeroed record.
    memset(&block.screen, 0x5a, sizeof block.screen);
    ASSERT_EQ(handover().kind, outcome::entered);
    display_info zero{};
    EXPECT_EQ(memcmp(&block.screen, &zero, sizeof zero), 0);
}

// The handover block's own extra data stays chained ahead of the overflow
// record.
TEST_F(StubMain, LoaderExtraDataIsKept) {
    // The block holds 128 map entries. These 140 regions cannot merge: each covers 0x10000 bytes
    // with an equal gap after it, and the types alternate. The surplus forces the overflow record.
    for (uint64_t i = 0; i < 140; i++)
        fw.add_region(0x100000 + i * 0x20000, 0x10,
                      i % 2 ? EFI_RESERVED_MEMORY_TYPE : EFI_ACPI_MEMORY_NVS);
    // The stub writes the next field of this entry, which lives on the stack, when it appends its
    // own record.
    boot_data_entry loader_entry{};
    loader_entry.type = BOOT_DATA_PCI_ROM;
    block.header.boot_data_head = uint64_t(uintptr_t(&loader_entry));
    ASSERT_EQ(handover().kind, outcome::entered);
    EXPECT_EQ(block.header.boot_data_head, uint64_t(uintptr_t(&loader_entry)));
    ASSERT_NE(loader_entry.next, 0u);
    auto *overflow = reinterpret_cast<boot_data_entry *>(uintptr_t(loader_entry.next));
    EXPECT_EQ(overflow->type, BOOT_DATA_MEMORY_MAP_EXT);
    EXPECT_EQ(block.memory_map_count, 128);
}

struct PeEntry : StubMain {
    uint64_t image = 0;
    outcome start() {
        return run([&] { efi_pe_main(efi_sim::IMAGE_HANDLE, fw.system_table()); });
    }
};

TEST_F(PeEntry, BuildsTheBlockAndEntersTheKernel) {
    image = fw.make_loaded_image(u"nokaslr quiet");
    outcome o = start();
    ASSERT_EQ(o.kind, outcome::entered) << fw.console_text();
    EXPECT_EQ(stub_env::env().clear_calls, 1u);
    EXPECT_EQ(efi_loaded_image, image);
    boot_block *b = o.block;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(uint64_t(uintptr_t(b)) % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(boot_block_ptr, b);
    EXPECT_EQ(o.entry, kernel_output() + ENTRY_OFFSET);

    EXPECT_EQ(b->header.root_flags_word, 1);
    EXPECT_EQ(b->header.video_mode_request, 0xffff);
    EXPECT_EQ(b->header.loader_type, 0x21);
    EXPECT_EQ(b->header.initrd_address_limit, 0x7fffffffu);
    const char *cmdline_text =
        reinterpret_cast<const char *>(uintptr_t(boot_block_cmdline_address(b)));
    EXPECT_STREQ(cmdline_text, "nokaslr quiet");
    EXPECT_EQ(efi_log_level, 4);

    // Nothing else of the header is set (the stub's later steps touch only
    // load_flags, which "nokaslr" leaves alone, and the extra-data chain,
    // which a small map does not need).
    image_header header = b->header;
    // Zeroes the fields checked above in a copy, so the comparison with an empty header catches
    // another field that was set.
    header.root_flags_word = 0;
    header.video_mode_request = 0;
    header.loader_type = 0;
    header.initrd_address_limit = 0;
    header.cmdline_address_low = 0;
    image_header zero{};
    EXPECT_EQ(memcmp(&header, &zero, sizeof header), 0);
}

TEST_F(PeEntry, WrongSignatureExitsBeforeAnything) {
    fw.make_loaded_image(u"");
    fw.systab().hdr.signature = 0;
    outcome o = start();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls, std::vector<std::string>{"Exit"});
    EXPECT_EQ(stub_env::env().clear_calls, 1u) << "cleared before the system table is stored";
}

TEST_F(PeEntry, NoLoadedImageProtocol) {
    // No loaded image was made, so the protocol lookup on the image handle fails.
    outcome o = start();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
}

TEST_F(PeEntry, BlockAllocationRefused) {
    fw.make_loaded_image(u"");
    // The first page allocation is the boot block itself; its refusal ends the run without a
    // message.
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    outcome o = start();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "");
}

TEST_F(PeEntry, NoCommandLineMemoryFreesTheBlock) {
    fw.make_loaded_image(u"quiet");
    // The block already exists when the command line allocation fails, so it must be given back:
    // one FreePages call, and no loader data left in the map.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    outcome o = start();
    ASSERT_EQ(o.kind, outcome::exited);
    EXPECT_EQ(o.status, EFI_OUT_OF_RESOURCES);
    for (auto &r : fw.regions())
        EXPECT_NE(r.type, EFI_LOADER_DATA) << "the block is freed";
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "FreePages"), 1);
}

} // namespace
