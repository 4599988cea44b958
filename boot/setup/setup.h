// The real-mode setup: shared declarations and the thin layer that touches
// the machine. Everything above this layer is plain code that also runs in
// the host tests against a simulated BIOS (tests/setup/sim_bios).
//
// Offsets are 16-bit offsets in the setup segment (DS = ES = SS = CS after
// the entry). In the image a pointer is its own offset; in hosted builds the
// segment is a simulated 64 KiB area and setup_off/setup_at translate.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"

struct bios_regs {
    union {
        struct {
            uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
            uint16_t gs, fs, es, ds;
            uint32_t eflags;
        };
        struct {
            uint16_t di, hdi, si, hsi, bp, hbp, sp, hsp, bx, hbx, dx, hdx, cx, hcx, ax, hax;
            uint16_t gs_, fs_, es_, ds_;
            uint16_t flags, hflags;
        };
        struct {
            uint8_t pad_[16];
            uint8_t bl, bh, bx2_, bx3_, dl, dh, dx2_, dx3_, cl, ch, cx2_, cx3_, al, ah, ax2_, ax3_;
        };
    };
};
static_assert(sizeof(bios_regs) == 44);
static_assert(offsetof(bios_regs, eax) == 28 && offsetof(bios_regs, eflags) == 40);

enum : uint32_t {
    EFLAGS_CF = 0x0001,
    EFLAGS_ZF = 0x0040,
    EFLAGS_AC = 0x40000,
    EFLAGS_ID = 0x200000,
};

constexpr uint32_t SETUP_SIGNATURE = 0x5a5aaa55;
constexpr uint32_t SETUP_STACK_SIZE = 0x400;

// The setup's data that the BIOS reads or writes by offset.
struct setup_area_record {
    boot_block block;
    uint8_t e820_record[20];
    edd_record edd;
    uint8_t vbe_controller[512];
    uint8_t vbe_mode[256];
};

// Header fields the image carries at offset 0x1f1 of the segment.
constexpr uint16_t IMAGE_HEADER_OFFSET = 0x1f1;

#if defined(ZK_HOSTED)
extern setup_area_record &setup_area;
extern uint8_t *setup_segment_base;
inline uint16_t setup_off(const void *p) {
    return uint16_t(static_cast<const uint8_t *>(p) - setup_segment_base);
}
template <typename T = uint8_t> T *setup_at(uint32_t offset) {
    return reinterpret_cast<T *>(setup_segment_base + uint16_t(offset));
}
#else
extern "C" setup_area_record setup_area;
inline uint16_t setup_off(const void *p) {
    return uint16_t(uintptr_t(p));
}
// Hidden from the optimiser, which takes small constant addresses for
// pointers to nothing.
template <typename T = uint8_t> T *setup_at(uint32_t offset) {
    uintptr_t p = uint16_t(offset);
    asm("" : "+r"(p));
    return reinterpret_cast<T *>(p);
}
#endif

inline boot_block &setup_block() {
    return setup_area.block;
}

extern "C" {
// The machine layer. Far accesses reach any real-mode segment:offset.
uint8_t far_read8(uint16_t segment, uint16_t offset);
uint16_t far_read16(uint16_t segment, uint16_t offset);
uint32_t far_read32(uint16_t segment, uint16_t offset);
void far_write16(uint16_t segment, uint16_t offset, uint16_t value);
void far_write32(uint16_t segment, uint16_t offset, uint32_t value);
// The two copies between the setup segment and another one.
void copy_to_far(uint16_t segment, uint16_t offset, const void *src, uint32_t count);
void copy_from_far(void *dst, uint16_t segment, uint16_t offset, uint32_t count);
uint16_t setup_segment(void);       // DS
uint32_t setup_stack_pointer(void); // SP
uint32_t setup_heap_start(void);    // end of the uninitialised data
void setup_cli(void);
void setup_far_call(uint32_t segment_offset);
bool setup_eflags_flips(uint32_t bit);
void setup_x87_probe(uint16_t *status, uint16_t *control);
[[noreturn]] void setup_die(void);

void bios_regs_init(bios_regs *regs);
void bios_call(uint8_t n, const bios_regs *in, bios_regs *out);
[[noreturn]] void protected_mode_jump(uint32_t entry, uint32_t block);

uint32_t setup_stack_top(uint32_t loader_sp, uint32_t same_segment);
[[noreturn]] void setup_main(void);
[[noreturn]] void setup_enter_protected_mode(void);
void io_delay(void);

extern uint32_t heap_end;

// Console, formatter, lookups.
void setup_putchar(int ch);
void setup_puts(const char *s);
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int setup_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
int setup_vsprintf(char *buffer, const char *format, va_list args);
void setup_console_init(void);
void setup_serial_init(uint16_t port, int32_t baud);
int32_t setup_find_option(const char *option, char *buffer, int32_t size);
int32_t setup_find_flag(const char *option);
uint64_t setup_strtoull(const char *text, char **end, unsigned int base);
bool setup_cmdline_reachable(void);
// The old command-line protocol: magic 0xA33F at DS:0x20, offset at DS:0x22.
void setup_old_cmdline(void);

// The steps of setup_main.
int setup_validate_cpu(void);
void setup_detect_memory(void);
int a20_enable(void);
int a20_test(uint32_t loops);
int kbc_wait_empty(void);
void setup_query_edd(void);
void setup_set_video(void);
}

struct setup_cpu_info_record {
    uint32_t level;
    uint32_t family;
    uint32_t model;
    uint32_t flags[22];
    uint32_t vendor[3];
};
extern "C" setup_cpu_info_record setup_cpu_info;
int setup_check_cpu(uint32_t *level, uint32_t *required_level, const uint32_t **missing);
void setup_read_cpu_flags(void);
uint32_t setup_missing_features(void);
// Forgets what setup_read_cpu_flags learnt (the host tests boot many CPUs).
void setup_cpu_reset(void);
