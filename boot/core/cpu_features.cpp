// Which processor features are present, read once from CPUID.
#include "cpu.h"
#include "cpu_features.h"
#include "x86_regs.h"

extern "C" {
cpu_features_record cpu_features;
uint8_t cpu_features_loaded;
}

namespace {

void set_bit(uint32_t bit) {
    // Bit 261 lands in word 8, bit 5, since 8 * 32 = 256.
    cpu_features.feature_words[bit / 32] |= 1u << (bit % 32);
}

} // namespace

extern "C" void read_cpu_features() {
    // Detection runs once; later calls return the recorded words.
    if (cpu_features_loaded) return;
    cpu_features_loaded = 1;

    cr0_value cr0(cpu_read_cr0());
    // With either bit set, the x87 instructions of the probe would fault instead of answering.
    if (cr0.emulation() || cr0.task_switched())
        cpu_write_cr0(cr0.set_emulation(0).set_task_switched(0).raw());
    uint16_t status, control;
    cpu_x87_probe(&status, &control);
    // After FNINIT a working unit has status 0 and control 0x037f, which masks to 0x003f.
    if (status == 0 && (control & 0x103f) == 0x003f) set_bit(FEATURE_FPU);

    if (!cpu_cpuid_present()) return;

    uint32_t max_basic = cpu_cpuid(0, 0).eax;
    // A highest leaf outside this range is taken as a meaningless answer.
    if (max_basic >= 1 && max_basic <= 0xffff) {
        cpuid_result r = cpu_cpuid(1, 0);
        // A plain assignment, so CPUID's word replaces the FPU bit set by the probe.
        cpu_features.feature_words[0] = r.edx;
        cpu_features.feature_words[4] = r.ecx;
    }
    if (max_basic >= 7) cpu_features.feature_words[16] = cpu_cpuid(7, 0).ecx;
    uint32_t max_ext = cpu_cpuid(0x80000000, 0).eax;
    if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
        cpuid_result r = cpu_cpuid(0x80000001, 0);
        cpu_features.feature_words[1] = r.edx;
        cpu_features.feature_words[6] = r.ecx;
    }
    if (max_ext >= 0x8000001f && (cpu_cpuid(0x8000001f, 0).ebx & (1u << 31)))
        set_bit(FEATURE_COHERENT_ENCRYPTION);
}

extern "C" bool cpu_feature_present(uint32_t bit) {
    read_cpu_features();
    // Bits from 17 * 32 = 544 up lie outside the record and read as absent.
    if (bit / 32 >= CPU_FEATURE_WORDS) return false;
    return cpu_features.feature_words[bit / 32] & (1u << (bit % 32));
}
