// Scriptable stand-in for the processor behind cpu.h in hosted builds.
//
// Ports: handlers answer reads and take writes for port ranges; every access
// is logged. Unclaimed reads float high (all ones), unclaimed writes vanish.
// CPUID leaves, MSRs, control registers and RDRAND answers are scripted;
// MSR writes, flag writes, descriptor-table loads, PAUSE and HLT are
// recorded. The flags register keeps its ID bit fixed on a processor without
// CPUID; the x87 unit answers its probe unless removed. The first
// MiB of physical memory (low_memory.h) is a zeroed array of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "cpu.h"

namespace fake_cpu {

struct port_access {
    bool write;
    int width; // 8, 16 or 32
    uint16_t port;
    uint32_t value;
    bool operator==(const port_access &) const = default;
};

using port_reader = std::function<uint32_t(uint16_t port, int width)>;
using port_writer = std::function<void(uint16_t port, uint32_t value, int width)>;

// Back to power-on: no handlers, empty logs, zero registers.
void reset();

void on_port_read(uint16_t first, uint16_t last, port_reader reader);
void on_port_write(uint16_t first, uint16_t last, port_writer writer);
const std::vector<port_access> &port_log();
void clear_port_log();

void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_result value);
// Leaves that ignore the subleaf.
void set_cpuid(uint32_t leaf, cpuid_result value);

void set_msr(uint32_t msr, uint64_t value);
uint64_t msr(uint32_t msr);
const std::vector<std::pair<uint32_t, uint64_t>> &msr_writes();

void set_tsc(uint64_t start, uint64_t step);
// Each RDRAND takes the next answer; nullopt or an empty queue means failure.
void queue_rdrand(std::optional<uint64_t> value);

void set_cr(int which, uint64_t value);
uint64_t cr(int which);

// Power-on flags are 0x2; every write is logged.
void set_flags(uint64_t value);
uint64_t flags();
const std::vector<uint64_t> &flag_writes();
// Without CPUID the ID flag (bit 21) cannot be changed.
void set_cpuid_present(bool present);

// What FNSTSW and FNSTCW store after FNINIT (status 0, control 0x037f at
// reset); without a unit the probe leaves its all-ones words.
void set_x87(uint16_t status, uint16_t control);
void remove_x87();

const std::vector<uint8_t> &last_idt_descriptor();
const std::vector<uint8_t> &last_gdt_descriptor();

unsigned pause_count();
unsigned hlt_count();
// Called on HLT (for example to throw out of a halt loop).
void on_hlt(std::function<void()> hook);

// CLI clears the interrupt flag (bit 9) and is counted; MFENCE is logged as
// an entry of the flush log with the address ~0, CLFLUSH with its address.
unsigned cli_count();
constexpr uint64_t MFENCE_MARK = ~uint64_t(0);
const std::vector<uint64_t> &flush_log();

// A call of a trampoline copy: its argument and the 8 KiB area (the page
// before the code page, and the code page) as they were at the call. The
// hook, when set, runs then (for example to flip CR4.LA57 as the real one).
struct trampoline_call {
    uint64_t code, top_table;
    std::vector<uint8_t> area;
};
const std::vector<trampoline_call> &trampoline_calls();
void on_trampoline(std::function<void(uint64_t code, uint64_t top_table)> hook);

// The fake machine's first MiB: physical address a is low_memory()[a].
uint8_t *low_memory();

} // namespace fake_cpu
