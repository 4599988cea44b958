// The three video drivers: VGA text modes through the BIOS and the CRT
// controller, VESA BIOS Extensions modes, and plain BIOS modes by trial.
#include "video.h"

#include "console.h"

namespace {

const mode_info cga_modes[] = {{0x0f00, 80, 25, 0}};
const mode_info ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const mode_info vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

void int10(bios_regs *in, bios_regs *out) {
    bios_call(0x10, in, out);
}

void int10_ax_bl(uint16_t ax, uint8_t bl) {
    bios_regs in;
    bios_regs_init(&in);
    in.ax = ax;
    in.bl = bl;
    int10(&in, nullptr);
}

void cursor_shape(uint16_t cx) {
    bios_regs in;
    bios_regs_init(&in);
    in.ax = 0x0100;
    in.cx = cx;
    int10(&in, nullptr);
}

void font_8x8() {
    int10_ax_bl(0x1112, 0);
    int10_ax_bl(0x1200, 0x20);
    int10_ax_bl(0x1201, 0x34);
    cursor_shape(0x0607);
}

void font_8x14() {
    int10_ax_bl(0x1111, 0);
    int10_ax_bl(0x1201, 0x34);
    cursor_shape(0x0b0c);
}

uint8_t in8(uint16_t port) {
    return port_io_table.read8(port);
}

void scan_480() {
    static const uint8_t regs[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                      {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
    uint16_t port = crtc_port();
    for (const auto &r : regs)
        crtc_write(r[1], port, r[0]);
    port_io_table.write8(uint8_t((in8(0x3cc) & 0x0d) | 0xe2), 0x3c2);
}

void vertical_end(uint32_t lines) {
    uint32_t end = lines - 1;
    uint16_t port = crtc_port();
    crtc_write(uint8_t(0x3c | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)), port, 0x07);
    crtc_write(uint8_t(end), port, 0x12);
}

// 4F01h for number into the mode block; its attributes, or -1.
int32_t vesa_mode_attributes(uint16_t number) {
    uint8_t *block = setup_area.vbe_mode;
    for (uint32_t i = 0; i < sizeof setup_area.vbe_mode; i++)
        block[i] = 0;
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f01;
    in.cx = number;
    in.di = setup_off(block);
    int10(&in, &out);
    if (out.ax != 0x004f) return -1;
    return *reinterpret_cast<const uint16_t *>(block);
}

template <typename T> T vbe_field(const uint8_t *block, uint32_t offset) {
    T v;
    const uint8_t *p = block + offset;
    uint8_t *q = reinterpret_cast<uint8_t *>(&v);
    for (uint32_t i = 0; i < sizeof v; i++)
        q[i] = p[i];
    return v;
}

bool is_text(uint32_t attributes) {
    return (attributes & 0x15) == 0x05;
}
bool is_lfb_graphics(uint32_t attributes) {
    return (attributes & 0x99) == 0x99;
}

const mode_info *list_start() {
    video.heap = (video.heap + 1) & ~uint32_t(1);
    return setup_at<const mode_info>(video.heap);
}

void list_add(uint16_t mode, uint16_t x, uint16_t y, uint16_t depth) {
    *setup_at<mode_info>(video.heap) = mode_info{mode, x, y, depth};
    video.heap += sizeof(mode_info);
}

} // namespace

video_card video_card_table[VIDEO_CARDS] = {
    {"VGA", vga_set_mode, vga_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_set_mode, vesa_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_set_mode, bios_probe, nullptr, 0, 1, 0x100, 0x80},
};

bool video_heap_room(void) {
    uint32_t at = (video.heap + 1) & ~uint32_t(1);
    return heap_end >= at && heap_end - at >= sizeof(mode_info);
}

uint16_t crtc_port(void) {
    return (in8(0x3cc) & 1) ? 0x3d4 : 0x3b4;
}

void crtc_write(uint8_t value, uint16_t port, uint8_t index) {
    port_io_table.write16(uint16_t((value << 8) | index), port);
}

uint8_t crtc_read(uint16_t port, uint8_t index) {
    port_io_table.write8(index, port);
    return in8(uint16_t(port + 1));
}

uint32_t vga_probe(void) {
    boot_block &b = setup_block();
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x1200;
    in.bl = 0x10;
    int10(&in, &out);
    b.screen.ega_info = out.bx;
    uint32_t adapter = 0;
    if (out.bl != 0x10) {
        bios_regs_init(&in);
        in.ax = 0x1a00;
        int10(&in, &out);
        if (out.al == 0x1a) {
            adapter = 2;
            b.screen.video_type = VIDEO_TYPE_VGA_TEXT;
        } else {
            adapter = 1;
        }
    }
    video.adapter_class = adapter;
    static const char *const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    static const mode_info *const lists[] = {cga_modes, ega_modes, vga_modes};
    static const uint32_t counts[] = {1, 2, 7};
    video_card &card = video_card_table[0];
    card.name = names[adapter];
    card.modes = lists[adapter];
    return counts[adapter];
}

int vga_set_mode(const mode_info *mi) {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    int10(&in, &out);
    uint8_t bios_mode = (out.al & 0x7f) == 7 ? 7 : 3;
    bios_regs_init(&in);
    in.al = bios_mode;
    int10(&in, nullptr);
    video.restore_pending = 1;
    video.forced_columns = mi->x;
    video.forced_rows = mi->y;
    switch (mi->mode) {
    case 0x0f01: font_8x8(); break;
    case 0x0f02:
        int10_ax_bl(0x1201, 0x30); // 350 scan lines
        int10_ax_bl(0x0003, 0);
        font_8x8();
        break;
    case 0x0f03: font_8x14(); break;
    case 0x0f05:
        scan_480();
        vertical_end(480);
        break;
    case 0x0f06:
        scan_480();
        font_8x14();
        vertical_end(476);
        break;
    case 0x0f07:
        scan_480();
        font_8x8();
        vertical_end(480);
        break;
    default: break;
    }
    return 0;
}

uint32_t vesa_probe(void) {
    video_card &card = video_card_table[1];
    card.modes = list_start();
    uint8_t *ctrl = setup_area.vbe_controller;
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f00;
    in.di = setup_off(ctrl);
    int10(&in, &out);
    video.vbe_version = vbe_field<uint16_t>(ctrl, 4);
    if (out.ax != 0x004f || ctrl[0] != 'V' || ctrl[1] != 'E' || ctrl[2] != 'S' || ctrl[3] != 'A' ||
        video.vbe_version <= 0x0101)
        return 0;
    uint16_t offset = vbe_field<uint16_t>(ctrl, 0x0e);
    uint16_t segment = vbe_field<uint16_t>(ctrl, 0x10);
    uint32_t count = 0;
    // An unterminated list stops at the end of its segment.
    for (uint32_t at = offset; at <= 0xfffe && video_heap_room(); at += 2) {
        uint16_t number = far_read16(segment, uint16_t(at));
        if (number == 0xffff) break;
        if (number & 0xfe00) continue;
        int32_t attributes = vesa_mode_attributes(number);
        if (attributes < 0) continue;
        const uint8_t *mb = setup_area.vbe_mode;
        uint16_t x = vbe_field<uint16_t>(mb, 0x12), y = vbe_field<uint16_t>(mb, 0x14);
        if (is_text(uint32_t(attributes))) {
            list_add(uint16_t(0x200 + number), x, y, 0);
        } else if (is_lfb_graphics(uint32_t(attributes)) && (mb[0x1b] & ~0x02) == 4 &&
                   mb[0x18] == 1) {
            list_add(uint16_t(0x200 + number), x, y, mb[0x19]);
        } else {
            continue;
        }
        count++;
    }
    return count;
}

int vesa_set_mode(const mode_info *mi) {
    boot_block &b = setup_block();
    uint16_t number = uint16_t(mi->mode - 0x200);
    int32_t attributes = vesa_mode_attributes(number);
    if (attributes < 0) return -1;
    bool graphics;
    if (is_text(uint32_t(attributes))) {
        graphics = false;
    } else if (is_lfb_graphics(uint32_t(attributes))) {
        graphics = true;
        number |= 0x4000; // linear frame buffer
    } else {
        return -1;
    }
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f02;
    in.bx = number;
    int10(&in, &out);
    if (out.ax != 0x004f) return -1;
    video.graphic_mode = graphics;
    if (!graphics) {
        video.forced_columns = mi->x;
        video.forced_rows = mi->y;
        video.restore_pending = 1;
        return 0;
    }

    const uint8_t *mb = setup_area.vbe_mode;
    display_info &d = b.screen;
    d.video_type = VIDEO_TYPE_VESA_LFB;
    d.vesa_attributes = uint16_t(attributes);
    d.fb_line_length = vbe_field<uint16_t>(mb, 0x10);
    d.fb_width = vbe_field<uint16_t>(mb, 0x12);
    d.fb_height = vbe_field<uint16_t>(mb, 0x14);
    d.fb_depth = mb[0x19];
    d.fb_pages = mb[0x1d];
    d.fb_base_low = vbe_field<uint32_t>(mb, 0x28);
    // The eight colour sizes and positions, in the record's order; taken
    // from the record's base so that the writes stay inside one object.
    uint8_t *colours = reinterpret_cast<uint8_t *>(&d) + offsetof(display_info, red_size);
    for (uint32_t i = 0; i < 8; i++)
        colours[i] = mb[0x1f + i];
    d.fb_size = vbe_field<uint16_t>(setup_area.vbe_controller, 0x12);

    if (d.fb_depth <= 8) {
        uint8_t dac = 6;
        if (setup_area.vbe_controller[0x0a] & 1) {
            bios_regs_init(&in);
            in.ax = 0x4f08;
            in.bh = 8;
            int10(&in, &out);
            if (out.ax == 0x004f) dac = out.bh;
        }
        for (uint32_t i = 0; i < 8; i++)
            colours[i] = (i % 2) ? 0 : dac;
    }

    bios_regs_init(&in);
    in.ax = 0x4f0a;
    int10(&in, &out);
    if (out.ax == 0x004f) {
        d.vesa_pm_segment = out.es;
        d.vesa_pm_offset = out.di;
    }
    return 0;
}

int bios_set_mode(const mode_info *mi) {
    uint8_t m = uint8_t(mi->mode);
    bios_regs in, out;
    bios_regs_init(&in);
    in.al = m;
    int10(&in, nullptr);
    bios_regs_init(&in);
    in.ah = 0x0f;
    int10(&in, &out);
    video.restore_pending = 1;
    uint8_t now = out.al & 0x7f;
    if (now == m) return 0;
    uint8_t old = setup_block().screen.video_mode;
    if (now != old) {
        bios_regs_init(&in);
        in.al = old;
        int10(&in, nullptr);
    }
    return -1;
}

uint32_t bios_probe(void) {
    if (video.adapter_class != 1 && video.adapter_class != 2) return 0;
    uint8_t saved = setup_block().screen.video_mode;
    video_card &card = video_card_table[2];
    card.modes = list_start();
    uint32_t count = 0;
    for (uint32_t m = 0x14; m <= 0x7f && video_heap_room(); m++) {
        uint16_t number = uint16_t(0x100 + m);
        if (video_mode_defined(number)) continue;
        mode_info mi{number, 0, 0, 0};
        if (bios_set_mode(&mi)) continue;
        (void)in8(0x3da); // the attribute controller's flip-flop to its index state
        if (crtc_read(0x3c0, 0x10) & 1) continue; // graphics
        if (crtc_read(0x3ce, 0x06) & 1) continue;
        if (crtc_read(crtc_port(), 0x0f)) continue;
        list_add(number, far_read16(0, 0x44a), uint16_t(far_read8(0, 0x484) + 1), 0);
        count++;
    }
    mode_info back{saved, 0, 0, 0};
    bios_set_mode(&back);
    return count;
}
