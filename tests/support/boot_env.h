// A clean boot environment for each test: fake CPU reset, default port
// routines, console and heap state cleared, a zeroed boot_block in use.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "boot_block.h"
#include "boot_heap.h"
#include "console.h"
#include "fake_cpu.h"
#include "test_image.h"

class boot_env : public ::testing::Test {
  protected:
    std::unique_ptr<boot_block> block = std::make_unique<boot_block>();
    std::string command_line;

    // Before the members of derived fixtures, which may claim ports.
    boot_env() { fake_cpu::reset(); }

    void SetUp() override {
        test_image::reset();
        port_io_table_init();
        serial_base = 0;
        console_columns = console_rows = 0;
        vga_text_base = 0;
        crtc_index_port = 0;
        boot_heap_start = boot_heap_end = boot_heap_next = 0;
        boot_heap_live = 0;
        std::memset(block.get(), 0, sizeof(boot_block));
        boot_block_ptr = block.get();
    }

    void TearDown() override { boot_block_ptr = nullptr; }

    // Points the block at a copy of text (a 64-bit address split in two).
    void set_command_line(const std::string &text) {
        command_line = text;
        uint64_t address = reinterpret_cast<uint64_t>(command_line.c_str());
        block->header.cmdline_address_low = uint32_t(address);
        block->cmdline_address_high = uint32_t(address >> 32);
    }
};
