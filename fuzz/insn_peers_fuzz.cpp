// Arbitrary bytes into the decoder and into Capstone and Zydis: no
// difference outside the classes the decoder's rules force.
//
// Input: a control byte (bit 0: 32-bit code), then the instruction bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "insn_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static insn_peers peers64(64), peers32(32);
    if (size < 2) return 0;
    insn_peers &peers = (data[0] & 1) ? peers32 : peers64;
    peers.compare(data + 1, size - 1);
    if (!peers.failures.empty()) {
        std::fprintf(stderr, "%s\n", peers.failures.front().c_str());
        std::abort();
    }
    return 0;
}
