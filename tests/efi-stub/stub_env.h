// The rest of the image as the stub's host tests see it: scripted unpacking
// and SEV answers, the image's build constants, and a reset of the stub's
// state between tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot_block.h"

namespace stub_env {

struct unpack_call {
    uint64_t output, virt;
};

struct state {
    // unpack_kernel_payload: the result, and a message it reports first.
    uint64_t unpack_result = 0x123000;
    std::string unpack_error;
    std::vector<unpack_call> unpack_calls;
    uint64_t sev_status = 0;
    uint64_t snp_unsupported = 0;
    std::vector<boot_block *> sev_setup_calls;
    // Whether the simulated firmware's boot services were gone at each call.
    std::vector<bool> sev_setup_after_exit;
    unsigned clear_calls = 0;
};

state &env();
// Clears the stub's globals as the image's entries do, and the fakes.
void reset();
void reset_stub_globals();
void set_layout(uint64_t kernel_memory_size, uint64_t kernel_text_size,
                uint32_t decompressed_length);

} // namespace stub_env
