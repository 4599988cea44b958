// Processor features by bit number (bit N = bit N mod 32 of word N / 32), and
// the boot random source built on them.
#pragma once

#include <stdint.h>

constexpr uint32_t FEATURE_FPU = 0;
constexpr uint32_t FEATURE_TSC = 4;
constexpr uint32_t FEATURE_RDRAND = 158;
constexpr uint32_t FEATURE_COHERENT_ENCRYPTION = 261;
constexpr uint32_t CPU_FEATURE_WORDS = 17;

struct cpu_features_record {
    uint32_t feature_words[CPU_FEATURE_WORDS];
};

extern "C" {
extern cpu_features_record cpu_features;
extern uint8_t cpu_features_loaded;
void read_cpu_features();
bool cpu_feature_present(uint32_t bit);
uint64_t boot_random_long(const char *purpose);
}
