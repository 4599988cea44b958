#include <gtest/gtest.h>

#include <vector>

#include "efi_call.h"
#include "efi_sim.h"
#include "sim_fixture.h"

namespace {

using Handles = sim_fixture;

std::vector<uint64_t> handles(uint64_t buffer, uint64_t count) {
    std::vector<uint64_t> v;
    for (uint64_t i = 0; i < count; i++)
        v.push_back(efi_handle_at(buffer, i));
    return v;
}

// The count follows what the filling call wrote, capped at the buffer: a
// probe's larger size must not turn the buffer's stale pool bytes into
// handles.
TEST_F(Handles, CountFromTheFillingCall) {
    for (uint64_t h : {0x100, 0x200, 0x300})
        fw.add_handle(h, EFI_RNG_PROTOCOL_GUID, h + 1);
    struct row {
        const char *what;
        unsigned drops;
        uint64_t probe_size;
        efi_status result;
        std::vector<uint64_t> want;
    } rows[] = {
        {"as probed", 0, 24, EFI_SUCCESS, {0x100, 0x200, 0x300}},
        {"one handle gone since the probe", 1, 24, EFI_SUCCESS, {0x100, 0x200}},
        {"all but one gone", 2, 24, EFI_SUCCESS, {0x100}},
        {"buffer too small", 0, 16, EFI_BUFFER_TOO_SMALL, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        fw.locate_handle_fill_drops = r.drops;
        size_t pools = fw.pools_outstanding();
        uint64_t buffer = 0, count = 99;
        bool allocation_failed = true;
        EXPECT_EQ(efi_fill_handle_buffer(&EFI_RNG_PROTOCOL_GUID, r.probe_size, &buffer, &count,
                                         &allocation_failed),
                  r.result);
        EXPECT_FALSE(allocation_failed);
        EXPECT_EQ(handles(buffer, count), r.want);
        if (r.result == EFI_SUCCESS) {
            efi_bs_free_pool(buffer);
        }
        EXPECT_EQ(fw.pools_outstanding(), pools);
    }
}

} // namespace
