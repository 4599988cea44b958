// Whether this processor can run the image in 64-bit mode.
#include "cpu.h"
#include "long_mode.h"

namespace {

constexpr uint32_t MSR_MISC_ENABLE = 0x1a0;
// Set by some firmware, this hides the no-execute feature from CPUID.
constexpr uint64_t MISC_ENABLE_XD_DISABLE = uint64_t(1) << 34;

enum : uint32_t {
    LEAF1_EDX_FPU = 1u << 0,
    LEAF1_EDX_MSR = 1u << 5,
    LEAF1_EDX_PAE = 1u << 6,
    LEAF1_EDX_CX8 = 1u << 8,
    LEAF1_EDX_CMOV = 1u << 15,
    LEAF1_EDX_FXSR = 1u << 24,
    LEAF1_EDX_SSE = 1u << 25,
    LEAF1_EDX_SSE2 = 1u << 26,
    EXT1_EDX_LONG_MODE = 1u << 29,
};
constexpr uint32_t LONG_MODE_LEAF1_EDX = LEAF1_EDX_FPU | LEAF1_EDX_MSR | LEAF1_EDX_PAE |
                                         LEAF1_EDX_CX8 | LEAF1_EDX_CMOV | LEAF1_EDX_FXSR |
                                         LEAF1_EDX_SSE | LEAF1_EDX_SSE2;
static_assert(LONG_MODE_LEAF1_EDX == 0x07008161);

bool genuine_intel(const cpuid_result &leaf0) {
    return leaf0.ebx == 0x756e6547 && leaf0.edx == 0x49656e69 && leaf0.ecx == 0x6c65746e;
}

// Family 6 from model 0x0d on, and every later family, may carry the switch.
// Family and model are compared with their extended fields folded in.
bool may_hide_no_execute(uint32_t signature) {
    uint32_t family = (signature & 0x0ff00f00) >> 8;
    uint32_t model = (signature & 0x000f00f0) >> 4;
    return family > 6 || (family == 6 && model >= 0x0d);
}

bool suitable() {
    cpuid_result leaf0 = cpu_cpuid(0);
    if (leaf0.eax < 1) return false;

    if (genuine_intel(leaf0) && may_hide_no_execute(cpu_cpuid(1).eax)) {
        uint64_t misc = cpu_rdmsr(MSR_MISC_ENABLE);
        if (misc & MISC_ENABLE_XD_DISABLE)
            cpu_wrmsr(MSR_MISC_ENABLE, misc & ~MISC_ENABLE_XD_DISABLE);
    }

    if ((cpu_cpuid(1).edx & LONG_MODE_LEAF1_EDX) != LONG_MODE_LEAF1_EDX) return false;
    if (cpu_cpuid(0x80000000).eax < 0x80000001) return false;
    return (cpu_cpuid(0x80000001).edx & EXT1_EDX_LONG_MODE) != 0;
}

} // namespace

extern "C" uint32_t check_long_mode_cpu(void) {
    uint64_t flags = cpu_read_flags();
    cpu_write_flags(0);
    uint32_t result = suitable() ? 0 : 1;
    cpu_write_flags(flags);
    return result;
}
