// A fresh simulated PC for each test.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "sim_bios.h"

class setup_env : public ::testing::Test {
  protected:
    void SetUp() override { sim::reset(); }
    sim::machine &m = sim::the();
    boot_block &block() { return setup_block(); }
    // The command line at a linear address, as a loader puts it.
    void command_line(const std::string &text, uint32_t at = 0x20000) {
        sim::put_text(at, text);
        sim::header().cmdline_address_low = at;
        block().header.cmdline_address_low = at;
    }
};
