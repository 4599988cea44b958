// Display set-up against simulated GOP and UGA instances: which instance and
// mode are taken, how display_info describes it, the mode list with its
// pause on simulated time, and that every QueryMode record is given back.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi_display.h"
#include "efi_log.h"
#include "efi_options.h"
#include "sim_fixture.h"

namespace {

efi_gop_mode_info mode(uint32_t w, uint32_t h, int32_t format, uint32_t masks_r = 0,
                       uint32_t masks_g = 0, uint32_t masks_b = 0, uint32_t masks_x = 0) {
    efi_gop_mode_info m{};
    m.horizontal_resolution = w;
    m.vertical_resolution = h;
    m.pixel_format = format;
    m.red_mask = masks_r;
    m.green_mask = masks_g;
    m.blue_mask = masks_b;
    m.reserved_mask = masks_x;
    m.pixels_per_scan_line = w;
    return m;
}

efi_gop_mode_info rgb(uint32_t w, uint32_t h) {
    return mode(w, h, 0);
}
efi_gop_mode_info bgr(uint32_t w, uint32_t h) {
    return mode(w, h, 1);
}
efi_gop_mode_info mask24(uint32_t w, uint32_t h) {
    return mode(w, h, 2, 0xff0000, 0xff00, 0xff, 0);
}
efi_gop_mode_info mask32(uint32_t w, uint32_t h) {
    return mode(w, h, 2, 0xff0000, 0xff00, 0xff, 0xff000000);
}
efi_gop_mode_info blt(uint32_t w, uint32_t h) {
    return mode(w, h, 3);
}

TEST(DisplayPixels, MaskToFieldAndDepth) {
    struct row {
        uint32_t mask;
        uint8_t position, size;
    } rows[] = {
        {0, 0, 0},           {0xff, 0, 8},        {0xff00, 8, 8}, {0xff0000, 16, 8},
        {0xf800, 11, 5},     {0x07e0, 5, 6},      {0x1f, 0, 5},   {0x80000000, 31, 1},
        {0xffffffff, 0, 32}, {0x00f0000f, 0, 24}, // holes count: lowest to highest bit
    };
    for (auto &r : rows) {
        uint8_t position = 0xee, size = 0xee;
        gop_mask_to_field(r.mask, &position, &size);
        EXPECT_EQ(position, r.position) << std::hex << r.mask;
        EXPECT_EQ(size, r.size) << std::hex << r.mask;
    }
    struct depth_row {
        int32_t format;
        uint32_t masks[4];
        uint8_t depth;
    } depths[] = {
        {0, {0, 0, 0, 0}, 32},
        {1, {1, 2, 4, 8}, 32},
        {3, {0, 0, 0, 0}, 32},
        {2, {0xff0000, 0xff00, 0xff, 0}, 24},
        {2, {0xff0000, 0xff00, 0xff, 0xff000000}, 32},
        {2, {0xf800, 0x07e0, 0x1f, 0}, 16},
        {2, {0, 0, 0, 0}, 0},
    };
    for (auto &d : depths)
        EXPECT_EQ(gop_pixel_depth(d.format, d.masks), d.depth) << d.format;
}

// One firmware per row, so rows do not see each other's handles.
struct one_firmware : sim_row {
    std::string text() { return fw.console_lines(); }
    void setup() {
        efi_setup_display(&block);
        EXPECT_EQ(fw.pools_outstanding(), 0u) << "a handle buffer or QueryMode record kept";
        EXPECT_EQ(fw.events_open(), 0u);
    }
};

// display_info as the mode describes it.
TEST(DisplayFields, FollowTheCurrentMode) {
    struct row {
        const char *name;
        efi_gop_mode_info info;
        uint64_t base;
        uint16_t depth, line;
        uint32_t size;
        uint8_t r_pos, r_size, g_pos, g_size, b_pos, b_size, x_pos, x_size;
        uint32_t capabilities;
    } rows[] = {
        {"rgb 1080p", rgb(1920, 1080), 0x80000000, 32, 7680, 8294400, 0, 8, 8, 8, 16, 8, 24, 8, 1},
        {"bgr", bgr(1024, 768), 0x80000000, 32, 4096, 4096 * 768, 16, 8, 8, 8, 0, 8, 24, 8, 1},
        {"mask 24", mask24(1024, 768), 0x80000000, 24, 3072, 3072 * 768, 16, 8, 8, 8, 0, 8, 0, 0,
         1},
        {"mask 565", mode(800, 600, 2, 0xf800, 0x07e0, 0x1f), 0xc0000000, 16, 1600, 1600 * 600, 11,
         5, 5, 6, 0, 5, 0, 0, 1},
        {"above 4 GiB", bgr(640, 480), 0x4000000000, 32, 2560, 2560 * 480, 16, 8, 8, 8, 0, 8, 24, 8,
         3},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        one_firmware t;
        efi_sim::sim_gop &g = t.fw.add_gop(0x100, {r.info});
        g.frame_buffer_base = r.base;
        g.sync();
        t.setup();
        const display_info &d = t.block.screen;
        EXPECT_EQ(d.video_type, 0x70);
        EXPECT_EQ(d.fb_width, r.info.horizontal_resolution);
        EXPECT_EQ(d.fb_height, r.info.vertical_resolution);
        EXPECT_EQ(d.fb_depth, r.depth);
        EXPECT_EQ(d.fb_line_length, r.line);
        EXPECT_EQ(d.fb_size, r.size);
        EXPECT_EQ(d.fb_base_low, uint32_t(r.base));
        EXPECT_EQ(d.fb_base_high, uint32_t(r.base >> 32));
        EXPECT_EQ(d.fb_pages, 1);
        EXPECT_EQ(d.fb_capabilities, r.capabilities);
        EXPECT_EQ(d.red_pos, r.r_pos);
        EXPECT_EQ(d.red_size, r.r_size);
        EXPECT_EQ(d.green_pos, r.g_pos);
        EXPECT_EQ(d.green_size, r.g_size);
        EXPECT_EQ(d.blue_pos, r.b_pos);
        EXPECT_EQ(d.blue_size, r.b_size);
        EXPECT_EQ(d.reserved_pos, r.x_pos);
        EXPECT_EQ(d.reserved_size, r.x_size);
        // Nothing else is written.
        EXPECT_EQ(d.cursor_x | d.video_mode | d.text_columns | d.text_rows, 0);
        EXPECT_EQ(t.fw.calls_after_exit.size(), 0u);
    }
}

// Which instance is taken: the console-out one over the first usable one;
// instances the stub cannot read or draw into are passed over.
TEST(DisplayInstances, ChoiceAmongHandles) {
    struct gop_spec {
        uint32_t width;
        int32_t format;
        bool console_out;
        bool no_mode = false, no_info = false;
    };
    struct row {
        const char *name;
        std::vector<gop_spec> gops;
        uint16_t width; // 0: none usable, display_info stays clear
    } rows[] = {
        {"console-out second", {{800, 1, false}, {1024, 1, true}}, 1024},
        {"neither console-out", {{800, 0, false}, {1024, 1, false}}, 800},
        {"blt only", {{800, 3, false}, {1024, 3, true}}, 0},
        {"blt console-out, usable other", {{1024, 3, true}, {640, 2, false}}, 640},
        {"no Mode structure", {{800, 1, true, true}, {640, 1, false}}, 640},
        {"no Info record", {{800, 1, true, false, true}, {640, 1, false}}, 640},
        {"negative PixelFormat", {{800, -1, true}, {640, 0, false}}, 640},
        {"PixelFormat 0x7fffffff", {{800, 0x7fffffff, true}}, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        one_firmware t;
        uint64_t handle = 0x100;
        for (auto &spec : r.gops) {
            efi_gop_mode_info m = mode(spec.width, 600, spec.format, 0xff, 0xff00, 0xff0000);
            efi_sim::sim_gop &g = t.fw.add_gop(handle++, {m}, 0, spec.console_out);
            g.no_mode = spec.no_mode;
            g.no_info = spec.no_info;
            g.sync();
        }
        t.setup();
        EXPECT_EQ(t.block.screen.fb_width, r.width);
        if (!r.width) {
            display_info zero{};
            EXPECT_EQ(memcmp(&t.block.screen, &zero, sizeof zero), 0);
        }
    }
}

// The requested mode: what SetMode is asked for and what is said.
TEST(DisplayModes, RequestsPickModes) {
    std::vector<efi_gop_mode_info> three = {rgb(1024, 768), rgb(1280, 1024), mask24(1280, 1024)};
    struct row {
        const char *name;
        const char *video;
        std::vector<efi_gop_mode_info> modes;
        uint32_t current;
        std::vector<uint32_t> set_mode; // calls expected
        const char *message;            // "" for none
        uint32_t query_fails = ~0u;
        uint32_t query_null = ~0u;
        uint32_t query_short = ~0u;
    } rows[] = {
        {"mode = current", "mode=1", three, 1, {}, ""},
        {"mode = MaxMode", "mode=3", three, 0, {}, "ERROR: Requested mode is invalid\n"},
        {"mode valid", "mode=2", three, 0, {2}, ""},
        {"mode query fails", "mode=2", three, 0, {}, "ERROR: Couldn't get mode information\n", 2},
        {"mode query no record",
         "mode=2",
         three,
         0,
         {},
         "ERROR: Couldn't get mode information\n",
         ~0u,
         2},
        {"mode query short record",
         "mode=2",
         three,
         0,
         {},
         "ERROR: Couldn't get mode information\n",
         ~0u,
         ~0u,
         2},
        {"mode blt",
         "mode=1",
         {rgb(800, 600), blt(640, 480)},
         0,
         {},
         "ERROR: Invalid PixelFormat\n"},
        {"mode negative format",
         "mode=1",
         {rgb(800, 600), mode(640, 480, -1)},
         0,
         {},
         "ERROR: Invalid PixelFormat\n"},
        {"resolution current", "1024x768", three, 0, {}, ""},
        {"resolution found", "1280x1024", three, 0, {1}, ""},
        {"resolution depth 24", "1280x1024-24", three, 0, {2}, ""},
        {"resolution depth 32 skips 24-bit mask",
         "800x600-32",
         {bgr(640, 480), mask24(800, 600), mask32(800, 600)},
         0,
         {2},
         ""},
        {"resolution rgb skips bgr",
         "800x600-rgb",
         {bgr(640, 480), bgr(800, 600), rgb(800, 600)},
         0,
         {2},
         ""},
        {"resolution skips failed query", "1280x1024", three, 0, {2}, "", 1},
        {"resolution missing", "1600x1200", three, 0, {}, "ERROR: Couldn't find requested mode\n"},
        {"resolution matches blt only",
         "640x480",
         {rgb(800, 600), blt(640, 480)},
         0,
         {},
         "ERROR: Couldn't find requested mode\n"},
        {"auto largest", "auto", three, 0, {1}, ""},
        {"auto equal keeps lower",
         "auto",
         {rgb(640, 480), rgb(800, 600), bgr(800, 600)},
         0,
         {1},
         ""},
        {"auto current wins ties", "auto", {rgb(800, 600), bgr(800, 600)}, 1, {}, ""},
        {"auto deeper wins equal area", "auto", {mask24(800, 600), rgb(800, 600)}, 0, {1}, ""},
        {"auto skips blt", "auto", {rgb(640, 480), blt(1920, 1080)}, 0, {}, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        one_firmware t;
        efi_parse_video_option(r.video);
        efi_sim::sim_gop &g = t.fw.add_gop(0x100, r.modes, r.current);
        if (r.query_fails != ~0u) g.query_fails.insert(r.query_fails);
        if (r.query_null != ~0u) g.query_null.insert(r.query_null);
        if (r.query_short != ~0u) g.query_size[r.query_short] = sizeof(efi_gop_mode_info) - 4;
        t.setup();
        EXPECT_EQ(g.set_mode_calls, r.set_mode);
        std::string want = *r.message ? std::string("EFI stub: ") + r.message : "";
        EXPECT_EQ(t.text(), want);
        uint32_t now = r.set_mode.empty() ? r.current : r.set_mode.back();
        EXPECT_EQ(t.block.screen.fb_width, r.modes[now].horizontal_resolution);
    }
}

// A failed SetMode leaves the record describing the mode still current.
TEST(DisplayModes, FailedSetModeDescribesCurrent) {
    one_firmware t;
    efi_parse_video_option("mode=1");
    efi_sim::sim_gop &g = t.fw.add_gop(0x100, {bgr(800, 600), rgb(1024, 768)});
    g.set_mode_status = EFI_DEVICE_ERROR;
    t.setup();
    EXPECT_EQ(t.text(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(t.block.screen.fb_width, 800);
    EXPECT_EQ(t.block.screen.red_pos, 16);
}

// Level-3 messages obey the threshold; nothing else changes.
TEST(DisplayModes, QuietHidesErrors) {
    one_firmware t;
    efi_log_level = 3;
    efi_parse_video_option("mode=9");
    t.fw.add_gop(0x100, {rgb(800, 600)});
    t.setup();
    EXPECT_EQ(t.text(), "");
    EXPECT_EQ(t.block.screen.fb_width, 800);
}

const char *const LIST_HEAD = "Available graphics modes are 0-3\n"
                              "  * = current mode\n  - = unusable mode\n";
const char *const LIST_LINES = "Mode   0 * : Resolution 1024x768-bgr\n"
                               "Mode   1   : Resolution 800x600-24\n"
                               "Mode   2  -: Resolution 640x480-blt\n"
                               "Mode   3  -: Resolution 320x200-xxx\n"
                               "\nPress any key to continue (or wait 10 seconds)\n";

struct list_fixture : one_firmware {
    efi_sim::sim_gop *gop;
    list_fixture() {
        efi_parse_video_option("list");
        gop = &fw.add_gop(0x100,
                          {bgr(1024, 768), mask24(800, 600), blt(640, 480), mode(320, 200, -2)});
    }
};

// The list, byte for byte, then the pause: ten simulated seconds, or until
// a key; the mode stays.
TEST(DisplayList, LinesAndPause) {
    struct row {
        const char *name;
        bool con_in;
        std::optional<uint64_t> key_at;
        const char *failing; // a call forced to fail, or 0
        uint64_t elapsed;
        const char *tail;
        std::vector<uint64_t> stalls;
    } rows[] = {
        {"time-out", true, std::nullopt, nullptr, 10000000, "", {}},
        {"key after 2 s", true, 2000000, nullptr, 2000000, "", {}},
        {"key read fails",
         true,
         0,
         "ReadKeyStroke",
         10000000,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n",
         {10000000}},
        {"no console in",
         false,
         std::nullopt,
         nullptr,
         10000000,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n",
         {10000000}},
        {"CreateEvent fails",
         true,
         std::nullopt,
         "CreateEvent",
         10000000,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n",
         {10000000}},
        {"SetTimer fails",
         true,
         std::nullopt,
         "SetTimer",
         10000000,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n",
         {10000000}},
        {"WaitForEvent fails",
         true,
         std::nullopt,
         "WaitForEvent",
         10000000,
         "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n",
         {10000000}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        list_fixture t;
        if (r.con_in) t.fw.install_con_in().key_at_us = r.key_at;
        if (r.failing) t.fw.fail(r.failing, EFI_DEVICE_ERROR);
        t.setup();
        EXPECT_EQ(t.text(), std::string(LIST_HEAD) + LIST_LINES + r.tail);
        EXPECT_EQ(t.fw.now_us, r.elapsed);
        EXPECT_EQ(t.fw.stalls, r.stalls);
        EXPECT_TRUE(t.gop->set_mode_calls.empty());
        EXPECT_EQ(t.block.screen.fb_width, 1024);
        // Every record QueryMode handed out was read and freed (setup checks
        // the pool), one query per mode.
        EXPECT_EQ(t.gop->query_calls.size(), 4u);
    }
}

TEST(DisplayList, FailedQueriesGiveNoLine) {
    list_fixture t;
    t.fw.install_con_in();
    t.gop->query_fails.insert(1);
    t.gop->query_null.insert(2);
    t.setup();
    EXPECT_EQ(t.text(), std::string(LIST_HEAD) + "Mode   0 * : Resolution 1024x768-bgr\n" +
                            "Mode   3  -: Resolution 320x200-xxx\n" +
                            "\nPress any key to continue (or wait 10 seconds)\n");
}

// The list text has no level: a quiet threshold still shows it.
TEST(DisplayList, ShownWhenQuiet) {
    list_fixture t;
    t.fw.install_con_in();
    efi_log_level = 0;
    t.setup();
    EXPECT_EQ(t.text(), std::string(LIST_HEAD) + LIST_LINES);
}

// Handles come from what the filling call returned, not from the probe: a
// firmware that lost a handle in between leaves no stale pool bytes to be
// taken for one.
TEST(DisplayInstances, CountFromTheFillingCall) {
    one_firmware t;
    t.fw.add_gop(0x100, {rgb(800, 600)});
    t.fw.add_gop(0x101, {rgb(1024, 768)}, 0, true);
    t.fw.locate_handle_fill_drops = 1;
    t.setup();
    EXPECT_EQ(t.block.screen.fb_width, 800);
    EXPECT_EQ(t.fw.call_count("HandleProtocol"),
              2u); // the GOP and its console-out test, nothing for stale bytes
}

// UGA after GOP fails; the first handle with PCI I/O wins, else the first.
TEST(DisplayUga, Fallback) {
    struct uga_spec {
        uint32_t width;
        bool pci_io;
        efi_status status = EFI_SUCCESS;
    };
    struct row {
        const char *name;
        std::vector<uga_spec> ugas;
        bool gop;
        uint16_t width;
    } rows[] = {
        {"second has PCI I/O", {{800, false}, {1024, true}}, false, 1024},
        {"neither has PCI I/O", {{800, false}, {1024, false}}, false, 800},
        {"PCI I/O one fails GetMode", {{800, false}, {1024, true, EFI_DEVICE_ERROR}}, false, 800},
        {"all fail", {{800, false, EFI_DEVICE_ERROR}}, false, 0},
        {"GOP usable: no UGA call", {{800, true}}, true, 640},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        one_firmware t;
        if (r.gop)
            t.fw.add_gop(0x50, {rgb(640, 480)});
        else
            t.fw.add_gop(0x50, {blt(640, 480)});
        uint64_t handle = 0x200;
        std::vector<efi_sim::sim_uga *> ugas;
        for (auto &spec : r.ugas) {
            efi_sim::sim_uga &u = t.fw.add_uga(handle, spec.width, 600);
            u.status = spec.status;
            if (spec.pci_io) t.fw.add_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, 0x77);
            ugas.push_back(&u);
            handle++;
        }
        t.setup();
        const display_info &d = t.block.screen;
        EXPECT_EQ(d.fb_width, r.width);
        if (r.gop) {
            for (auto *u : ugas)
                EXPECT_EQ(u->calls, 0u);
            EXPECT_EQ(d.fb_pages, 1);
            continue;
        }
        if (!r.width) {
            display_info zero{};
            EXPECT_EQ(memcmp(&d, &zero, sizeof zero), 0);
            continue;
        }
        EXPECT_EQ(d.video_type, 0x70);
        EXPECT_EQ(d.fb_height, 600);
        EXPECT_EQ(d.fb_depth, 32);
        EXPECT_EQ(d.red_pos, 16);
        EXPECT_EQ(d.green_pos, 8);
        EXPECT_EQ(d.blue_pos, 0);
        EXPECT_EQ(d.reserved_pos, 24);
        EXPECT_EQ(d.red_size + d.green_size + d.blue_size + d.reserved_size, 32);
        EXPECT_EQ(d.fb_base_low | d.fb_size | d.fb_line_length | d.fb_pages, 0u);
    }
}

// No graphics protocol at all, or the probe failing: a clear record, even
// when the loader left one filled.
TEST(DisplayUga, NothingFoundClearsTheRecord) {
    for (efi_status probe : {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        one_firmware t;
        memset(&t.block.screen, 0x5a, sizeof t.block.screen);
        if (probe != EFI_SUCCESS) t.fw.fail("LocateHandle", probe, 2);
        t.setup();
        display_info zero{};
        EXPECT_EQ(memcmp(&t.block.screen, &zero, sizeof zero), 0);
    }
}

// UGA handles too come from the filling call's size.
TEST(DisplayUga, CountFromTheFillingCall) {
    one_firmware t;
    t.fw.add_uga(0x200, 800, 600);
    t.fw.add_uga(0x201, 1024, 768);
    t.fw.add_handle_protocol(0x201, EFI_PCI_IO_PROTOCOL_GUID, 0x77);
    t.fw.locate_handle_fill_drops = 1;
    t.setup();
    EXPECT_EQ(t.block.screen.fb_width, 800);
    EXPECT_EQ(t.fw.call_count("HandleProtocol"), 2u); // UGA and PCI I/O of the one handle returned
}

// An allocation failing inside the GOP step sends it to UGA.
TEST(DisplayUga, GopStepFailureTriesUga) {
    one_firmware t;
    t.fw.add_gop(0x50, {rgb(640, 480)});
    t.fw.add_uga(0x200, 800, 600);
    t.fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    t.setup();
    EXPECT_EQ(t.block.screen.fb_width, 800);
    EXPECT_EQ(t.block.screen.fb_pages, 0);
}

} // namespace
