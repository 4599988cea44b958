// Apple device properties: which firmware is asked, and what a scripted
// get_all makes of the record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_apple_properties.h"
#include "efi_entry.h"
#include "sim_fixture.h"

namespace {

using answer = efi_sim::apple_script::answer;

std::vector<uint8_t> blob(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(0x40 + i);
    return v;
}

// Each row is a script of get_all answers (the first the size probe) and the
// record it must leave: its size, or none.
TEST(AppleProperties, GetAllScripts) {
    struct row {
        const char *name;
        std::vector<answer> answers;
        int64_t record_size; // -1: no record
        size_t get_all_calls;
        const char *message = "";
        bool allocation_fails = false;
    } rows[] = {
        {"probe then fill", {{EFI_BUFFER_TOO_SMALL, 24, {}}, {EFI_SUCCESS, 24, blob(24)}}, 24, 2},
        {"probe says 0", {{EFI_BUFFER_TOO_SMALL, 0, {}}}, -1, 1},
        {"grows once",
         {{EFI_BUFFER_TOO_SMALL, 16, {}},
          {EFI_BUFFER_TOO_SMALL, 40, {}},
          {EFI_SUCCESS, 40, blob(40)}},
         40,
         3},
        {"fill fails", {{EFI_BUFFER_TOO_SMALL, 24, {}}, {EFI_DEVICE_ERROR, 24, {}}}, -1, 2},
        {"success larger than the buffer",
         {{EFI_BUFFER_TOO_SMALL, 16, {}}, {EFI_SUCCESS, 64, blob(64)}},
         -1,
         2},
        {"too small without growing",
         {{EFI_BUFFER_TOO_SMALL, 16, {}},
          {EFI_BUFFER_TOO_SMALL, 16, {}},
          {EFI_SUCCESS, 16, blob(16)}},
         -1,
         2},
        {"keeps growing",
         {{EFI_BUFFER_TOO_SMALL, 16, {}},
          {EFI_BUFFER_TOO_SMALL, 32, {}},
          {EFI_BUFFER_TOO_SMALL, 48, {}},
          {EFI_BUFFER_TOO_SMALL, 64, {}},
          {EFI_BUFFER_TOO_SMALL, 80, {}},
          {EFI_SUCCESS, 80, blob(80)}},
         -1,
         5},
        {"size near 2^32",
         {{EFI_BUFFER_TOO_SMALL, 0xfffffff8u, {}}},
         -1,
         1,
         "EFI stub: ERROR: Failed to allocate memory for 'properties'\n",
         true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        boot_block &block = row.block;
        efi_sim::apple_script &a = fw.install_apple_properties();
        a.answers.assign(r.answers.begin(), r.answers.end());
        if (r.allocation_fails) fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
        efi_capture_apple_properties(&block);
        EXPECT_EQ(a.calls.size(), r.get_all_calls);
        EXPECT_FALSE(a.calls.empty() || a.calls[0].buffer) << "the probe passes no buffer";
        EXPECT_EQ(fw.console_lines(), r.message);
        if (r.record_size < 0) {
            EXPECT_EQ(block.header.boot_data_head, 0u);
            EXPECT_EQ(fw.pools_outstanding(), 0u);
            continue;
        }
        ASSERT_NE(block.header.boot_data_head, 0u);
        auto *e = reinterpret_cast<const boot_data_entry *>(uintptr_t(block.header.boot_data_head));
        EXPECT_EQ(e->type, BOOT_DATA_APPLE_PROPERTIES);
        EXPECT_EQ(e->length, uint32_t(r.record_size));
        EXPECT_EQ(e->next, 0u);
        EXPECT_EQ(std::vector<uint8_t>(e->data, e->data + r.record_size), blob(r.record_size));
        EXPECT_EQ(fw.pools_outstanding(), 1u);
        EXPECT_GE(fw.pool_size(block.header.boot_data_head), uint64_t(r.record_size) + 16);
    }
}

// The allocation is asked for in 64 bits: a size near 2^32 is not wrapped
// to a few bytes (the simulated firmware refuses that much).
TEST(AppleProperties, AllocationSizeDoesNotWrap) {
    sim_row row;
    efi_sim::apple_script &a = row.fw.install_apple_properties();
    a.answers = {{EFI_BUFFER_TOO_SMALL, 0xfffffff8u, {}}, {EFI_SUCCESS, 8, blob(8)}};
    efi_capture_apple_properties(&row.block);
    EXPECT_EQ(row.fw.pool_requests, (std::vector<uint64_t>{0xfffffff8ull + 16}));
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(row.fw.console_lines(),
              "EFI stub: ERROR: Failed to allocate memory for 'properties'\n");
    EXPECT_EQ(row.block.header.boot_data_head, 0u);
    EXPECT_EQ(row.fw.pools_outstanding(), 0u);
}

TEST(AppleProperties, VersionAndProtocol) {
    {
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        boot_block &block = row.block;
        efi_sim::apple_script &a = fw.install_apple_properties();
        a.protocol.version = 0x20000;
        efi_capture_apple_properties(&block);
        EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Unsupported properties proto version\n");
        EXPECT_TRUE(a.calls.empty());
    }
    {
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        boot_block &block = row.block;
        efi_capture_apple_properties(&block); // no protocol
        EXPECT_EQ(fw.console_text(), "");
        EXPECT_EQ(block.header.boot_data_head, 0u);
    }
}

// The record goes after what the chain already holds.
TEST(AppleProperties, AppendsAtTheEnd) {
    sim_row row;
    efi_sim::firmware &fw = row.fw;
    boot_block &block = row.block;
    boot_data_entry first{};
    first.type = 3;
    block.header.boot_data_head = uint64_t(uintptr_t(&first));
    efi_sim::apple_script &a = fw.install_apple_properties();
    a.answers = {{EFI_BUFFER_TOO_SMALL, 8, {}}, {EFI_SUCCESS, 8, blob(8)}};
    efi_capture_apple_properties(&block);
    ASSERT_NE(first.next, 0u);
    EXPECT_EQ(reinterpret_cast<const boot_data_entry *>(uintptr_t(first.next))->type,
              BOOT_DATA_APPLE_PROPERTIES);
}

} // namespace
