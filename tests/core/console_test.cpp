/*
 * Exercises the console output routines against a fake UART and a text screen that is an ordinary
 * byte vector. A test points globals such as serial_base, vga_text_base and the console dimensions
 * at its fakes, then calls console_write or a routine built on it. The results are read from four
 * places: the bytes the UART received, the screen cells, the cursor kept in the boot block and the
 * log of port accesses. Output that a test did not switch on must leave no trace, which is why
 * several tests compare the whole port log.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "console.h"
#include "fake_uart.h"

namespace {

// Holds the screen as a member so that the address stored in vga_text_base stays valid for the
// whole test.
class console : public boot_env {
  protected:
    static constexpr uint32_t columns = 80, rows = 25;
    // A cell takes two bytes, the character first and its attribute second, so 80 by 25 cells need
    // 4000 bytes. They start as zero, which the scroll test without a screen relies on.
    std::vector<uint8_t> screen = std::vector<uint8_t>(columns * rows * 2);

    // A screen of '.' cells whose attribute bytes are 0x07.
    void use_screen(uint8_t x = 0, uint8_t y = 0) {
        // Every cell is refilled, so a second call within one test discards what was on the screen
        // before.
        for (size_t i = 0; i < screen.size(); i += 2) {
            screen[i] = '.';
            screen[i + 1] = 0x07;
        }
        vga_text_base = reinterpret_cast<uintptr_t>(screen.data());
        crtc_index_port = 0x3d4;
        console_columns = columns;
        console_rows = rows;
        // The position is stored unchecked, which lets a test start with a cursor outside the
        // screen.
        block->screen.cursor_x = x;
        block->screen.cursor_y = y;
    }
    // Cell (3, 2) is number 2 * 80 + 3 = 163 and starts at byte 326; its attribute is byte 327.
    char cell(uint32_t x, uint32_t y) const { return char(screen[(y * columns + x) * 2]); }
    uint8_t attribute(uint32_t x, uint32_t y) const { return screen[(y * columns + x) * 2 + 1]; }
    std::string row(uint32_t y) const {
        std::string s;
        for (uint32_t x = 0; x < columns; x++)
            s.push_back(cell(x, y));
        return s;
    }
    // The four CRTC writes that place the hardware cursor at pos.
    static std::vector<fake_cpu::port_access> cursor_writes(uint32_t pos, uint16_t index = 0x3d4) {
        // Register 14 takes the high byte of the position and register 15 the low byte, each
        // selected through the index port and written to the port after it. Position 165 gives the
        // bytes 0 and 165.
        return {{true, 8, index, 14},
                {true, 8, uint16_t(index + 1), pos >> 8},
                {true, 8, index, 15},
                {true, 8, uint16_t(index + 1), pos & 0xff}};
    }
};

TEST_F(console, serial_gets_carriage_return_before_line_feed) {
    fake_uart uart(0x2f8);
    serial_base = 0x2f8;
    console_write("a\nb");
    EXPECT_EQ(uart.sent, "a\r\nb");
    // Three characters become four bytes on the line, with one status read for each. The UART is
    // ready at once, so no pause is needed.
    EXPECT_EQ(uart.lsr_reads, 4u);
    EXPECT_EQ(fake_cpu::pause_count(), 0u);
}

// The wait is bounded: after 65535 polls, with a pause for each, the byte is sent regardless. A
// dead port therefore slows booting but cannot hang it.
TEST_F(console, serial_that_never_gets_ready_still_receives_the_byte) {
    fake_uart uart(0x3f8);
    uart.ready = false;
    serial_base = 0x3f8;
    serial_put_char('z');
    EXPECT_EQ(uart.lsr_reads, 65535u);
    EXPECT_EQ(fake_cpu::pause_count(), 65535u);
    EXPECT_EQ(uart.sent, "z");
}

TEST_F(console, writes_characters_at_the_cursor_and_moves_it) {
    use_screen(3, 2);
    console_write("hi");
    EXPECT_EQ(row(2).substr(0, 6), "...hi.");
    EXPECT_EQ(attribute(3, 2), 0x07) << "attribute bytes are left alone";
    EXPECT_EQ(block->screen.cursor_x, 5);
    EXPECT_EQ(block->screen.cursor_y, 2);
    // Two characters cause just one set of cursor writes, since the hardware cursor is placed once
    // per call and not once per character.
    EXPECT_EQ(fake_cpu::port_log(), cursor_writes(2 * 80 + 5));
}

TEST_F(console, line_feed_and_eightieth_character_start_a_new_row) {
    use_screen(78, 0);
    console_write("ab");
    // Column 79 has just been filled, and the cursor wraps at once rather than waiting for the
    // next character.
    EXPECT_EQ(block->screen.cursor_x, 0);
    EXPECT_EQ(block->screen.cursor_y, 1);
    console_write("c\nd");
    EXPECT_EQ(cell(0, 1), 'c');
    EXPECT_EQ(cell(0, 2), 'd');
    EXPECT_EQ(block->screen.cursor_x, 1);
    EXPECT_EQ(block->screen.cursor_y, 2);
}

TEST_F(console, last_row_scrolls_and_cursor_stays) {
    use_screen(0, 24);
    // Rows begin with the letters 'A' to 'Y', so a moved row can be recognised by its first cell.
    // The 'z' replaces the 'Y' of row 24 before the scroll.
    for (uint32_t y = 0; y < rows; y++)
        screen[(y * columns) * 2] = char('A' + y);
    screen[1] = 0x1f; // attribute of the first cell
    console_write("z\n");
    EXPECT_EQ(cell(0, 0), 'B') << "rows moved up by one";
    EXPECT_EQ(cell(0, 22), 'X');
    EXPECT_EQ(cell(0, 23), 'z');
    EXPECT_EQ(row(24), std::string(80, ' ')) << "new last row is blank";
    EXPECT_EQ(attribute(5, 24), 0x07);
    EXPECT_EQ(block->screen.cursor_x, 0);
    EXPECT_EQ(block->screen.cursor_y, 24);

    // The 80th character of the last row scrolls too.
    use_screen(79, 24);
    // The character is stored at (79, 24) first and then moves up with its row, so it is found in
    // row 23.
    console_write("q");
    EXPECT_EQ(cell(79, 23), 'q');
    EXPECT_EQ(block->screen.cursor_x, 0);
    EXPECT_EQ(block->screen.cursor_y, 24);
}

TEST_F(console, empty_text_still_places_the_hardware_cursor) {
    use_screen(7, 1);
    // Must follow use_screen, which sets the port to 0x3d4. The expected position is 1 * 80 + 7 =
    // 87.
    crtc_index_port = 0x3b4;
    console_write("");
    EXPECT_EQ(fake_cpu::port_log(), cursor_writes(87, 0x3b4));
}

// One zero dimension is enough to switch the screen off; the stored cursor then has to survive
// unchanged as well.
TEST_F(console, no_screen_and_no_serial_means_no_output) {
    block->screen.cursor_x = 9;
    block->screen.cursor_y = 4;
    console_rows = 25; // columns stay 0
    console_write("text\n");
    EXPECT_TRUE(fake_cpu::port_log().empty());
    EXPECT_EQ(block->screen.cursor_x, 9);
    EXPECT_EQ(block->screen.cursor_y, 4);
}

TEST_F(console, cursor_beyond_the_screen_stays_inside_it) {
    use_screen(200, 90);
    console_write("k");
    // Row 90 is brought back to the last row, 24, while column 200 becomes column 0 and not column
    // 79.
    EXPECT_EQ(cell(0, 24), 'k');
    EXPECT_EQ(block->screen.cursor_x, 1);
    EXPECT_EQ(block->screen.cursor_y, 24);
}

// Wrapping and scrolling on small screens, whole screen compared: rows are
// written top to bottom, '.' for an untouched cell.
TEST_F(console, small_screens_wrap_and_scroll) {
    // In the "pq\n" case the text fills row 2 from column 2, the full row scrolls it to row 1, and
    // the line feed scrolls it to row 0, leaving two blank rows.
    const struct {
        uint32_t columns, rows;
        uint8_t x, y;
        const char *text;
        const char *screen; // rows, each columns wide, concatenated
        uint8_t end_x, end_y;
    } cases[] = {
        {4, 3, 0, 0, "abcdef", "abcdef......", 2, 1},
        {4, 3, 0, 0, "abcd", "abcd........", 0, 1},
        {4, 3, 0, 2, "wxyz", "....wxyz    ", 0, 2},
        {4, 3, 0, 0, "a\n\nb\nc", "....b...c   ", 1, 2},
        // a full last row scrolls, and the line feed after it once more
        {4, 3, 2, 2, "pq\n", "..pq        ", 0, 2},
        {4, 1, 0, 0, "ab\ncd", "cd  ", 2, 0},
        {4, 1, 0, 0, "abcdx", "x   ", 1, 0},
        {1, 3, 0, 0, "abc", "bc ", 0, 2},
        {4, 3, 1, 0, "", "............", 1, 0},
    };
    for (const auto &c : cases) {
        // The buffer has exactly the size of the case's screen and lives for one round, so the
        // base address has to be set again each time.
        std::vector<uint8_t> small(c.columns * c.rows * 2);
        for (size_t i = 0; i < small.size(); i += 2) {
            small[i] = '.';
            small[i + 1] = 0x07;
        }
        vga_text_base = reinterpret_cast<uintptr_t>(small.data());
        console_columns = c.columns;
        console_rows = c.rows;
        block->screen.cursor_x = c.x;
        block->screen.cursor_y = c.y;
        console_write(c.text);
        std::string got;
        for (size_t i = 0; i < small.size(); i += 2) {
            got.push_back(char(small[i]));
            EXPECT_EQ(small[i + 1], 0x07) << c.text << ": attributes stay";
        }
        EXPECT_EQ(got, c.screen) << c.columns << "x" << c.rows << " " << c.text;
        EXPECT_EQ(block->screen.cursor_x, c.end_x) << c.text;
        EXPECT_EQ(block->screen.cursor_y, c.end_y) << c.text;
    }
}

TEST_F(console, scroll_without_a_screen_touches_nothing) {
    // The base is a real buffer of zeros, so blanks written by a scroll that overlooked the zero
    // dimension would show.
    vga_text_base = reinterpret_cast<uintptr_t>(screen.data());
    console_columns = 80;
    console_rows = 0;
    vga_scroll_up();
    console_columns = 0;
    console_rows = 25;
    vga_scroll_up();
    EXPECT_EQ(screen, std::vector<uint8_t>(screen.size(), 0));
}

TEST_F(console, hex_is_sixteen_lower_case_digits) {
    fake_uart uart;
    serial_base = 0x3f8;
    console_write_hex(0x1f);
    // There is no prefix or separator, so both numbers run together into 32 digits; 0x1f is padded
    // with fourteen zeros.
    console_write_hex(0xfedcba9876543210);
    EXPECT_EQ(uart.sent, "000000000000001ffedcba9876543210");
}

TEST_F(console, warn_and_fatal_frame_the_message) {
    fake_uart uart;
    serial_base = 0x3f8;
    boot_warn("w");
    EXPECT_EQ(uart.sent, "\r\n\r\nw\r\n\r\n");
    uart.sent.clear();
    try {
        boot_fatal("x");
        // Reached only if boot_fatal returns; in these tests it is expected to leave by throwing
        // boot_halted.
        FAIL() << "boot_fatal returned";
    } catch (const boot_halted &halt) {
        EXPECT_EQ(halt.message, "x");
    }
    EXPECT_EQ(uart.sent, "\r\n\r\nx\r\n\r\n -- System halted");
}

TEST_F(console, fatal_reaches_the_screen_too) {
    use_screen(0, 0);
    EXPECT_THROW(boot_fatal("stop"), boot_halted);
    // Two line feeds come before the message and two after it, which puts the texts on rows 2 and
    // 4. The final '.' in each comparison is an untouched cell, proving that nothing follows the
    // text.
    EXPECT_EQ(row(2).substr(0, 5), "stop.");
    EXPECT_EQ(row(4).substr(0, 18), " -- System halted.");
}

// The table holds the plain port routines, which reach the processor's ports.
TEST_F(console, port_table_defaults_reach_the_ports) {
    fake_cpu::on_port_read(0x60, 0x60, [](uint16_t, int) { return 0x5a; });
    EXPECT_EQ(port_io_table.read8(0x60), 0x5a);
    // The write routines take the value first and the port second, whereas a log entry names the
    // port before the value.
    port_io_table.write8(0x12, 0x80);
    port_io_table.write16(0x1234, 0x1ce);
    std::vector<fake_cpu::port_access> want = {
        {false, 8, 0x60, 0x5a}, {true, 8, 0x80, 0x12}, {true, 16, 0x1ce, 0x1234}};
    EXPECT_EQ(fake_cpu::port_log(), want);
}

// Kept outside the test because the function put into the port table has no object of its own to
// record into.
std::vector<std::pair<uint16_t, uint8_t>> recorded;
void record_write8(uint8_t value, uint16_t port) {
    recorded.push_back({port, value});
}

TEST_F(console, output_goes_through_the_port_table) {
    recorded.clear();
    port_io_table.write8 = record_write8;
    use_screen(1, 0);
    console_write("");
    std::vector<std::pair<uint16_t, uint8_t>> want = {
        {0x3d4, 14}, {0x3d5, 0}, {0x3d4, 15}, {0x3d5, 1}};
    EXPECT_EQ(recorded, want);
    EXPECT_TRUE(fake_cpu::port_log().empty());
    // Runs while the recorder is still installed, so the check on write8 shows that an altered
    // entry is really overwritten.
    port_io_table_init();
    EXPECT_EQ(port_io_table.write8, &port_write8) << "init puts the defaults back";
    EXPECT_EQ(port_io_table.read8, &port_read8);
    EXPECT_EQ(port_io_table.write16, &port_write16);
}

} // namespace
