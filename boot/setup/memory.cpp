// The BIOS's three answers on memory: the E820 map, E801 and 88h sizes.
#include "setup.h"

namespace {

constexpr uint32_t SMAP = 0x534d4150;

void detect_e820(boot_block &b) {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe820;
    in.cx = 20;
    in.edx = SMAP;
    in.di = setup_off(setup_area.e820_record);
    uint32_t count = 0;
    uint8_t *dst = reinterpret_cast<uint8_t *>(b.memory_map);
    do {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & EFLAGS_CF) break;
        if (out.eax != SMAP) {
            count = 0; // not this protocol: nothing it returned counts
            break;
        }
        const uint8_t *src = setup_area.e820_record;
        for (uint32_t i = 0; i < sizeof(memory_map_entry); i++)
            dst[count * sizeof(memory_map_entry) + i] = src[i];
        count++;
    } while (out.ebx && count < MEMORY_MAP_MAX);
    b.memory_map_count = uint8_t(count);
}

void detect_e801(boot_block &b) {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xe801;
    bios_call(0x15, &in, &out);
    if (out.eflags & EFLAGS_CF) return;
    uint32_t kib = out.ax, blocks = out.bx;
    if (out.cx || out.dx) {
        kib = out.cx;
        blocks = out.dx;
    }
    if (kib > 0x3c00) return; // implausible
    b.alt_memory_kib = kib == 0x3c00 ? blocks * 64 + 0x3c00 : kib;
}

void detect_88(boot_block &b) {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x88;
    bios_call(0x15, &in, &out);
    b.screen.ext_memory_kib = out.ax;
}

} // namespace

extern "C" void setup_detect_memory(void) {
    boot_block &b = setup_block();
    detect_e820(b);
    detect_e801(b);
    detect_88(b);
}
