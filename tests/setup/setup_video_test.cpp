/*
 * Drives setup's video code, from mode request through menu and mode set to the restored screen,
 * against the simulated video BIOS. The fixture puts text on the screen and gives setup a heap; a
 * test then adjusts the adapter, the VESA modes, the clock or the keys and calls setup_set_video()
 * or a single probe. Results are read from the boot block, from text memory, from the teletype
 * output in m.screen_text and from the call and port logs. Tests that loop over cases call SetUp()
 * for each one, which also drops modes, requests and key hooks set earlier.
 */
#include "fake_cpu.h"
#include "setup_test_env.h"
#include "video.h"

namespace {

class setup_video : public setup_env {
  protected:
    // The base reset comes first because it clears all memory and sets heap_end to 0. Without a
    // heap the old screen is not saved, and the tests of restored text would fail.
    void SetUp() override {
        setup_env::SetUp();
        heap_end = 0xfbf0;
        // The screen SeaBIOS leaves: two rows of text.
        put_row(0, "SeaBIOS (version x)");
        put_row(1, "Booting from ROM...");
    }
    // Rows are laid out for 80 columns with two bytes a cell, character then attribute, so row 1
    // starts at 0xb80a0.
    void put_row(uint32_t row, const std::string &text) {
        for (size_t i = 0; i < text.size(); i++) {
            uint8_t *cell = sim::memory(0xb8000 + (row * 80 + uint32_t(i)) * 2);
            cell[0] = uint8_t(text[i]);
            cell[1] = 7;
        }
    }
    // The column count must be that of the current mode, since it sets where a row starts.
    // Trailing blanks and zero bytes are cut, so a blanked row and untouched memory both give an
    // empty string.
    std::string row(uint32_t r, uint32_t columns = 80) {
        std::string s;
        for (uint32_t i = 0; i < columns; i++)
            s.push_back(char(*sim::memory(0xb8000 + (r * columns + i) * 2)));
        while (!s.empty() && (s.back() == ' ' || s.back() == 0))
            s.pop_back();
        return s;
    }
    // The boot block holds its own copy of the header, taken during reset, so a later change has
    // to be made in both places.
    void request(uint16_t mode) {
        sim::header().video_mode_request = mode;
        block().header.video_mode_request = mode;
    }
    // Typed once the menu waits for a key (after its flush, when it first
    // reads the clock), one key per poll.
    std::string pending;
    // The hook refers to this fixture and is lost at the next reset, so in a loop this call
    // belongs after SetUp(). Keys queued before the first clock reading would be thrown away by
    // the menu's flush.
    void keys(const std::string &k) {
        pending = k;
        m.on_key_poll = [this] {
            if (!pending.empty() && !sim::calls(0x1a).empty()) {
                m.keys.push_back(uint8_t(pending[0]));
                pending.erase(0, 1);
            }
        };
    }
    // Each mode has its own width, so the width found afterwards tells which mode was set: number
    // 0x102 is 642 wide.
    void add_vesa_modes(uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            m.vbe_modes.push_back({uint16_t(0x100 + i), 0x9b, uint16_t(640 + i), 480, 32, 6, 1});
    }
};

TEST_F(setup_video, normal_request_on_vga) {
    request(0xffff);
    setup_set_video();
    const display_info &d = block().screen;
    EXPECT_EQ(d.video_type, VIDEO_TYPE_VGA_TEXT);
    EXPECT_EQ(d.text_columns, 80);
    EXPECT_EQ(d.text_rows, 25);
    EXPECT_EQ(d.font_height, 16);
    // The value the simulated BIOS returns in bx for the EGA information call.
    EXPECT_EQ(d.ega_info, 3);
    EXPECT_EQ(block().header.video_mode_request, 0xffff);
    EXPECT_EQ(row(0), "SeaBIOS (version x)"); // saved and restored
    // The second byte of the EDID header, which shows that the block was read into place.
    EXPECT_EQ(block().display_id_block[1], 0xff);
}

// Rows are scan lines divided by font height, rounded down: 400 / 8 = 50, 350 / 8 = 43 and 400 /
// 14 = 28. A request may also be a menu position, as 0x0001, or a size, as 0x3250 with 0x32 = 50
// rows and 0x50 = 80 columns.
TEST_F(setup_video, text_modes_by_number) {
    const struct {
        uint16_t request;
        uint8_t rows;
    } cases[] = {{0x0f01, 50}, {0xfffe, 50}, {0x0f02, 43}, {0x0f03, 28},
                 {0x0f00, 25}, {0x0001, 50}, {0x3250, 50}, {0x0f04, 25}};
    for (const auto &c : cases) {
        SetUp();
        request(c.request);
        setup_set_video();
        EXPECT_EQ(block().screen.text_rows, c.rows) << std::hex << c.request;
        EXPECT_EQ(row(0, 80), "SeaBIOS (version x)") << std::hex << c.request;
    }
}

TEST_F(setup_video, undefined_mode_falls_back_to_the_menu) {
    m.adapter = 1; // EGA: 0x0f07 is not in its list
    m.vbe_version = 0;
    request(0x0f07);
    keys(" ");
    setup_set_video();
    EXPECT_NE(m.screen_text.find("Undefined video mode number: f07\r\n"), std::string::npos);
    EXPECT_EQ(block().header.video_mode_request, 0x0f04);
}

// The first Enter opens the menu and the second accepts what was typed, while a space skips the
// menu and keeps the current mode. A short entry is a menu position and stays in the header as
// typed, so 3 is recorded as 0x3 and not as a mode number.
TEST_F(setup_video, menu_keys) {
    const struct {
        const char *keys;
        uint8_t rows;
        uint16_t request;
    } cases[] = {
        {"\r3\r", 28, 0x3},                                  // the fourth listed mode
        {"\r1\r", 50, 0x1},       {"\r\r", 25, 0x0f04},      // nothing typed: the current mode
        {" ", 25, 0x0f04},        {"x\r1\r", 50, 0x1},       // another key first rings the bell
        {"\r9\b1\r", 50, 0x1},                               // backspace
        {"\r0f01\r", 50, 0x0f01}, {"\r0f011\r", 50, 0x0f01}, // a fifth character is ignored
    };
    for (const auto &c : cases) {
        SetUp();
        m.vbe_version = 0;
        request(0xfffd);
        keys(c.keys);
        setup_set_video();
        EXPECT_EQ(block().screen.text_rows, c.rows) << c.keys;
        EXPECT_EQ(block().header.video_mode_request, c.request) << c.keys;
    }
    SetUp();
    m.vbe_version = 0;
    request(0xfffd);
    keys("x ");
    setup_set_video();
    EXPECT_NE(m.screen_text.find("\x07"), std::string::npos);
}

TEST_F(setup_video, menu_listing_and_numbering) {
    add_vesa_modes(3);
    m.vbe_modes[1].y = 0; // a mode with a zero side is not listed
    request(0xfffd);
    keys("\r8\r");
    setup_set_video();
    std::string s = m.screen_text;
    EXPECT_NE(s.find("Mode: Resolution:  Type: \r\n"), std::string::npos);
    EXPECT_NE(s.find("0 F00   80x25      VGA   \r\n"), std::string::npos) << s;
    // The seven VGA modes take positions 0 to 6, so the first VESA mode gets 7. Its BIOS number
    // 0x100 is shown with 0x200 added.
    EXPECT_NE(s.find("7 300  640x480x32  VESA  \r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("8 302  642x480x32  VESA  \r\n"), std::string::npos) << s;
    // '8' is the eighth listed entry: mode 0x302, not the unlisted 0x301.
    EXPECT_EQ(block().screen.video_type, VIDEO_TYPE_VESA_LFB);
    EXPECT_EQ(block().screen.fb_width, 642);
}

TEST_F(setup_video, twenty_modes_in_three_columns) {
    add_vesa_modes(13); // 7 VGA + 13 VESA
    request(0xfffd);
    // Positions are hexadecimal: a is 10, and less the seven VGA modes that is the VESA mode with
    // index 3, 640 + 3 = 643 pixels wide.
    keys("\ra\r");
    setup_set_video();
    std::string head = "Mode: Resolution:  Type: ";
    EXPECT_NE(m.screen_text.find(head + head + head + "\r\n"), std::string::npos);
    EXPECT_EQ(block().screen.fb_width, 643); // 'a' is the eleventh
}

TEST_F(setup_video, scan_probes_the_bios_once_and_lists_again) {
    m.vbe_version = 0;
    m.bios_modes_ok = {0x54};
    request(0xfffd);
    int prompts = 0;
    // Scan is typed twice to show that the second one lists the modes again without probing again.
    keys("\rscan\rscan\r\r");
    setup_set_video();
    for (size_t at = 0; (at = m.screen_text.find("Enter a video mode", at)) != std::string::npos;
         ++at)
        prompts++;
    EXPECT_EQ(prompts, 3);
    EXPECT_NE(m.screen_text.find("154   80x25      BIOS"), std::string::npos) << m.screen_text;
    // The search starts at offset 10 to pass over the prompt that opens the output, so it would
    // find a repeated one.
    EXPECT_EQ(m.screen_text.find("Press <ENTER>", 10), std::string::npos);
    uint32_t mode_sets = 0;
    for (const sim::call &c : sim::calls(0x10))
        mode_sets += (c.ax >> 8) == 0 && (c.ax & 0xff) >= 0x14;
    EXPECT_EQ(mode_sets, 0x7f - 0x14 + 1) << "one probe";
    EXPECT_EQ(m.video_mode, 3) << "the mode before the probe is set again";
}

TEST_F(setup_video, time_out_with_each_clock) {
    // No key is typed, so the time-out has to end the menu. With a stopped or failing real-time
    // clock the tick counter alone measures the time; 546 ticks at 18.2 a second are 30 seconds.
    for (auto clock : {sim::machine::ticking, sim::machine::stopped_clock, sim::machine::failing}) {
        SetUp();
        m.vbe_version = 0;
        m.clock = clock;
        request(0xfffd);
        setup_set_video();
        EXPECT_EQ(block().header.video_mode_request, 0x0f04) << int(clock);
        // About 30 seconds: RTC changes or 546 BIOS ticks, not for ever.
        EXPECT_LT(m.polls, 4000u) << int(clock);
    }
}

TEST_F(setup_video, ticks_wrap_at_midnight) {
    m.vbe_version = 0;
    m.clock = sim::machine::failing;
    uint32_t start = 0x1800a0;
    std::memcpy(sim::memory(0x46c), &start, 4);
    // The simulator rewrites the tick counter from polls at each poll, so polls must match the
    // start value or the first poll would undo it.
    m.polls = start * m.polls_per_tick;
    request(0xfffd);
    setup_set_video();
    EXPECT_EQ(block().header.video_mode_request, 0x0f04);
}

TEST_F(setup_video, vesa_graphics_mode_fields) {
    add_vesa_modes(2);
    m.vbe_modes.push_back({0x105, 0x9b, 1024, 768, 8, 4, 1}); // 8 bits per pixel
    const struct {
        uint16_t request;
        bool dac;
        uint8_t red_size;
    } cases[] = {{0x300, true, 8}, {0x305, true, 8}, {0x305, false, 6}};
    for (const auto &c : cases) {
        SetUp();
        add_vesa_modes(2);
        m.vbe_modes.push_back({0x105, 0x9b, 1024, 768, 8, 4, 1});
        m.vbe_dac_switchable = c.dac;
        request(c.request);
        setup_set_video();
        const display_info &d = block().screen;
        EXPECT_EQ(d.video_type, VIDEO_TYPE_VESA_LFB) << std::hex << c.request;
        EXPECT_EQ(d.fb_base_low, 0xfd000000u);
        // Total memory as the BIOS reports it, in 64 KiB units: 0x100 units are 16 MiB.
        EXPECT_EQ(d.fb_size, 0x100u);
        EXPECT_EQ(d.vesa_pm_segment, 0xc000);
        EXPECT_EQ(d.vesa_pm_offset, 0x1234);
        EXPECT_EQ(d.vesa_attributes, 0x9b);
        EXPECT_EQ(d.red_size, c.red_size);
        EXPECT_EQ(d.text_columns, 80) << "text size kept from before";
    }
}

// Two of the five modes pass. The graphics mode needs attribute bit 7, the linear frame buffer,
// which 0x9b has and 0x1b lacks; the text mode passes without it and is listed with depth 0.
TEST_F(setup_video, vesa_list_rules) {
    m.vbe_modes = {{0x100, 0x9b, 640, 480, 32, 6, 1},  // listed
                   {0x101, 0x1b, 640, 480, 32, 6, 1},  // no linear frame buffer
                   {0x102, 0x9b, 640, 480, 32, 3, 1},  // planar model
                   {0x103, 0x07, 132, 43, 0, 0, 1},    // text
                   {0x200, 0x9b, 800, 600, 32, 6, 1}}; // number too high
    EXPECT_EQ(vesa_probe(), 2u);
    const mode_info *mi = card_modes(video_card_table[1]);
    EXPECT_EQ(mi[0].mode, 0x300);
    EXPECT_EQ(mi[1].mode, 0x303);
    EXPECT_EQ(mi[1].depth, 0);
    // Version 1.1 yields no modes and 1.2 yields both, which pins the lowest accepted version.
    m.vbe_version = 0x0101;
    video_reset();
    EXPECT_EQ(vesa_probe(), 0u);
    m.vbe_version = 0x0102;
    video_reset();
    EXPECT_EQ(vesa_probe(), 2u);
}

// The list fills its 64 KiB segment with numbers the probe skips, so the probe has to stop at the
// end of the segment by itself.
TEST_F(setup_video, unterminated_vesa_list_ends_at_its_segment) {
    m.vbe_list_unterminated = true;
    video.heap = sim::HEAP_START;
    EXPECT_EQ(vesa_probe(), 0u);
}

TEST_F(setup_video, restore_is_bounded_by_the_text_window) {
    // A BIOS claiming 255 columns and 255 rows: nothing is saved or copied
    // back past the 32 KiB window.
    put_row(0, "keep");
    sim::memory(0x44a)[0] = 255;
    sim::memory(0x484)[0] = 254;
    m.adapter = 2;
    video.adapter_class = 2;
    video.forced_columns = 255;
    video.forced_rows = 255;
    // 0xc0000 is the first byte after the text window. A screen of 255 by 255 cells would need
    // 130050 bytes, far more than the 32768 available.
    uint8_t beyond = 0x77;
    *sim::memory(0xc0000) = beyond;
    setup_set_video();
    EXPECT_EQ(*sim::memory(0xc0000), beyond);
}

TEST_F(setup_video, fewer_columns_keep_the_left_part) {
    std::string wide(80, 'w');
    put_row(2, wide);
    sim::memory(0x450)[0] = 79; // cursor beyond the new width
    sim::memory(0x451)[0] = 2;
    m.vbe_modes = {{0x100, 0x07, 40, 25, 0, 0, 1}}; // a 40-column text mode
    request(0x300);
    setup_set_video();
    EXPECT_EQ(block().screen.text_columns, 40);
    EXPECT_EQ(row(2, 40), std::string(40, 'w'));
    // The cursor is pulled back from column 79 to the last column of the new width.
    EXPECT_EQ(block().screen.cursor_x, 39);
}

TEST_F(setup_video, without_heap_nothing_is_saved) {
    // An empty heap leaves no room for the screen, so the text is gone once the mode set blanks
    // it.
    heap_end = sim::HEAP_START;
    request(0x0f01);
    setup_set_video();
    EXPECT_EQ(row(0), "");
}

TEST_F(setup_video, recalc_sets_the_vertical_end) {
    // Bit 15 asks for the vertical end to be recalculated.
    request(0x8f00);
    setup_set_video();
    bool end_written = false;
    for (const auto &a : fake_cpu::port_log())
        if (a.write && a.width == 16 && (a.value & 0xff) == 0x12)
            end_written = (a.value >> 8) == ((25 * 16 - 1) & 0xff);
    EXPECT_TRUE(end_written);
    EXPECT_EQ(block().header.video_mode_request, 0x8f00);
}

TEST_F(setup_video, cga_has_no_bios_probe) {
    m.adapter = 0;
    // Both sides are set because bios_probe() is called directly, and it is setup's own record of
    // the adapter class that must rule the probe out.
    video.adapter_class = 0;
    EXPECT_EQ(bios_probe(), 0u);
}

} // namespace
