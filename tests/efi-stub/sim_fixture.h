// The fixture most stub tests start from: the stub's state reset and the
// stub pointed at a simulated firmware's system table.
#pragma once

#include <gtest/gtest.h>

#include "boot_block.h"
#include "efi_call.h"
#include "efi_sim.h"
#include "stub_env.h"

struct sim_fixture : ::testing::Test {
    efi_sim::firmware fw;
    void SetUp() override { reset_stub(); }
    // Also for tests that run several cases on one firmware.
    void reset_stub() {
        stub_env::reset();
        efi_system_table = fw.system_table();
    }
};

// A firmware and block of their own, for tables whose rows must not see
// each other's handles.
struct sim_row {
    efi_sim::firmware fw;
    boot_block block{};
    sim_row() {
        stub_env::reset();
        efi_system_table = fw.system_table();
    }
};

// The same with a boot_block, named by boot_block_ptr as the entries do.
struct sim_block_fixture : sim_fixture {
    boot_block block{};
    void SetUp() override {
        sim_fixture::SetUp();
        boot_block_ptr = &block;
    }
};
