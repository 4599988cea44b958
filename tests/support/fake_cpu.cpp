/*
 * Keeps one scripted processor in a single static state object. Tests fill it through the
 * functions of namespace fake_cpu and read back its logs, while the extern "C" functions act as
 * the instructions that use and change it. Port accesses of every width meet in port_read and
 * port_write, which log them and look for a handler. reset() swaps in a fresh state, so it has to
 * come before handlers and answers are set up.
 */
#include "fake_cpu.h"

#include <cstring>
#include <map>

#include "low_memory.h"

namespace fake_cpu {
namespace {

// Both ends are inclusive, so a single port is claimed with first equal to last.
struct reader_range {
    uint16_t first, last;
    port_reader fn;
};
struct writer_range {
    uint16_t first, last;
    port_writer fn;
};

// The initialisers are the power-on values: reset() assigns a new state{}, so a field added here
// without one may start out indeterminate.
struct state {
    std::vector<reader_range> readers;
    std::vector<writer_range> writers;
    std::vector<port_access> log;
    std::map<std::pair<uint32_t, uint32_t>, cpuid_result> leaves;
    std::map<uint32_t, cpuid_result> flat_leaves;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<std::pair<uint32_t, uint64_t>> msr_log;
    uint64_t tsc = 0, tsc_step = 1;
    std::deque<std::optional<uint64_t>> rdrand;
    // The index is the register number, 0 to 8, and callers must stay within it.
    uint64_t crs[9] = {};
    uint64_t flags = 0x2;
    std::vector<uint64_t> flag_log;
    bool cpuid_present = true;
    bool x87 = true;
    uint16_t x87_status = 0, x87_control = 0x037f;
    std::vector<uint8_t> idt, gdt;
    unsigned pauses = 0, halts = 0, clis = 0;
    std::vector<uint64_t> flushes;
    std::vector<trampoline_call> trampolines;
    std::function<void(uint64_t, uint64_t)> trampoline_hook;
    std::function<void()> hlt_hook;
    std::vector<uint8_t> low = std::vector<uint8_t>(LOW_MEMORY_SIZE);
};

// Built on first use, so a static initialiser in another file can already register handlers.
state &s() {
    static state st;
    return st;
}

uint32_t port_read(uint16_t port, int width) {
    // What an unclaimed port returns: width 8 gives 0xff, width 16 gives 0xffff. Width 32 is set
    // apart because shifting a 32-bit value by 32 is undefined.
    uint32_t value = width == 32 ? 0xffffffffu : (1u << width) - 1;
    // The latest handler for a port wins, so tests can override defaults.
    for (auto it = s().readers.rbegin(); it != s().readers.rend(); ++it) {
        if (port >= it->first && port <= it->last) {
            value = it->fn(port, width);
            break;
        }
    }
    // Logged after the handler ran, so the entry holds its answer, and accesses made inside the
    // handler come first. The value is the handler's full 32 bits; narrowing happens later, in
    // fake_cpu_in8 and fake_cpu_in16.
    s().log.push_back({false, width, port, value});
    return value;
}

void port_write(uint16_t port, uint32_t value, int width) {
    // Logged before the handler runs, so unclaimed writes and those whose handler throws are
    // recorded too.
    s().log.push_back({true, width, port, value});
    for (auto it = s().writers.rbegin(); it != s().writers.rend(); ++it) {
        if (port >= it->first && port <= it->last) {
            it->fn(port, value, width);
            return;
        }
    }
}

} // namespace

// Replaces the low memory buffer as well, so a pointer taken from low_memory() before a reset must
// not be used after it.
void reset() {
    s() = state{};
}

void on_port_read(uint16_t first, uint16_t last, port_reader reader) {
    s().readers.push_back({first, last, std::move(reader)});
}
void on_port_write(uint16_t first, uint16_t last, port_writer writer) {
    s().writers.push_back({first, last, std::move(writer)});
}
const std::vector<port_access> &port_log() {
    return s().log;
}
void clear_port_log() {
    s().log.clear();
}

// An answer for one exact subleaf; it takes precedence over one set for the whole leaf, whichever
// was set first.
void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_result value) {
    s().leaves[{leaf, subleaf}] = value;
}
void set_cpuid(uint32_t leaf, cpuid_result value) {
    s().flat_leaves[leaf] = value;
}

// Scripts a value without adding to msr_writes(), which records only what fake_cpu_wrmsr was
// given.
void set_msr(uint32_t msr, uint64_t value) {
    s().msrs[msr] = value;
}
uint64_t msr(uint32_t msr) {
    // Looks up with find, so asking for an unset MSR gives 0 and adds no entry.
    auto it = s().msrs.find(msr);
    return it == s().msrs.end() ? 0 : it->second;
}
const std::vector<std::pair<uint32_t, uint64_t>> &msr_writes() {
    return s().msr_log;
}

// The first read returns start itself: with start 100 and step 10, reads give 100, 110, 120.
void set_tsc(uint64_t start, uint64_t step) {
    s().tsc = start;
    s().tsc_step = step;
}
void queue_rdrand(std::optional<uint64_t> value) {
    s().rdrand.push_back(value);
}

void set_cr(int which, uint64_t value) {
    s().crs[which] = value;
}
uint64_t cr(int which) {
    return s().crs[which];
}

// Sets the flags directly: nothing is logged and the ID bit changes even when CPUID is absent.
void set_flags(uint64_t value) {
    s().flags = value;
}
uint64_t flags() {
    return s().flags;
}
const std::vector<uint64_t> &flag_writes() {
    return s().flag_log;
}
void set_cpuid_present(bool present) {
    s().cpuid_present = present;
}

// Also brings the unit back after remove_x87().
void set_x87(uint16_t status, uint16_t control) {
    s().x87 = true;
    s().x87_status = status;
    s().x87_control = control;
}
void remove_x87() {
    s().x87 = false;
}

const std::vector<uint8_t> &last_idt_descriptor() {
    return s().idt;
}
const std::vector<uint8_t> &last_gdt_descriptor() {
    return s().gdt;
}

unsigned pause_count() {
    return s().pauses;
}
unsigned hlt_count() {
    return s().halts;
}
void on_hlt(std::function<void()> hook) {
    s().hlt_hook = std::move(hook);
}

unsigned cli_count() {
    return s().clis;
}
const std::vector<uint64_t> &flush_log() {
    return s().flushes;
}

const std::vector<trampoline_call> &trampoline_calls() {
    return s().trampolines;
}
void on_trampoline(std::function<void(uint64_t, uint64_t)> hook) {
    s().trampoline_hook = std::move(hook);
}

uint8_t *low_memory() {
    return s().low.data();
}

} // namespace fake_cpu

using namespace fake_cpu;

extern "C" {
uint8_t fake_cpu_in8(uint16_t port) {
    return uint8_t(port_read(port, 8));
}
uint16_t fake_cpu_in16(uint16_t port) {
    return uint16_t(port_read(port, 16));
}
uint32_t fake_cpu_in32(uint16_t port) {
    return port_read(port, 32);
}
void fake_cpu_out8(uint8_t value, uint16_t port) {
    port_write(port, value, 8);
}
void fake_cpu_out16(uint16_t value, uint16_t port) {
    port_write(port, value, 16);
}
void fake_cpu_out32(uint32_t value, uint16_t port) {
    port_write(port, value, 32);
}

cpuid_result fake_cpu_cpuid(uint32_t leaf, uint32_t subleaf) {
    // With answers set for leaf 7 subleaf 0 and for leaf 7 as a whole, subleaf 0 gets the first
    // and subleaf 1 the second. A leaf with neither reads as zeros.
    auto it = s().leaves.find({leaf, subleaf});
    if (it != s().leaves.end()) return it->second;
    auto flat = s().flat_leaves.find(leaf);
    return flat == s().flat_leaves.end() ? cpuid_result{} : flat->second;
}

uint64_t fake_cpu_rdmsr(uint32_t msr) {
    return fake_cpu::msr(msr);
}
void fake_cpu_wrmsr(uint32_t msr, uint64_t value) {
    s().msr_log.push_back({msr, value});
    s().msrs[msr] = value;
}

uint64_t fake_cpu_rdtsc(void) {
    uint64_t v = s().tsc;
    s().tsc += s().tsc_step;
    return v;
}

// A queued nullopt is used up by its failure, so the queue {nullopt, 5} fails once and then
// delivers 5. On failure *value is left untouched.
bool fake_cpu_rdrand(uint64_t *value) {
    if (s().rdrand.empty()) return false;
    auto next = s().rdrand.front();
    s().rdrand.pop_front();
    if (!next) return false;
    *value = *next;
    return true;
}

uint64_t fake_cpu_read_cr(int which) {
    return s().crs[which];
}
void fake_cpu_write_cr(int which, uint64_t value) {
    s().crs[which] = value;
}

uint64_t fake_cpu_read_flags(void) {
    return s().flags;
}
void fake_cpu_write_flags(uint64_t value) {
    // The log keeps the value as asked for, before the ID bit is held. Without CPUID and with
    // flags 0x2, writing 0x200002 logs 0x200002 but leaves 0x2, so a probe that toggles the bit
    // sees no change.
    s().flag_log.push_back(value);
    if (!s().cpuid_present) value = (value & ~FLAGS_ID) | (s().flags & FLAGS_ID);
    s().flags = value;
}

void fake_cpu_x87_probe(uint16_t *status, uint16_t *control) {
    *status = s().x87 ? s().x87_status : 0xffff;
    *control = s().x87 ? s().x87_control : 0xffff;
}

// Descriptors are a u16 limit followed by a u64 base.
void fake_cpu_lidt(const void *descriptor) {
    auto p = static_cast<const uint8_t *>(descriptor);
    // Ten bytes, 2 of limit and 8 of base, are copied, so the record outlives a descriptor on the
    // caller's stack.
    s().idt.assign(p, p + 10);
}
void fake_cpu_cli(void) {
    s().clis++;
    s().flags &= ~uint64_t(0x200);
}
// Shares the log with CLFLUSH, so a test can check the order of fences and flushes.
void fake_cpu_mfence(void) {
    s().flushes.push_back(MFENCE_MARK);
}
void fake_cpu_clflush(uint64_t address) {
    s().flushes.push_back(address);
}

void fake_cpu_call_trampoline(uint64_t code, uint64_t top_table) {
    trampoline_call call{code, top_table, std::vector<uint8_t>(0x2000)};
    // For code at 0x9000, area[0] is the byte at 0x8000 and area[0x1000] the first code byte. The
    // page before code and the page at code must both lie in low memory. The leading :: selects
    // the accessor that takes an address, not fake_cpu::low_memory().
    for (uint64_t i = 0; i < 0x2000; i++) call.area[i] = *::low_memory(code - 0x1000 + i);
    // Stored before the hook runs, so the call stays on record if the hook throws or changes
    // memory.
    s().trampolines.push_back(std::move(call));
    if (s().trampoline_hook) s().trampoline_hook(code, top_table);
}

void fake_cpu_lgdt(const void *descriptor) {
    auto p = static_cast<const uint8_t *>(descriptor);
    s().gdt.assign(p, p + 10);
}

// The address is a plain offset into the buffer and must be below LOW_MEMORY_SIZE.
uint8_t *fake_low_memory(uint64_t address) {
    return s().low.data() + address;
}

void fake_cpu_pause(void) {
    s().pauses++;
}
void fake_cpu_hlt(void) {
    // Counted before the hook, which may throw. Without a hook the call simply returns, so a halt
    // loop keeps going round.
    s().halts++;
    if (s().hlt_hook) s().hlt_hook();
}
}
