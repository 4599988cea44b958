/*
 * Simulates the PC on which setup runs: real-mode memory, BIOS services, a few I/O ports and the
 * low-level routines setup calls. Setup enters through bios_call(), which logs the call, offers it
 * to a test's intercept and otherwise hands it to the handler for that interrupt; far accesses go
 * through linear(), which applies the A20 line. Handlers take their behaviour from the shared
 * machine in current, which tests change through sim::the(). Time passes only when setup polls the
 * keyboard or the clock, so time-outs are repeatable. Routines that would never return throw
 * sim::stopped, and sim::run() turns that into a value.
 */
#include "sim_bios.h"

#include <cstring>

#include "console.h"
#include "fake_cpu.h"
#include "video.h"

namespace {

// 1 MiB plus 64 KiB, so the highest real-mode address, 0xffff:0xffff = 0x10ffef, still lies inside
// when the A20 line is on.
alignas(16) uint8_t sim_memory[0x110000];
sim::machine current;

// With the line off, bit 20 is dropped: 0xffff:0x0210 is 0x100200 with A20 on and 0x200 with it
// off.
uint32_t linear(uint16_t segment, uint32_t offset) {
    uint32_t a = (uint32_t(segment) << 4) + offset;
    return current.a20 ? a : a & 0xfffff;
}

// Only the first byte's address is translated. Code that writes a longer block through the pointer
// runs on linearly and does not wrap.
uint8_t *at(uint16_t segment, uint32_t offset) {
    return sim_memory + linear(segment, offset);
}

// Copies bytes because BIOS fields may be unaligned, such as the word at 0x485. Naming T at the
// call fixes the width of the field.
template <typename T> void put(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Two decimal digits, one per nibble: 37 becomes 0x37. Values must be below 100.
uint8_t bcd(uint32_t v) {
    return uint8_t((v / 10) << 4 | (v % 10));
}

// BIOS data area fields of the text screen.
void set_text_geometry(uint16_t columns, uint8_t rows, uint16_t font) {
    put<uint16_t>(sim_memory + 0x44a, columns);
    // The BIOS keeps the number of rows less one here, so 25 rows are stored as 24.
    sim_memory[0x484] = uint8_t(rows - 1);
    put<uint16_t>(sim_memory + 0x485, font);
}

// Scan lines of the text screen. Loading a font divides them by its height to get the rows, for
// example 400 / 14 = 28.
uint32_t scan_lines = 400;

// The tick counter is derived from the number of polls at each call, so a value a test writes to
// 0x46c lasts only if polls agrees with it.
void poll_clock() {
    sim::machine &m = current;
    m.polls++;
    put<uint32_t>(sim_memory + 0x46c, m.polls / m.polls_per_tick);
}

// Functions identified by ah alone are handled first, those that need all of ax after them. The
// output starts as a copy of the input, so a function that is not supported returns the registers
// unchanged.
void int10(const bios_regs &in, bios_regs &out) {
    sim::machine &m = current;
    switch (in.ah) {
    case 0x00: {
        uint8_t mode = in.al & 0x7f;
        // A mode that is not accepted changes nothing, so a probe can tell by reading the current
        // mode back. Modes 3 and 7 work on any machine; bios_modes_ok adds others.
        bool ok = mode == 3 || mode == 7;
        for (uint8_t b : m.bios_modes_ok)
            ok |= b == mode;
        if (ok) {
            // Bit 7 of the mode asks for the screen to be kept. Otherwise the whole 32 KiB window
            // becomes blanks with attribute 7.
            if (!(in.al & 0x80))
                for (uint32_t i = 0; i < 0x8000; i += 2)
                    put<uint16_t>(sim_memory + 0xb8000 + i, 0x0720);
            m.video_mode = mode;
            scan_lines = 400;
            set_text_geometry(80, 25, 16);
        }
        return;
    }
    case 0x01: return;
    case 0x02:
        sim_memory[0x450] = in.dl;
        sim_memory[0x451] = in.dh;
        return;
    case 0x03:
        out.dl = sim_memory[0x450];
        out.dh = sim_memory[0x451];
        out.ch = 6;
        out.cl = 7;
        return;
    // Output is collected as text and not drawn into 0xb8000, so messages do not disturb the rows
    // that tests compare.
    case 0x0e: m.screen_text.push_back(char(in.al)); return;
    case 0x0f:
        out.al = m.video_mode;
        out.ah = 80;
        out.bh = 0;
        return;
    default: break;
    }
    switch (in.ax) {
    case 0x1200:
        // Without an EGA or VGA bx comes back untouched, so bl still holds 0x10, and that is the
        // sign of an older adapter.
        if (in.bl == 0x10 && m.adapter) out.bx = 0x0003;
        if (in.bl == 0x30) scan_lines = 350;
        return;
    case 0x1201:
        if (in.bl == 0x30) scan_lines = 350;
        return;
    case 0x1a00:
        // Answering with 0x1a in al is what identifies a VGA; for other adapters al stays 0.
        if (m.adapter == 2) out.al = 0x1a;
        return;
    case 0x1111: set_text_geometry(80, uint8_t(scan_lines / 14), 14); return;
    case 0x1112: set_text_geometry(80, uint8_t(scan_lines / 8), 8); return;
    case 0x4f00: {
        // Leaves ax at 0x4f00, which differs from the success code 0x004f, so VESA appears to be
        // absent.
        if (!m.vbe_version) return;
        uint8_t *b = at(in.es, in.di);
        std::memcpy(b, "VESA", 4);
        put<uint16_t>(b + 4, m.vbe_version);
        put<uint32_t>(b + 0x0a, m.vbe_dac_switchable ? 1 : 0);
        // Far pointer to the mode list, offset before segment: 0x9000:0 is linear 0x90000, where
        // the list is written below.
        put<uint16_t>(b + 0x0e, 0);
        put<uint16_t>(b + 0x10, 0x9000);
        put<uint16_t>(b + 0x12, 0x100);
        uint8_t *list = sim_memory + 0x90000;
        size_t i = 0;
        for (const sim::vbe_mode &v : m.vbe_modes)
            put<uint16_t>(list + 2 * i++, v.number);
        // 0x8000 words fill the 64 KiB segment exactly, leaving no end mark anywhere in it.
        if (m.vbe_list_unterminated)
            for (; i < 0x8000; i++)
                put<uint16_t>(list + 2 * i, 0x8200); // skipped numbers, never an end
        else
            put<uint16_t>(list + 2 * i, 0xffff);
        out.ax = 0x004f;
        return;
    }
    case 0x4f01: {
        for (const sim::vbe_mode &v : m.vbe_modes) {
            if (v.number != in.cx) continue;
            uint8_t *b = at(in.es, in.di);
            put<uint16_t>(b, v.attributes);
            // Bytes per line. A text mode has bpp 0 and counts 16 bits for character and
            // attribute, so 132 columns take 264 bytes.
            put<uint16_t>(b + 0x10, uint16_t(v.x * (v.bpp ? v.bpp : 16) / 8));
            put<uint16_t>(b + 0x12, v.x);
            put<uint16_t>(b + 0x14, v.y);
            b[0x18] = v.planes;
            b[0x19] = v.bpp;
            b[0x1b] = v.model;
            b[0x1d] = 1;
            // Pairs of size and bit position for red, green, blue and the reserved part of a
            // 32-bit pixel.
            const uint8_t colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};
            std::memcpy(b + 0x1f, colours, 8);
            put<uint32_t>(b + 0x28, 0xfd000000);
            out.ax = 0x004f;
            return;
        }
        out.ax = 0x014f;
        return;
    }
    case 0x4f02:
        // Fails unless the number is in the list. The mask removes flag bits above the mode
        // number, such as the one that asks for the linear frame buffer.
        out.ax = 0x014f;
        for (const sim::vbe_mode &v : m.vbe_modes)
            if (v.number == (in.bx & 0x1ff)) out.ax = 0x004f;
        return;
    case 0x4f08:
        if (m.vbe_dac_switchable) {
            out.ax = 0x004f;
            out.bh = 8;
        } else {
            out.ax = 0x014f;
        }
        return;
    case 0x4f0a:
        out.ax = 0x004f;
        out.es = 0xc000;
        out.di = 0x1234;
        return;
    case 0x4f15:
        out.ax = 0x004f;
        // Other values of bl get just the success code; bl = 1 also fills the caller's 128-byte
        // buffer.
        if (in.bl == 1) {
            uint8_t *b = at(in.es, in.di);
            const uint8_t head[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
            std::memset(b, 0x42, 128);
            std::memcpy(b, head, 8);
        }
        return;
    default: return;
    }
}

// Carry is cleared on success and otherwise left as it came in, so a failure is seen only if the
// caller set carry before the call.
void int13(const bios_regs &in, bios_regs &out) {
    sim::machine &m = current;
    auto d = m.drives.find(in.dl);
    bool present = d != m.drives.end();
    switch (in.ah) {
    case 0x41:
        // The test for presence has to come first, because d is the end iterator for an unknown
        // drive and must not be dereferenced.
        if (!present || !d->second.edd) return;
        out.bx = 0xaa55;
        out.ah = d->second.version;
        out.cx = d->second.interface;
        out.eflags &= ~EFLAGS_CF;
        return;
    case 0x48:
        if (!present) return;
        put<uint16_t>(at(in.ds, in.si), 0x1e);
        put<uint16_t>(at(in.ds, in.si) + 0x18, d->second.sector_size);
        out.eflags &= ~EFLAGS_CF;
        return;
    case 0x08:
        if (!present || !d->second.geometry) return;
        out.ch = d->second.ch;
        out.cl = d->second.cl;
        out.dh = d->second.dh;
        out.eflags &= ~EFLAGS_CF;
        return;
    case 0x02: {
        if (!present || !d->second.readable) return;
        // At least 512 bytes are written because the signature at 0x1b8 and the mark at 0x1fe must
        // fit. Larger sectors are written whole, so the caller's buffer needs room for one.
        uint32_t size = d->second.sector_size < 512 ? 512 : d->second.sector_size;
        uint8_t *b = at(in.es, in.bx);
        std::memset(b, 0xee, size);
        put<uint32_t>(b + 0x1b8, d->second.signature);
        put<uint16_t>(b + 0x1fe, d->second.marked ? 0xaa55 : 0);
        out.eflags &= ~EFLAGS_CF;
        return;
    }
    default: return;
    }
}

// Counts E820 calls since the reset, including failed ones, so that a test can choose which call
// goes wrong.
int e820_calls = 0;

void int15(const bios_regs &in, bios_regs &out) {
    sim::machine &m = current;
    if (in.ax == 0xe820) {
        int call = e820_calls++;
        // Carry is left as the caller set it, which signals the failure.
        if (call == m.e820_carry_at) return;
        size_t index = in.ebx;
        if (m.e820.empty()) return;
        // The remainder keeps an endless map within bounds: with eight records, index 8 reads
        // record 0 again.
        const sim::e820_record &r = m.e820[index % m.e820.size()];
        uint8_t *b = at(in.es, in.di);
        put<uint64_t>(b, r.base);
        put<uint64_t>(b + 8, r.size);
        put<uint32_t>(b + 16, r.type);
        out.eax = call == m.e820_bad_sig_at ? 0 : 0x534d4150;
        // The value to continue with, where 0 means the last record. With eight records, index 7
        // returns 0, or 8 when the map is endless.
        out.ebx = m.e820_endless ? uint32_t(index + 1)
                                 : (index + 1 < m.e820.size() ? uint32_t(index + 1) : 0);
        out.ecx = 20;
        out.eflags &= ~EFLAGS_CF;
        return;
    }
    if (in.ax == 0xe801) {
        if (m.e801_carry) return;
        out.ax = m.e801_ax;
        out.bx = m.e801_bx;
        out.cx = m.e801_cx;
        out.dx = m.e801_dx;
        out.eflags &= ~EFLAGS_CF;
        return;
    }
    if (in.ah == 0x88) {
        // Carry is not touched here, whatever the caller put in it.
        out.ax = m.ext_kib;
        return;
    }
    if (in.ax == 0x2401) {
        // The registers do not tell whether this worked, so the caller has to test the line.
        if (m.bios_2401_works && !m.a20_stuck) m.a20 = true;
        m.interrupts = true; // some BIOSes leave them on
        return;
    }
}

void int16(const bios_regs &in, bios_regs &out) {
    sim::machine &m = current;
    switch (in.ah) {
    case 0x00:
        if (m.keys.empty() && m.on_key_poll) m.on_key_poll();
        // A real BIOS would wait for ever here; throwing ends the test instead.
        if (m.keys.empty()) throw sim::stopped{"read a key from an empty queue"};
        out.al = m.keys.front();
        out.ah = 0;
        m.keys.pop_front();
        return;
    // Looking for a key lets time pass, so a loop that waits for one reaches its time-out. An
    // empty queue is reported by the zero flag.
    case 0x01:
        poll_clock();
        if (m.keys.empty() && m.on_key_poll) m.on_key_poll();
        if (m.keys.empty())
            out.eflags |= EFLAGS_ZF;
        else
            out.eflags &= ~EFLAGS_ZF;
        return;
    case 0x02: out.al = m.keyboard_flags; return;
    default: return;
    }
}

// Returns the seconds in dh as BCD. Each reading counts as a poll, so the tick counter advances
// even with a stopped or failing clock.
void int1a(const bios_regs &in, bios_regs &out) {
    sim::machine &m = current;
    if (in.ah != 0x02) return;
    poll_clock();
    switch (m.clock) {
    case sim::machine::ticking:
        out.dh = bcd((m.polls / m.rtc_polls_per_second) % 60);
        out.eflags &= ~EFLAGS_CF;
        return;
    case sim::machine::stopped_clock:
        out.dh = 0x17;
        out.eflags &= ~EFLAGS_CF;
        return;
    case sim::machine::failing: return;
    }
}

// State of the port devices. It lives outside the machine, so reset() has to clear it separately.
uint8_t kbc_command = 0;
uint8_t port92 = 0;
uint32_t kbc_busy = 0;

// A colour VGA's registers: misc output says 0x3d4; everything reads as a
// text mode (attribute mode, graphics misc and cursor location 0).
void install_vga_ports() {
    fake_cpu::on_port_read(
        0x3c0, 0x3df, [](uint16_t port, int) -> uint32_t { return port == 0x3cc ? 0x67 : 0x00; });
    fake_cpu::on_port_read(0x3b4, 0x3b5, [](uint16_t, int) -> uint32_t { return 0; });
}

void install_ports() {
    install_vga_ports();
    fake_cpu::on_port_read(0x64, 0x64, [](uint16_t, int) -> uint32_t {
        // Nothing drives the bus without a controller, so all bits read as 1.
        if (!current.kbc_present) return 0xff;
        // Bit 1 says the controller has not yet taken the last byte. On a slow machine the first
        // 50 readings after a write show it, and then the buffer is empty.
        if (current.kbc_slow && kbc_busy) {
            kbc_busy--;
            return 0x02;
        }
        return 0x00;
    });
    fake_cpu::on_port_read(0x60, 0x60, [](uint16_t, int) -> uint32_t { return 0; });
    fake_cpu::on_port_write(0x64, 0x64, [](uint16_t, uint32_t v, int) {
        kbc_command = uint8_t(v);
        kbc_busy = 50;
    });
    fake_cpu::on_port_write(0x60, 0x60, [](uint16_t, uint32_t v, int) {
        // A byte sent to 0x60 counts as the output port only after command 0xd1, and bit 1 of it
        // is the A20 line.
        if (kbc_command == 0xd1 && (v & 2) && current.kbc_present && current.kbc_fixes_a20 &&
            !current.a20_stuck)
            current.a20 = true;
        kbc_busy = 50;
    });
    fake_cpu::on_port_read(0x92, 0x92, [](uint16_t, int) -> uint32_t {
        // Bit 1 shows the true state of the line, not the value last written, so a write without
        // effect can be noticed.
        return (port92 & ~2u) | (current.a20 ? 2u : 0u);
    });
    fake_cpu::on_port_write(0x92, 0x92, [](uint16_t, uint32_t v, int) {
        port92 = uint8_t(v);
        if ((v & 2) && current.port92_fixes_a20 && !current.a20_stuck) current.a20 = true;
    });
}

} // namespace

// Setup's variables lie inside the simulated memory, so far accesses through SETUP_SEGMENT and
// direct accesses to setup_area reach the same bytes.
uint8_t *setup_segment_base = sim_memory + (uint32_t(sim::SETUP_SEGMENT) << 4);
setup_area_record &setup_area = *reinterpret_cast<setup_area_record *>(
    sim_memory + (uint32_t(sim::SETUP_SEGMENT) << 4) + sim::DATA_OFFSET);

namespace sim {

machine &the() {
    return current;
}

// Takes a linear address and ignores the A20 line, so tests see the real cell whatever the line
// does.
uint8_t *memory(uint32_t a) {
    return sim_memory + a;
}

image_header &header() {
    return *reinterpret_cast<image_header *>(setup_segment_base + IMAGE_HEADER_OFFSET);
}

// The terminating zero is copied too, so text.size() + 1 bytes are overwritten.
void put_text(uint32_t a, const std::string &text) {
    std::memcpy(sim_memory + a, text.c_str(), text.size() + 1);
}

// Returns copies in the order of the calls, which stay valid after a reset.
std::vector<call> calls(uint8_t n) {
    std::vector<call> r;
    for (const call &c : current.log)
        if (c.n == n) r.push_back(c);
    return r;
}

// Memory is cleared first, because the text geometry and the image header are then written into
// it. Replacing the machine also removes a test's hooks, its keys and the call log.
void reset() {
    std::memset(sim_memory, 0, sizeof sim_memory);
    current = machine{};
    fake_cpu::reset();
    install_ports();
    e820_calls = 0;
    kbc_command = 0;
    port92 = 0;
    kbc_busy = 0;
    scan_lines = 400;
    set_text_geometry(80, 25, 16);
    port_io_table_init();
    serial_base = 0;
    heap_end = 0;
    setup_cpu_reset();
    video_reset();
    image_header &h = header();
    h.setup_sector_count = 39;
    h.video_mode_request = 0xffff;
    std::memcpy(h.header_magic, "HdrS", 4);
    h.loader_type = 0xb0;
    h.load_flags = LOAD_FLAG_LOADED_HIGH | LOAD_FLAG_HEAP_END_SET;
    h.setup_copy_size = 0x8000;
    h.protected_entry = 0x100000;
    h.setup_heap_end = 0xfe00;
    // As setup_main's first steps leave it, for tests of the later steps.
    std::memcpy(&setup_block().header, &h, sizeof h);
    // A long-mode processor as QEMU's default.
    fake_cpu::set_cpuid(0, {0xd, 0x68747541, 0x444d4163, 0x69746e65});
    fake_cpu::set_cpuid(1, {0x663, 0, 0x80802001, 0x078bfbfd});
    fake_cpu::set_cpuid(0x80000000, {0x8000000a, 0, 0, 0});
    // Bit 29 of the last value, edx, is the one that announces long mode.
    fake_cpu::set_cpuid(0x80000001, {0x663, 0, 0x25, 0x2193fbfd});
}

// Catches the exceptions that stand for a halt, a jump or a read that would block; a normal end
// gives "returned". Other exceptions pass through.
stopped run(const std::function<void()> &f) {
    try {
        f();
    } catch (const stopped &s) {
        return s;
    }
    return stopped{"returned"};
}

} // namespace sim

extern "C" {

uint8_t far_read8(uint16_t segment, uint16_t offset) {
    return *at(segment, offset);
}
uint16_t far_read16(uint16_t segment, uint16_t offset) {
    uint16_t v;
    std::memcpy(&v, at(segment, offset), 2);
    return v;
}
uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    std::memcpy(&v, at(segment, offset), 4);
    return v;
}
void far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    std::memcpy(at(segment, offset), &value, 2);
}
void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    std::memcpy(at(segment, offset), &value, 4);
}
// Translates each byte separately and cuts the offset to 16 bits, so after offset 0xffff the copy
// goes on at offset 0 of the same segment, as a real-mode copy does.
void copy_to_far(uint16_t segment, uint16_t offset, const void *src, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        *at(segment, uint16_t(offset + i)) = static_cast<const uint8_t *>(src)[i];
}
void copy_from_far(void *dst, uint16_t segment, uint16_t offset, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        static_cast<uint8_t *>(dst)[i] = *at(segment, uint16_t(offset + i));
}
uint16_t setup_segment(void) {
    return sim::SETUP_SEGMENT;
}
uint32_t setup_stack_pointer(void) {
    return current.sp;
}
uint32_t setup_heap_start(void) {
    return sim::HEAP_START;
}
// Undoes what BIOS function 0x2401 does to the interrupt state, so a test can see whether setup
// switched interrupts off again.
void setup_cli(void) {
    current.interrupts = false;
}
void setup_far_call(uint32_t) {
    current.hook_calls++;
}
// A flag that can be flipped reveals a processor feature: ID stands for CPUID, AC for alignment
// checking. Other bits never flip.
bool setup_eflags_flips(uint32_t bit) {
    if (bit == EFLAGS_ID) return current.cpuid;
    if (bit == EFLAGS_AC) return current.ac_flag;
    return false;
}
// A present unit gives the values that follow an FNINIT, status 0 and control 0x37f; an absent one
// leaves all bits set.
void setup_x87_probe(uint16_t *status, uint16_t *control) {
    *status = current.x87 ? 0 : 0xffff;
    *control = current.x87 ? 0x37f : 0xffff;
}
// The real routine never returns, so an exception leaves setup from any depth of calls.
void setup_die(void) {
    throw sim::stopped{"halt"};
}
void protected_mode_jump(uint32_t entry, uint32_t block) {
    throw sim::stopped{"jump", entry, block};
}

void bios_call(uint8_t n, const bios_regs *in, bios_regs *out) {
    sim::machine &m = current;
    // Logged before anything is handled, so calls that a test intercepts or that throw are in the
    // log too.
    m.log.push_back({n, in->ax, in->ebx, in->ecx, in->edx});
    bios_regs r = *in;
    // An intercept that returns true replaces the handler. If it returns false, any changes it
    // made to r remain and the handler works on top of them.
    if (!m.intercept || !m.intercept(*in, r)) {
        switch (n) {
        case 0x10: int10(*in, r); break;
        case 0x13: int13(*in, r); break;
        case 0x15: int15(*in, r); break;
        case 0x16: int16(*in, r); break;
        case 0x1a: int1a(*in, r); break;
        default: break;
        }
    }
    // The result is written last and may be dropped by passing null. Until then in is left alone,
    // so in and out may be the same structure.
    if (out) *out = r;
}
}
