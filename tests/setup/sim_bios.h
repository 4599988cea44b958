// A simulated PC for the setup's host tests: real-mode memory (with or
// without the wrap at 1 MiB), the setup segment inside it, and a scriptable
// BIOS behind bios_call. Ports, CPUID, MSRs and CR0 are the fake CPU's; the
// 8042, port 0x92 and the A20 line live here. Every BIOS call is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup.h"

namespace sim {

constexpr uint16_t SETUP_SEGMENT = 0x1000;
constexpr uint32_t DATA_OFFSET = 0x4ce0; // where the image keeps its data
constexpr uint32_t HEAP_START = DATA_OFFSET + sizeof(setup_area_record) + 0x600;

struct call {
    uint8_t n;
    uint16_t ax;
    uint32_t ebx, ecx, edx;
};

struct e820_record {
    uint64_t base, size;
    uint32_t type;
};

struct drive {
    bool edd = true;
    uint8_t version = 0x30;
    uint16_t interface = 7;
    uint16_t sector_size = 512;
    bool geometry = true; // function 08h answers
    uint8_t ch = 0x10, cl = 0x3f, dh = 0x0f;
    bool readable = true;
    uint32_t signature = 0;
    bool marked = true; // 0xAA55 at 0x1fe
};

struct vbe_mode {
    uint16_t number;
    uint16_t attributes;
    uint16_t x, y;
    uint8_t bpp = 0, model = 0, planes = 1;
};

// Why the setup stopped: a halt, or the jump into protected mode.
struct stopped {
    std::string why;
    uint32_t entry = 0, block = 0;
};

struct machine {
    // Memory and A20.
    bool a20 = true;
    bool a20_stuck = false; // nothing turns it on
    int a20_late_calls = 0; // BIOS 2401h turns it on only this many tests later
    bool kbc_present = true;
    bool kbc_slow = false;
    bool kbc_fixes_a20 = true;
    bool port92_fixes_a20 = true;
    bool bios_2401_works = false;

    // BIOS answers.
    std::vector<e820_record> e820;
    int e820_carry_at = -1;   // 0-based call that returns carry
    int e820_bad_sig_at = -1; // call that answers without "SMAP"
    bool e820_endless = false;
    bool e801_carry = false;
    uint16_t e801_ax = 0x3c00, e801_bx = 0x100, e801_cx = 0, e801_dx = 0;
    uint16_t ext_kib = 0xfc00;
    uint8_t keyboard_flags = 0x20;
    std::map<uint8_t, drive> drives;
    std::deque<uint8_t> keys;          // what int 16h delivers
    std::function<void()> on_key_poll; // when the queue is empty
    enum clock_kind { ticking, stopped_clock, failing } clock = ticking;
    uint32_t rtc_polls_per_second = 3;
    uint32_t polls = 0;
    uint32_t polls_per_tick = 2;

    // Video: current mode, rows, the VESA BIOS.
    uint8_t video_mode = 3;
    uint8_t adapter = 2; // 0 CGA, 1 EGA, 2 VGA
    uint16_t vbe_version = 0x0300;
    bool vbe_dac_switchable = true;
    std::vector<vbe_mode> vbe_modes;
    bool vbe_list_unterminated = false;
    std::string screen_text;            // teletype output
    std::vector<uint8_t> bios_modes_ok; // BIOS modes that int 10h AH=0 accepts

    std::vector<call> log;
    uint32_t sp = 0xfff0;
    bool ss_is_ds = true;
    uint32_t hook_calls = 0;
    bool interrupts = true;
    bool cpuid = true, ac_flag = true, x87 = true;
    std::function<bool(const bios_regs &, bios_regs &)> intercept; // true: handled

    std::string serial_text;
};

machine &the();
// Fresh memory, fake CPU, setup segment with the image header, and BIOS.
void reset();
uint8_t *memory(uint32_t linear);
image_header &header(); // the image's header at DS:0x1f1
// Puts text at a linear address (NUL added).
void put_text(uint32_t linear, const std::string &text);
std::vector<call> calls(uint8_t n);
// Runs f until the setup halts or jumps.
stopped run(const std::function<void()> &f);

} // namespace sim
