// The setup's entry decisions and main sequence, and the switch to 32-bit
// protected mode.
#include "setup.h"

#include "console.h"
#include "cpu.h"

extern "C" {

#if !defined(ZK_HOSTED)
// The core's port table and serial base, the setup's own copies of them.
port_io_ops port_io_table;
uint16_t serial_base;
setup_area_record setup_area;

// Last word of the initialised data: a loader that loaded too few setup
// sectors leaves it missing.
extern const uint32_t setup_signature;
__attribute__((section(".setup_signature"), used)) const uint32_t setup_signature = SETUP_SIGNATURE;
#endif

uint32_t heap_end;

namespace {

const image_header &image_hdr() {
    return *setup_at<const image_header>(IMAGE_HEADER_OFFSET);
}

uint8_t io_read8(uint16_t port) {
    return cpu_in8(port);
}
void io_write8(uint8_t value, uint16_t port) {
    cpu_out8(value, port);
}
void io_write16(uint16_t value, uint16_t port) {
    cpu_out16(value, port);
}

// Null, null, flat code, flat data, a TSS at 0x1000 for LTR to accept.
__attribute__((aligned(16))) uint64_t setup_gdt[5] = {
    0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff, 0x0000890010000067,
};

struct __attribute__((packed)) table_pointer {
    uint16_t limit;
    uint32_t base;
    uint32_t high; // room for the 64-bit form the host tests' fake CPU reads
};

void put_port(uint8_t value, uint16_t port) {
    port_io_table.write8(value, port);
}

} // namespace

// The stack top the entry switches to. Run on the loader's stack, before the
// uninitialised data is cleared; reads only the header.
uint32_t setup_stack_top(uint32_t loader_sp, uint32_t same_segment) {
    uint32_t top;
    if (same_segment) {
        top = loader_sp & 0xffff;
    } else {
        const image_header &h = image_hdr();
        uint32_t base =
            (h.load_flags & LOAD_FLAG_HEAP_END_SET) ? h.setup_heap_end : setup_heap_start();
        top = base + SETUP_STACK_SIZE;
        if (top > 0xffff) top = 0;
    }
    top &= ~uint32_t(3);
    return top ? top : 0xfffc;
}

void io_delay(void) {
    put_port(0, 0x80);
}

void setup_main(void) {
    port_io_table.read8 = io_read8;
    port_io_table.write8 = io_write8;
    port_io_table.write16 = io_write16;

    boot_block &b = setup_block();
    const uint8_t *header = setup_at(IMAGE_HEADER_OFFSET);
    uint8_t *copy = reinterpret_cast<uint8_t *>(&b.header);
    for (uint32_t i = 0; i < sizeof(image_header); i++)
        copy[i] = header[i];
    setup_old_cmdline();

    setup_console_init();
    if (setup_find_flag("debug")) setup_puts("early console in setup code\n");

    // Heap and stack limits are 32-bit: 0xfe00 + 0x200 is 0x10000, not 0.
    uint32_t heap_start = setup_heap_start();
    heap_end = heap_start;
    if (b.header.load_flags & LOAD_FLAG_HEAP_END_SET) {
        uint32_t end = uint32_t(b.header.setup_heap_end) + 0x200;
        uint32_t sp = setup_stack_pointer();
        uint32_t below_stack = sp > SETUP_STACK_SIZE ? sp - SETUP_STACK_SIZE : 0;
        if (below_stack < end) end = below_stack;
        if (end > heap_start) heap_end = end;
    } else {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }

    if (setup_validate_cpu()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_die();
    }

    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0xec00;
    in.bx = 2; // the system will run in long mode
    bios_call(0x15, &in, nullptr);

    setup_detect_memory();

    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(0x16, &in, &out);
    b.keyboard_status = out.al;
    bios_regs_init(&in);
    in.ax = 0x0305; // fastest repeat, shortest delay
    bios_call(0x16, &in, nullptr);

    if (setup_cpu_info.level > 5) {
        bios_regs_init(&in);
        in.ax = 0xe980;
        in.edx = 0x47534943;
        bios_call(0x15, &in, &out);
        uint32_t words[4] = {out.eax, out.ebx, out.ecx, out.edx};
        uint8_t *info = b.bios_e980_info;
        for (uint32_t i = 0; i < 16; i++)
            info[i] = uint8_t(words[i / 4] >> (8 * (i % 4)));
    }

    setup_query_edd();
    setup_set_video();
    setup_enter_protected_mode();
}

void setup_enter_protected_mode(void) {
    boot_block &b = setup_block();
    if (b.header.realmode_hook) {
        setup_far_call(b.header.realmode_hook);
    } else {
        setup_cli();
        put_port(0x80, 0x70); // NMI off
        io_delay();
    }

    if (a20_enable()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_die();
    }

    put_port(0, 0xf0); // reset the math coprocessor
    io_delay();
    put_port(0, 0xf1);
    io_delay();
    put_port(0xff, 0xa1); // mask everything but the cascade
    io_delay();
    put_port(0xfb, 0x21);
    io_delay();

    // A hook or the BIOS A20 call may have turned interrupts back on.
    setup_cli();
    table_pointer idt = {0, 0, 0};
    cpu_lidt(&idt);
    uint32_t linear = uint32_t(setup_segment()) << 4;
    table_pointer gdt = {0x27, linear + setup_off(setup_gdt), 0};
    cpu_lgdt(&gdt);
    protected_mode_jump(b.header.protected_entry, linear + setup_off(&b));
}
}
