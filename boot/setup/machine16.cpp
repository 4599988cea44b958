// The machine layer of the setup inside the image: real-mode segment
// accesses, the stack and the link's end, interrupt and flag primitives.
#include "setup.h"

extern "C" char setup_uninit_end[];

namespace {

// One access of T at segment:offset through FS (the assembler takes the
// width from the register).
template <typename T> T far_read(uint16_t segment, uint16_t offset) {
    T v;
    asm volatile("movw %1, %%fs\n\tmov %%fs:(%2), %0"
                 : "=q"(v)
                 : "rm"(segment), "r"(uint32_t(offset)));
    return v;
}

template <typename T> void far_write(uint16_t segment, uint16_t offset, T value) {
    asm volatile("movw %0, %%fs\n\tmov %1, %%fs:(%2)"
                 :
                 : "rm"(segment), "q"(value), "r"(uint32_t(offset))
                 : "memory");
}

} // namespace

extern "C" {

uint8_t far_read8(uint16_t segment, uint16_t offset) {
    return far_read<uint8_t>(segment, offset);
}
uint16_t far_read16(uint16_t segment, uint16_t offset) {
    return far_read<uint16_t>(segment, offset);
}
uint32_t far_read32(uint16_t segment, uint16_t offset) {
    return far_read<uint32_t>(segment, offset);
}
void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    far_write(segment, offset, value);
}
void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    far_write(segment, offset, value);
}

void copy_to_far(uint16_t segment, uint16_t offset, const void *src, uint32_t count) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < count; i++)
        far_write(segment, uint16_t(offset + i), s[i]);
}

void copy_from_far(void *dst, uint16_t segment, uint16_t offset, uint32_t count) {
    uint8_t *d = static_cast<uint8_t *>(dst);
    for (uint32_t i = 0; i < count; i++)
        d[i] = far_read8(segment, uint16_t(offset + i));
}

uint16_t setup_segment(void) {
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=rm"(ds));
    return ds;
}

uint32_t setup_stack_pointer(void) {
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp & 0xffff;
}

uint32_t setup_heap_start(void) {
    return uint32_t(uintptr_t(setup_uninit_end));
}

void setup_cli(void) {
    asm volatile("cli" ::: "memory");
}

// The hook is a far routine of the loader: it may use any register.
void setup_far_call(uint32_t segment_offset) {
    asm volatile("lcallw *%0"
                 :
                 : "m"(segment_offset)
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

bool setup_eflags_flips(uint32_t bit) {
    uint32_t before, after;
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl %2, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after)
                 : "ri"(bit));
    return ((before ^ after) & bit) != 0;
}

void setup_x87_probe(uint16_t *status, uint16_t *control) {
    uint16_t s = 0xffff, c = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(s), "+m"(c));
    *status = s;
    *control = c;
}

// For good: with interrupts off nothing but an NMI wakes the processor.
[[noreturn]] void setup_die(void) {
    for (;;)
        asm volatile("cli\n\thlt");
}
}
