#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract.h"
#include "ident_map.h"
#include "image_layout.h"
#include "map_walk.h"
#include "fake_uart.h"
#include "unpack_env.h"

namespace {

class sanitising : public boot_env {
  protected:
    std::vector<uint8_t> original;
    uint8_t *raw() { return reinterpret_cast<uint8_t *>(block.get()); }

    // Every byte non-zero, and different from its neighbours.
    void fill_block() {
        for (size_t i = 0; i < sizeof(boot_block); i++)
            raw()[i] = uint8_t(i % 251 + 1);
        block->sentinel = 0xff;
        original.assign(raw(), raw() + sizeof(boot_block));
    }
};

// The fields the loader owns and the kernel reads survive; the rest is 0.
TEST_F(sanitising, keeps_only_the_listed_ranges) {
    fill_block();
    sanitise_boot_block(block.get());

    struct range {
        size_t offset, length;
    };
    const range kept[] = {
        {0x000, 0x40}, {0x040, 0x14}, {0x058, 8},    {0x060, 0x10},  {0x080, 0x40},
        {0x13c, 4},    {0x1c0, 0x20}, {0x1e0, 4},    {0x1e4, 4},     {0x1e8, 3},
        {0x1ec, 1},    {0x1f1, 0x7b}, {0x290, 0x40}, {0x2d0, 0xa00}, {0xd00, 0x1ec},
    };
    std::vector<bool> keep(sizeof(boot_block), false);
    for (const range &r : kept)
        for (size_t i = r.offset; i < r.offset + r.length; i++)
            keep[i] = true;
    for (size_t i = 0; i < sizeof(boot_block); i++)
        ASSERT_EQ(raw()[i], keep[i] ? original[i] : 0) << "offset 0x" << std::hex << i;

    EXPECT_EQ(block->sentinel, 0);
    EXPECT_EQ(block->acpi_root_pointer, 0u);
    EXPECT_EQ(block->cmdline_address_high, 0u);
    EXPECT_EQ(block->initrd_address_high, 0u);
    EXPECT_EQ(block->initrd_size_high, 0u);
    EXPECT_EQ(block->keyboard_status, 0);
    EXPECT_NE(block->header.cmdline_address_low, 0u) << "low halves stay";
    EXPECT_NE(block->header.initrd_address_low, 0u);
}

// The 64-bit entry's early call: by the sentinel alone, and what it leaves
// makes the later call in the extraction a no-op.
TEST_F(sanitising, early_call_goes_by_the_sentinel) {
    fill_block();
    block->sentinel = 0;
    original.assign(raw(), raw() + sizeof(boot_block));
    sanitise_boot_block_early(block.get());
    EXPECT_EQ(std::memcmp(raw(), original.data(), sizeof(boot_block)), 0) << "sentinel 0: untouched";

    fill_block();
    sanitise_boot_block_early(block.get());
    EXPECT_EQ(block->sentinel, 0);
    EXPECT_EQ(block->cmdline_address_high, 0u);
    std::vector<uint8_t> once(raw(), raw() + sizeof(boot_block));
    sanitise_boot_block_early(block.get());
    EXPECT_EQ(std::memcmp(raw(), once.data(), sizeof(boot_block)), 0);
}

TEST_F(sanitising, table_has_twenty_entries_inside_the_block) {
    uint32_t bytes = 0;
    for (const boot_block_range &r : boot_block_keep_table) {
        EXPECT_LE(r.offset + r.length, sizeof(boot_block));
        bytes += r.length;
    }
    EXPECT_EQ(sizeof boot_block_keep_table / sizeof boot_block_keep_table[0], 20u);
    EXPECT_EQ(bytes,
              0x40u + 0x14 + 8 + 0x10 * 5 + 0x20 + 4 + 4 + 3 + 0x40 + 1 + 0x7b + 0xa00 + 0x1ec + 4);
}

struct destination_case {
    uint64_t output, virt, needed, heap;
    const char *message; // empty: accepted
};

TEST(destination_checks, four_checks_in_order) {
    const destination_case cases[] = {
        {0x1000000, 0x1000000, 0x3c00000, 0x1000, ""},
        {0x1100000, 0x1000000, 0x3c00000, 0x1000,
         "Destination physical address inappropriately aligned"},
        {0x1000001, 0x1000001, 0x3c00000, 0x400000000000,
         "Destination physical address inappropriately aligned"},
        {0x1000000, 0x1001000, 0x3c00000, 0x1000,
         "Destination virtual address inappropriately aligned"},
        {0x1000000, 0x1001000, 0x3f000000, 0x400000000000,
         "Destination virtual address inappropriately aligned"},
        {0x1000000, 0x1000000, 0x3c00000, 0x3fffffffffff, ""},
        {0x1000000, 0x1000000, 0x3c00000, 0x400000000000, "Destination address too large"},
        {0x1000000, 0x3e000000, 0x4000000, 0x400000000000, "Destination address too large"},
        {0x1000000, 0x3c000000, 0x4000000, 0x1000, ""},
        {0x1000000, 0x3e000000, 0x4000000, 0x1000,
         "Destination virtual address is beyond the kernel mapping area"},
        {0x200000000, 0x3ec00000, 0x1400000, 0x1000, ""},
        {0x1000000, 0x40000000, 0, 0x1000, ""},
        {0x1000000, 0x40200000, 0, 0x1000,
         "Destination virtual address is beyond the kernel mapping area"},
        // a sum that wraps past zero is still beyond the mapping area
        {0x1000000, 0xffffffffffe00000, 0x400000, 0x1000,
         "Destination virtual address is beyond the kernel mapping area"},
    };
    for (const auto &c : cases) {
        boot_heap_start = c.heap;
        std::string got;
        try {
            check_kernel_destination(c.output, c.virt, c.needed);
        } catch (const boot_halted &h) {
            got = h.message;
        }
        EXPECT_EQ(got, c.message) << std::hex << c.output << " " << c.virt << " " << c.needed << " "
                                  << c.heap;
    }
    boot_heap_start = 0;
}

class extraction : public unpack_env {
  protected:
    void SetUp() override {
        unpack_env::SetUp();
        ASSERT_LE(reinterpret_cast<uintptr_t>(boot_heap), DESTINATION_ADDRESS_LIMIT)
            << "the heap stand-in must lie low, as in the image (link the tests -no-pie)";
        block->header.load_flags = LOAD_FLAG_LOADED_HIGH | LOAD_FLAG_RANDOMISED;
        // A boot map from the full pool, as on a 64-bit loader's entry.
        paging_mode = {0, 39, 1};
        physical_address_mask = 0x000fffffffffffff;
        std::memset(page_table_area, 0, PAGE_TABLE_AREA_PAGES * PAGE_4K);
        pgt_pool = {reinterpret_cast<uint64_t>(page_table_area), 32 * PAGE_4K, 0};
        identity_map_params = {pgt_pool_alloc, &pgt_pool, IDENT_LEAF_FLAGS, 0, 0, IDENT_TABLE_FLAGS};
        boot_top_table = pgt_pool_alloc(&pgt_pool);
    }
    std::string run(uint64_t out, uint64_t *entry = nullptr) {
        try {
            uint64_t e = place_and_unpack_kernel(block.get(), out);
            if (entry) *entry = e;
        } catch (const boot_halted &h) {
            return h.message;
        }
        return "";
    }
};

// A misaligned output stops at the first check, after all the set-up.
TEST_F(extraction, set_up_runs_before_the_checks) {
    fake_uart uart(0x2f8);
    set_command_line("earlyprintk=ttyS1,115200 nokaslr");
    block->screen.video_mode = 7;
    block->screen.text_columns = 0; // keep the screen quiet
    block->screen.text_rows = 25;
    block->acpi_root_pointer = 0xe0000;
    boot_block_ptr = nullptr;

    EXPECT_EQ(run(output() + 0x1000), "Destination physical address inappropriately aligned");
    EXPECT_EQ(boot_block_ptr, block.get());
    EXPECT_EQ(block->header.load_flags, LOAD_FLAG_LOADED_HIGH) << "randomised bit cleared";
    EXPECT_EQ(vga_text_base, 0xb0000u);
    EXPECT_EQ(crtc_index_port, 0x3b4);
    EXPECT_EQ(console_columns, 0u);
    EXPECT_EQ(console_rows, 25u);
    EXPECT_EQ(serial_base, 0x2f8);
    EXPECT_EQ(uart.divisor(), 1u);
    EXPECT_EQ(uart.sent, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
                         "\r\n\r\nDestination physical address inappropriately aligned\r\n\r\n"
                         " -- System halted");
    EXPECT_EQ(block->acpi_root_pointer, 0xe0000u) << "a loader's pointer is kept";
    EXPECT_EQ(boot_heap_start, reinterpret_cast<uintptr_t>(boot_heap));
    EXPECT_EQ(boot_heap_end, boot_heap_start + BOOT_HEAP_SIZE);
    EXPECT_EQ(test_image::idt_teardown_calls(), 0u);
}

TEST_F(extraction, colour_screen_and_sanitised_block) {
    block->sentinel = 0xff;
    block->acpi_root_pointer = 0xe0000;
    block->screen.video_mode = 3;
    block->screen.text_columns = 0;
    block->screen.text_rows = 25;
    block->display_id_block[0] = 0x42;
    block->header.initrd_address_low = 0x7f000000;
    block->initrd_address_high = 5;
    block->cmdline_address_high = 0x12; // with a zero low half: no command line left

    EXPECT_EQ(run(output() + 0x100000), "Destination physical address inappropriately aligned");
    EXPECT_EQ(vga_text_base, 0xb8000u);
    EXPECT_EQ(crtc_index_port, 0x3d4);
    EXPECT_EQ(block->sentinel, 0);
    EXPECT_EQ(block->display_id_block[0], 0);
    EXPECT_EQ(block->acpi_root_pointer, 0u) << "cleared by sanitising, nothing found since";
    EXPECT_EQ(block->cmdline_address_high, 0u);
    EXPECT_EQ(block->initrd_address_high, 0u);
    EXPECT_EQ(block->header.initrd_address_low, 0x7f000000u);
}

// A monochrome screen: the fatal message lands in the text buffer at
// 0xb0000 and the hardware cursor moves through 0x3b4/0x3b5.
TEST_F(extraction, monochrome_screen_shows_the_fatal_message) {
    block->screen.video_mode = 7;
    block->screen.text_columns = 80;
    block->screen.text_rows = 25;
    block->screen.cursor_x = 0;
    block->screen.cursor_y = 3;
    const uint8_t *mono = fake_cpu::low_memory() + 0xb0000;
    const uint8_t *colour = fake_cpu::low_memory() + 0xb8000;

    EXPECT_EQ(run(output() + 0x1000), "Destination physical address inappropriately aligned");
    auto text_at = [&](uint32_t y, size_t n) {
        std::string t;
        for (size_t x = 0; x < n; x++)
            t.push_back(char(mono[(y * 80 + x) * 2]));
        return t;
    };
    // No memory map, so placement warns first: two line feeds, its message on
    // row 5, two more; then the fatal message on row 9 and the suffix on 11.
    EXPECT_EQ(text_at(5, 51), "Physical KASLR disabled: no suitable memory region!");
    EXPECT_EQ(text_at(9, 52), "Destination physical address inappropriately aligned");
    EXPECT_EQ(text_at(11, 17), " -- System halted");
    EXPECT_EQ(mono[(9 * 80) * 2 + 1], 0) << "attribute bytes untouched";
    EXPECT_EQ(block->screen.cursor_x, 17);
    EXPECT_EQ(block->screen.cursor_y, 11);
    for (size_t i = 0; i < 80 * 25 * 2; i++)
        ASSERT_EQ(colour[i], 0) << "colour buffer written at " << i;

    uint32_t pos = 11 * 80 + 17;
    std::vector<fake_cpu::port_access> last_cursor(fake_cpu::port_log().end() - 4,
                                                   fake_cpu::port_log().end());
    std::vector<fake_cpu::port_access> want = {{true, 8, 0x3b4, 14},
                                               {true, 8, 0x3b5, pos >> 8},
                                               {true, 8, 0x3b4, 15},
                                               {true, 8, 0x3b5, pos & 0xff}};
    EXPECT_EQ(last_cursor, want);
}

TEST_F(extraction, unpacks_and_returns_the_entry) {
    install_kernel(sample_kernel());
    block->screen.text_columns = 80; // the normal path prints only the warning asked for
    block->screen.text_rows = 25;
    set_command_line("nokaslr");
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(block.get()),
                                reinterpret_cast<uint8_t *>(block.get()) + sizeof(boot_block));
    uint64_t entry = 0;
    EXPECT_EQ(run(output(), &entry), "");
    EXPECT_EQ(entry, output() + 0x40);
    EXPECT_EQ(area[0x40], 0xf4);
    EXPECT_EQ(u32_at(0x200010), 0x81000040u) << "not moved, not relocated";
    EXPECT_EQ(test_image::idt_teardown_calls(), 1u);
    // No fault is handled once the table is down: the kernel's whole extent,
    // zeroed data past the file included, is mapped before.
    for (uint64_t a = output(); a < output() + kernel_output_size(); a += PAGE_2M)
        EXPECT_TRUE(identity(boot_top_table, a)) << std::hex << a;
    EXPECT_TRUE(identity(boot_top_table, output() + kernel_output_size() - 1));
    EXPECT_EQ(boot_heap_live, 0);
    std::vector<uint8_t> after(reinterpret_cast<uint8_t *>(block.get()),
                               reinterpret_cast<uint8_t *>(block.get()) + sizeof(boot_block));
    before[0x211] &= uint8_t(~LOAD_FLAG_RANDOMISED);
    before[offsetof(display_info, cursor_y)] = 4; // after the warning's two blank lines
    EXPECT_EQ(after, before) << "sentinel 0: the block is left as the loader made it";
    const uint8_t *screen = fake_cpu::low_memory() + 0xb8000;
    std::vector<uint8_t> want(80 * 25 * 2, 0);
    const std::string warning = "KASLR disabled: 'nokaslr' on cmdline.";
    for (size_t x = 0; x < warning.size(); x++)
        want[(2 * 80 + x) * 2] = uint8_t(warning[x]);
    EXPECT_EQ(std::vector<uint8_t>(screen, screen + want.size()), want);
    // The cursor moves through the CRT controller; nothing else is touched.
    for (const auto &access : fake_cpu::port_log())
        ASSERT_TRUE(access.port == 0x3d4 || access.port == 0x3d5) << access.port;
}

TEST_F(extraction, decoder_errors_halt_with_their_message) {
    fake_uart uart;
    set_command_line("console=uart8250,io,0x3f8,115200 nokaslr");
    std::vector<uint8_t> data = sample_kernel().decompressed();
    std::vector<uint8_t> stream = xz_compress(data);
    stream[stream.size() / 2] ^= 0x01;
    install_payload(stream, uint32_t(data.size()));
    EXPECT_EQ(run(output()), "XZ-compressed data is corrupt");
    EXPECT_EQ(uart.sent, "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
                         "\r\n\r\nXZ-compressed data is corrupt\r\n\r\n -- System halted");
    EXPECT_EQ(test_image::idt_teardown_calls(), 0u);
}

TEST_F(extraction, bad_kernel_halts_with_its_message) {
    kernel_image k = sample_kernel();
    k.bad_magic = true;
    install_kernel(k);
    EXPECT_EQ(run(output()), "Kernel is not a valid ELF file");
}

} // namespace
