/*
 * Parses command lines and compares the stub's global flags, log level and graphics request with
 * expected values. Options take effect through those globals, so the table tests call reset_stub
 * before each line to keep one case from leaking into the next. The parser works on a pool copy of
 * the line, and the tests check that the copy is freed and that the caller's text survives.
 */
#include <gtest/gtest.h>

#include <string>

#include "efi_log.h"
#include "efi_options.h"
#include "efi_sim.h"
#include "sim_fixture.h"
#include "stub_env.h"

namespace {

struct StubOptions : sim_fixture {
    void parse(const std::string &cmdline) {
        ASSERT_EQ(efi_parse_cmdline_options(cmdline.c_str()), EFI_SUCCESS);
        EXPECT_EQ(fw.pools_outstanding(), 0u) << "the private copy is freed";
    }
};

// The cases fill this by position, so the field order has to match both the tables and current().
struct flags {
    uint8_t nokaslr, noinitrd, no5lvl, nochunk, nosoftreserve, stop_pci_dma;
    // 7 is the level after a reset, quiet makes it 4 and efi=debug makes it 10.
    int32_t level;
    bool operator==(const flags &) const = default;
};

flags current() {
    return {stub_flag_nokaslr,       stub_flag_noinitrd,     stub_flag_no5lvl, stub_flag_nochunk,
            stub_flag_nosoftreserve, stub_flag_stop_pci_dma, efi_log_level};
}

struct option_case {
    const char *cmdline;
    flags want;
};

TEST_F(StubOptions, EveryOptionAndItsEffect) {
    // Names must match whole and in case, and a value after nokaslr is ignored. A bare -- ends
    // parsing while --=1 does not. Between quiet and efi=debug the later one wins. A second efi=
    // clears nochunk from the first but leaves the PCI DMA flag set.
    const option_case cases[] = {
        {"", {0, 0, 0, 0, 0, 0, 7}},
        {"nokaslr", {1, 0, 0, 0, 0, 0, 7}},
        {"nokaslr=0", {1, 0, 0, 0, 0, 0, 7}},
        {"Nokaslr nokaslrx", {0, 0, 0, 0, 0, 0, 7}},
        {"noinitrd no5lvl", {0, 1, 1, 0, 0, 0, 7}},
        {"quiet", {0, 0, 0, 0, 0, 0, 4}},
        {"-- quiet", {0, 0, 0, 0, 0, 0, 7}},
        {"--=1 quiet", {0, 0, 0, 0, 0, 0, 4}},
        {"efi", {0, 0, 0, 0, 0, 0, 7}},
        {"efi=nochunk,debug", {0, 0, 0, 1, 0, 0, 10}},
        {"efi=nochunk efi=nosoftreserve", {0, 0, 0, 0, 1, 0, 7}},
        {"efi=disable_early_pci_dma", {0, 0, 0, 0, 0, 1, 7}},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {0, 0, 0, 0, 0, 0, 7}},
        {"efi=disable_early_pci_dma efi=novamap", {0, 0, 0, 0, 0, 1, 7}},
        {"quiet efi=debug", {0, 0, 0, 0, 0, 0, 10}},
        {"efi=debug quiet", {0, 0, 0, 0, 0, 0, 4}},
        {"efi=\"nochunk,debug\"", {0, 0, 0, 1, 0, 0, 10}},
        {"  \t nokaslr\n quiet", {1, 0, 0, 0, 0, 0, 4}},
        {"root=/dev/sda1 nokaslr -- noinitrd", {1, 0, 0, 0, 0, 0, 7}},
    };
    for (const auto &c : cases) {
        reset_stub();
        parse(c.cmdline);
        EXPECT_EQ(current(), c.want) << c.cmdline;
    }
}

// Null is a valid input that returns before any firmware call, so nothing is allocated for it.
TEST_F(StubOptions, NullCommandLineChangesNothing) {
    EXPECT_EQ(efi_parse_cmdline_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current(), (flags{0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(graphics_request.kind, 0u);
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(StubOptions, OnlyTheFirst2047BytesAreRead) {
    std::string cmdline(2047, 'x');
    // Byte 2047 is the space and nokaslr starts at byte 2048, so the option lies wholly outside
    // the part that is read.
    cmdline[2040] = ' ';
    std::string late = cmdline + " nokaslr";
    parse(late);
    EXPECT_EQ(stub_flag_nokaslr, 0);
    EXPECT_EQ(fw.calls.front(), "AllocatePool");
}

// Options are applied from the copy, so without one the defaults stay.
TEST_F(StubOptions, AllocationFailureAppliesNothing) {
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_parse_cmdline_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), (flags{0, 0, 0, 0, 0, 0, 7}));
}

TEST_F(StubOptions, CommandLineItselfIsNotChanged) {
    // The quoted value and the nested efifb option would show any splitting done in the caller's
    // string.
    std::string cmdline = "efi=\"nochunk\" video=efifb:list";
    parse(cmdline);
    EXPECT_EQ(cmdline, "efi=\"nochunk\" video=efifb:list");
}

TEST_F(StubOptions, SoftReserveFollowsTheFlag) {
    EXPECT_TRUE(soft_reserve_enabled());
    parse("efi=nosoftreserve");
    EXPECT_FALSE(soft_reserve_enabled());
}

struct video_case {
    const char *cmdline;
    // Filled by position. The kinds seen below are 0 for no request, 1 for a mode number, 2 for a
    // resolution, 3 for auto and 4 for list.
    graphics_request_record want;
};

TEST_F(StubOptions, VideoRequests) {
    // Mode numbers take C prefixes: 0x10 is 16, 010 is 8 and nothing is 0. A resolution without a
    // colour format stores -1. A later mode=3 replaces only kind and width, so 1024x768,mode=3
    // keeps height 768. A malformed resolution such as 800x600- requests nothing.
    const video_case cases[] = {
        {"video=efifb:list", {4, 0, 0, 0, 0}},
        {"video=efifb:mode=0x10", {1, 16, 0, 0, 0}},
        {"video=efifb:mode=010", {1, 8, 0, 0, 0}},
        {"video=efifb:mode=", {1, 0, 0, 0, 0}},
        {"video=efifb:1024x768-32", {2, 1024, 768, -1, 32}},
        {"video=efifb:1920x1080-bgr", {2, 1920, 1080, 1, 0}},
        {"video=efifb:640x480-rgb", {2, 640, 480, 0, 0}},
        {"video=efifb:800x600", {2, 800, 600, -1, 0}},
        {"video=efifb:800x600-", {0, 0, 0, 0, 0}},
        {"video=efifb:800x", {0, 0, 0, 0, 0}},
        {"video=efifb:foo,auto", {3, 0, 0, 0, 0}},
        {"video=efifb:1024x768,mode=3", {1, 3, 768, -1, 0}},
        {"video=efifb:auto video=efifb:mode=2", {1, 2, 0, 0, 0}},
        {"video=vesafb:1024x768", {0, 0, 0, 0, 0}},
        {"video=efifb", {0, 0, 0, 0, 0}},
        {"video", {0, 0, 0, 0, 0}},
        {"video=efifb:autox,listing", {0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        reset_stub();
        parse(c.cmdline);
        const auto &g = graphics_request;
        EXPECT_EQ(g.kind, c.want.kind) << c.cmdline;
        EXPECT_EQ(g.mode_or_width, c.want.mode_or_width) << c.cmdline;
        EXPECT_EQ(g.height, c.want.height) << c.cmdline;
        EXPECT_EQ(g.pixel_format, c.want.pixel_format) << c.cmdline;
        EXPECT_EQ(g.depth, c.want.depth) << c.cmdline;
    }
}

} // namespace
