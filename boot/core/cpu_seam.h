// The two processor probes of the feature detection that cpu.h does not
// offer: the x87 presence probe and the EFLAGS.ID test for CPUID. Hosted
// builds get them from the tests' fake processor.
#pragma once

#include <stdint.h>

#if defined(ZK_HOSTED)
extern "C" {
void cpu_seam_x87_probe(uint16_t *status, uint16_t *control);
bool cpu_seam_cpuid_present();
}
#else
// FNINIT, then the status and control words, both pre-set to all ones so that
// a missing unit leaves them so.
inline void cpu_seam_x87_probe(uint16_t *status, uint16_t *control) {
    uint16_t s = 0xffff, c = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(s), "+m"(c));
    *status = s;
    *control = c;
}

inline bool cpu_seam_cpuid_present() {
    uint64_t before, after;
    asm volatile("pushfq\n\t"
                 "pushfq\n\t"
                 "popq %0\n\t"
                 "movq %0, %1\n\t"
                 "xorq $0x200000, %1\n\t"
                 "pushq %1\n\t"
                 "popfq\n\t"
                 "pushfq\n\t"
                 "popq %1\n\t"
                 "popfq"
                 : "=&r"(before), "=&r"(after));
    return ((before ^ after) & 0x200000) != 0;
}
#endif
