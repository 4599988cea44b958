// Processor primitives of the boot image: port I/O, CPUID, MSRs, time stamp,
// RDRAND, control registers, flags, the x87 probe, descriptor-table loads,
// PAUSE, HLT, CLI, MFENCE and CLFLUSH.
//
// Inside the image these are the real instructions. Hosted builds route every
// primitive to the scriptable fake CPU in tests/support (zk_fake_cpu), so the
// logic above them runs unchanged in unit tests.
#pragma once

#include <stdint.h>

// Wraps single x86 instructions in inline functions, so that the logic calling them contains no
// assembly. Two sets with the same names and signatures exist, and ZK_HOSTED picks one when
// compiling: the first forwards to fake_cpu functions, the second runs the instruction. A
// primitive added to one set therefore has to be added to the other. Code after the #endif, such
// as cpu_cpuid_present, uses only these wrappers and works with both sets.
struct cpuid_result {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

#if defined(ZK_HOSTED)

extern "C" {
uint8_t fake_cpu_in8(uint16_t port);
uint16_t fake_cpu_in16(uint16_t port);
uint32_t fake_cpu_in32(uint16_t port);
void fake_cpu_out8(uint8_t value, uint16_t port);
void fake_cpu_out16(uint16_t value, uint16_t port);
void fake_cpu_out32(uint32_t value, uint16_t port);
cpuid_result fake_cpu_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t fake_cpu_rdmsr(uint32_t msr);
void fake_cpu_wrmsr(uint32_t msr, uint64_t value);
uint64_t fake_cpu_rdtsc(void);
bool fake_cpu_rdrand(uint64_t *value);
// which is the control register number: the wrappers read 0, 2, 3 and 4 and write 0, 3 and 4.
uint64_t fake_cpu_read_cr(int which);
void fake_cpu_write_cr(int which, uint64_t value);
uint64_t fake_cpu_read_flags(void);
void fake_cpu_write_flags(uint64_t value);
void fake_cpu_x87_probe(uint16_t *status, uint16_t *control);
void fake_cpu_lidt(const void *descriptor);
void fake_cpu_lgdt(const void *descriptor);
void fake_cpu_pause(void);
void fake_cpu_hlt(void);
void fake_cpu_cli(void);
void fake_cpu_mfence(void);
void fake_cpu_clflush(uint64_t address);
void fake_cpu_call_trampoline(uint64_t code, uint64_t top_table);
}

inline uint8_t cpu_in8(uint16_t port) {
    return fake_cpu_in8(port);
}
inline uint16_t cpu_in16(uint16_t port) {
    return fake_cpu_in16(port);
}
inline uint32_t cpu_in32(uint16_t port) {
    return fake_cpu_in32(port);
}
inline void cpu_out8(uint8_t value, uint16_t port) {
    fake_cpu_out8(value, port);
}
inline void cpu_out16(uint16_t value, uint16_t port) {
    fake_cpu_out16(value, port);
}
inline void cpu_out32(uint32_t value, uint16_t port) {
    fake_cpu_out32(value, port);
}
inline cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    return fake_cpu_cpuid(leaf, subleaf);
}
inline uint64_t cpu_rdmsr(uint32_t msr) {
    return fake_cpu_rdmsr(msr);
}
inline void cpu_wrmsr(uint32_t msr, uint64_t value) {
    fake_cpu_wrmsr(msr, value);
}
inline uint64_t cpu_rdtsc() {
    return fake_cpu_rdtsc();
}
inline bool cpu_rdrand(uint64_t *value) {
    return fake_cpu_rdrand(value);
}
inline uint64_t cpu_read_cr0() {
    return fake_cpu_read_cr(0);
}
inline uint64_t cpu_read_cr2() {
    return fake_cpu_read_cr(2);
}
inline uint64_t cpu_read_cr3() {
    return fake_cpu_read_cr(3);
}
inline uint64_t cpu_read_cr4() {
    return fake_cpu_read_cr(4);
}
inline void cpu_write_cr0(uint64_t value) {
    fake_cpu_write_cr(0, value);
}
inline void cpu_write_cr3(uint64_t value) {
    fake_cpu_write_cr(3, value);
}
inline void cpu_write_cr4(uint64_t value) {
    fake_cpu_write_cr(4, value);
}
inline uint64_t cpu_read_flags() {
    return fake_cpu_read_flags();
}
inline void cpu_write_flags(uint64_t value) {
    fake_cpu_write_flags(value);
}
inline void cpu_x87_probe(uint16_t *status, uint16_t *control) {
    fake_cpu_x87_probe(status, control);
}
inline void cpu_lidt(const void *descriptor) {
    fake_cpu_lidt(descriptor);
}
inline void cpu_lgdt(const void *descriptor) {
    fake_cpu_lgdt(descriptor);
}
inline void cpu_pause() {
    fake_cpu_pause();
}
inline void cpu_hlt() {
    fake_cpu_hlt();
}
inline void cpu_cli() {
    fake_cpu_cli();
}
inline void cpu_mfence() {
    fake_cpu_mfence();
}
inline void cpu_clflush(uint64_t address) {
    fake_cpu_clflush(address);
}
inline void cpu_call_trampoline(uint64_t code, uint64_t top_table) {
    fake_cpu_call_trampoline(code, top_table);
}

#else

inline uint8_t cpu_in8(uint16_t port) {
    uint8_t v;
    // The "Nd" constraint lets a constant port up to 255 become an immediate, such as 0x80; other
    // ports, such as 0x3f8, go through DX.
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint16_t cpu_in16(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline uint32_t cpu_in32(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
// Value first, port second, as in the AT&T operand order. Both are integers, so swapped arguments
// still compile.
inline void cpu_out8(uint8_t value, uint16_t port) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
inline void cpu_out16(uint16_t value, uint16_t port) {
    asm volatile("outw %0, %1" : : "a"(value), "Nd"(port));
}
inline void cpu_out32(uint32_t value, uint16_t port) {
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}
inline cpuid_result cpu_cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    cpuid_result r;
    // ECX is loaded for every leaf, so one that takes a subleaf does not pick up whatever the
    // register held before.
    asm volatile("cpuid"
                 : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                 : "a"(leaf), "c"(subleaf));
    return r;
}
inline uint64_t cpu_rdmsr(uint32_t msr) {
    uint32_t lo, hi;
    // The result comes in EDX:EAX in 64-bit code too, hence the two halves. An MSR the processor
    // lacks raises a general protection fault, so callers have to know that it exists.
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}
inline void cpu_wrmsr(uint32_t msr, uint64_t value) {
    // An MSR write can change how memory is accessed; the memory clobber stops the compiler from
    // moving loads and stores across it.
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}
inline uint64_t cpu_rdtsc() {
    uint32_t lo, hi;
    // RDTSC does not wait for earlier instructions to finish, so very short intervals are
    // imprecise.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}
// False when the generator had no value ready (carry clear).
inline bool cpu_rdrand(uint64_t *value) {
    // Needs a processor with RDRAND; without it the instruction raises an invalid-opcode fault.
    bool ok;
#if defined(ZK_IMAGE32)
    uint32_t lo, hi;
    // SETC shares the asm statement with RDRAND because the compiler could otherwise place code
    // between them that changes the carry flag. 32-bit code draws twice, low half first.
    asm volatile("rdrand %0; setc %1" : "=r"(lo), "=qm"(ok));
    // Here *value stays untouched, but a failed second draw still writes it, so only the return
    // value tells whether the number may be used.
    if (!ok) return false;
    asm volatile("rdrand %0; setc %1" : "=r"(hi), "=qm"(ok));
    *value = (uint64_t(hi) << 32) | lo;
#else
    asm volatile("rdrand %0; setc %1" : "=r"(*value), "=qm"(ok));
#endif
    return ok;
}
inline uint64_t cpu_read_cr0() {
    // unsigned long has the register's width in both builds: 32 bits in the 32-bit image, where
    // the result is zero-extended, and 64 bits otherwise.
    unsigned long v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
// CR2 holds the address of the latest page fault; another fault overwrites it, so a handler has to
// read it early.
inline uint64_t cpu_read_cr2() {
    unsigned long v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
inline uint64_t cpu_read_cr3() {
    unsigned long v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
inline uint64_t cpu_read_cr4() {
    unsigned long v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
inline void cpu_write_cr0(uint64_t value) {
    asm volatile("mov %0, %%cr0" : : "r"((unsigned long)value) : "memory");
}
inline void cpu_write_cr3(uint64_t value) {
    // The memory clobber makes the compiler complete pending page-table stores before the new root
    // is loaded.
    asm volatile("mov %0, %%cr3" : : "r"((unsigned long)value) : "memory");
}
inline void cpu_write_cr4(uint64_t value) {
    asm volatile("mov %0, %%cr4" : : "r"((unsigned long)value) : "memory");
}
inline uint64_t cpu_read_flags() {
    unsigned long v;
    asm volatile("pushf\n\tpop %0" : "=r"(v));
    return v;
}
inline void cpu_write_flags(uint64_t value) {
    // Restores the interrupt flag as well, so a saved value can undo an intervening cpu_cli.
    asm volatile("push %0\n\tpopf" : : "r"((unsigned long)value) : "memory", "cc");
}
// FNINIT, then the status and control words, both pre-set to all ones so that
// a missing unit leaves them so.
inline void cpu_x87_probe(uint16_t *status, uint16_t *control) {
    uint16_t s = 0xffff, c = 0xffff;
    // The operands are read-write so that the compiler keeps the 0xffff stores. A working unit
    // leaves status 0 and control 0x037f.
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(s), "+m"(c));
    *status = s;
    *control = c;
}
inline void cpu_lidt(const void *descriptor) {
    // The operand names just the first byte, so the memory clobber is what gets the whole
    // descriptor written beforehand. The processor reads 10 bytes in 64-bit code and 6 in 32-bit
    // code, so the descriptor's type has to suit the build.
    asm volatile("lidt %0" : : "m"(*(const char *)descriptor) : "memory");
}
inline void cpu_lgdt(const void *descriptor) {
    // Segment registers keep their cached descriptors until they are reloaded.
    asm volatile("lgdt %0" : : "m"(*(const char *)descriptor) : "memory");
}
inline void cpu_pause() {
    asm volatile("pause" ::: "memory");
}
inline void cpu_hlt() {
    // Execution goes on after an interrupt, and an NMI wakes the processor even after cpu_cli, so
    // a permanent stop needs a loop.
    asm volatile("hlt" ::: "memory");
}
inline void cpu_cli() {
    asm volatile("cli" ::: "memory");
}
inline void cpu_mfence() {
    asm volatile("mfence" ::: "memory");
}
inline void cpu_clflush(uint64_t address) {
    // Flushes the whole cache line that contains address. The read-write operand keeps earlier
    // stores to that byte ahead of the flush.
    asm volatile("clflush %0" : "+m"(*(volatile char *)(uintptr_t)address));
}
// Calls a copy of paging_toggle_trampoline: it keeps rbx, rbp and r12-r15
// only.
inline void cpu_call_trampoline(uint64_t code, uint64_t top_table) {
    // top_table travels in RDI, which is a read-write operand because the called copy does not
    // preserve it.
    asm volatile("call *%%rax"
                 : "+D"(top_table)
                 : "a"(code)
                 : "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

#endif

constexpr uint64_t FLAGS_ID = 1u << 21;

// CPUID exists when the ID flag can be flipped; the flags are restored.
inline bool cpu_cpuid_present() {
    // If flags of 0x202 are written back as 0x200202 and bit 21 sticks, the XOR leaves 0x200000
    // and the result is true; otherwise it is 0. The mask ignores other flags that changed between
    // the two reads.
    uint64_t before = cpu_read_flags();
    cpu_write_flags(before ^ FLAGS_ID);
    uint64_t after = cpu_read_flags();
    cpu_write_flags(before);
    return ((before ^ after) & FLAGS_ID) != 0;
}
