// Choosing the screen mode the kernel starts with: the loader's request or
// the menu, the saved screen, and the screen's description for the kernel.
#include "video.h"

#include "console.h"

video_state video;

namespace {

constexpr uint32_t SAVE_LIMIT = 0x8000; // the text window at video_segment
constexpr uint16_t BLANK_CELL = 0x0720;
constexpr uint32_t MENU_SINGLE_COLUMN_MAX = 19;
constexpr uint32_t SCAN_VALUE = 0x1ccb7; // "scan" read as a mode number
constexpr uint32_t TIMEOUT_SECONDS = 30;
constexpr uint32_t TIMEOUT_TICKS = 546; // 30 s of the 18.2 Hz BIOS clock

struct saved_screen {
    uint32_t columns, rows, x, y;
    uint16_t data; // 0: nothing saved
} saved;

uint8_t bda8(uint16_t offset) {
    return far_read8(0, offset);
}
uint16_t bda16(uint16_t offset) {
    return far_read16(0, offset);
}

void int10(bios_regs *in, bios_regs *out) {
    bios_call(0x10, in, out);
}

bool key_pending() {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x01;
    bios_call(0x16, &in, &out);
    return !(out.eflags & EFLAGS_ZF);
}

uint8_t read_key() {
    bios_regs in, out;
    bios_regs_init(&in);
    bios_call(0x16, &in, &out);
    return out.al;
}

void flush_keys() {
    while (key_pending())
        read_key();
}

// BCD seconds of the clock, or -1 when the call fails.
int32_t rtc_seconds() {
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x02;
    bios_call(0x1a, &in, &out);
    if (out.eflags & EFLAGS_CF) return -1;
    return out.dh;
}

void save_screen() {
    boot_block &b = setup_block();
    saved.columns = b.screen.text_columns;
    saved.rows = b.screen.text_rows;
    saved.x = b.screen.cursor_x;
    saved.y = b.screen.cursor_y;
    saved.data = 0;
    uint32_t cells = saved.columns * saved.rows;
    if (cells * 2 > SAVE_LIMIT) return;
    if (heap_end < video.heap || heap_end - video.heap < (cells + 0x100) * 2) return;
    uint32_t data = (video.heap + 1) & ~uint32_t(1);
    video.heap = data + cells * 2;
    saved.data = uint16_t(data);
    copy_from_far(setup_at(data), video.segment, 0, cells * 2);
}

void restore_screen() {
    const boot_block &b = setup_block();
    uint32_t columns = b.screen.text_columns, rows = b.screen.text_rows;
    if (columns * rows * 2 > SAVE_LIMIT) return;
    uint32_t dst = 0;
    const uint16_t blank = BLANK_CELL;
    for (uint32_t r = 0; r < rows; r++) {
        uint32_t copied = 0;
        if (r < saved.rows) {
            copied = saved.columns < columns ? saved.columns : columns;
            copy_to_far(video.segment, uint16_t(dst), setup_at(saved.data + r * saved.columns * 2),
                        copied * 2);
        }
        for (uint32_t c = copied; c < columns; c++)
            copy_to_far(video.segment, uint16_t(dst + c * 2), &blank, 2);
        dst += columns * 2;
    }
    uint32_t x = saved.x, y = saved.y;
    if (x >= columns) x = columns - 1;
    if (y >= rows) y = rows - 1;
    bios_regs in;
    bios_regs_init(&in);
    in.ah = 0x02;
    in.dh = uint8_t(y);
    in.dl = uint8_t(x);
    int10(&in, nullptr);
    video_store_cursor();
}

uint32_t total_modes() {
    uint32_t total = 0;
    for (const video_card &c : video_card_table)
        total += c.count;
    return total;
}

void list_modes() {
    uint32_t columns = total_modes() <= MENU_SINGLE_COLUMN_MAX ? 1 : 3;
    for (uint32_t i = 0; i < columns; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');
    char ch = '0';
    uint32_t column = 0;
    for (const video_card &card : video_card_table) {
        const mode_info *mi = card_modes(card);
        for (uint32_t i = 0; i < card.count; i++, mi++) {
            if (!mi->x || !mi->y) continue;
            char res[12];
            if (mi->depth)
                setup_sprintf(res, "%dx%d", mi->y, mi->depth);
            else
                setup_sprintf(res, "%d", mi->y);
            uint32_t number = mi->mode ? mi->mode : (uint32_t(mi->y) << 8) + mi->x;
            setup_printf("%c %03X %4dx%-7s %-6s", ch, number, mi->x, res, card.name);
            if (++column == columns) {
                setup_putchar('\n');
                column = 0;
            }
            if (ch == '9')
                ch = 'a';
            else if (ch == 'z' || ch == ' ')
                ch = ' ';
            else
                ch++;
        }
    }
    if (column) setup_putchar('\n');
}

bool is_alnum(uint8_t c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

uint32_t read_mode_number() {
    setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    char entry[4];
    uint32_t n = 0;
    for (;;) {
        uint8_t key = read_key();
        if (key == '\r') break;
        if (key == 0x08) {
            if (n) {
                n--;
                setup_puts("\b \b");
            }
        } else if (is_alnum(key) && n < sizeof entry) {
            entry[n++] = char(key);
            setup_putchar(key);
        }
    }
    setup_putchar('\n');
    if (!n) return VIDEO_MODE_CURRENT;
    uint32_t value = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = uint8_t(entry[i]);
        uint32_t d = (c >= '0' && c <= '9') ? uint32_t(c - '0') : uint32_t((c | 0x20) - 'a' + 10);
        value = value * 16 + d;
    }
    return value;
}

uint16_t menu() {
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    flush_keys();
    for (;;) {
        int key = kbd_getchar_timeout();
        if (key == 0 || key == ' ') return VIDEO_MODE_CURRENT;
        if (key == '\r') break;
        setup_putchar(0x07);
    }
    for (;;) {
        list_modes();
        uint32_t value = read_mode_number();
        if (value != SCAN_VALUE) return uint16_t(value);
        video_probe_cards(1);
    }
}

} // namespace

void video_reset(void) {
    video = video_state{};
    saved = saved_screen{};
    for (video_card &c : video_card_table) {
        c.count = 0;
        c.modes = nullptr;
    }
    video_card_table[0].name = "VGA";
}

// Thirty changes of the clock's seconds, or 30 s of BIOS ticks when the
// clock fails or stands still, whichever comes first.
int kbd_getchar_timeout(void) {
    int32_t t = rtc_seconds();
    uint32_t n = TIMEOUT_SECONDS;
    uint16_t last_tick = bda16(0x46c);
    uint32_t ticks = 0;
    for (;;) {
        if (key_pending()) return read_key();
        int32_t now = rtc_seconds();
        if (now >= 0 && now != t) {
            t = now;
            if (!--n) return 0;
        }
        uint16_t tick = bda16(0x46c);
        if (tick != last_tick) {
            // The count starts again at midnight.
            ticks += tick > last_tick ? uint32_t(tick - last_tick) : tick;
            last_tick = tick;
            if (ticks >= TIMEOUT_TICKS) return 0;
        }
    }
}

void video_store_cursor(void) {
    boot_block &b = setup_block();
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x03;
    int10(&in, &out);
    b.screen.cursor_x = out.dl;
    b.screen.cursor_y = out.dh;
    if ((out.ch & 0x20) || (out.ch & 0x1f) > (out.cl & 0x1f)) b.screen.display_flags |= 1;
}

void video_store_mode_params(void) {
    boot_block &b = setup_block();
    video_store_cursor();
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    int10(&in, &out);
    b.screen.video_mode = out.al & 0x7f;
    b.screen.video_page = out.bh;
    video.segment = b.screen.video_mode == 7 ? 0xb000 : 0xb800;
    b.screen.font_height = bda16(0x485);
    uint32_t columns = bda16(0x44a);
    uint32_t rows = video.adapter_class ? bda8(0x484) + 1u : 25u;
    if (video.forced_columns) columns = video.forced_columns;
    if (video.forced_rows) rows = video.forced_rows;
    b.screen.text_columns = uint8_t(columns);
    b.screen.text_rows = uint8_t(rows);
}

void video_probe_cards(uint32_t unsafe) {
    if (video.probed[unsafe ? 1 : 0]) return;
    video.probed[unsafe ? 1 : 0] = 1;
    for (video_card &c : video_card_table)
        if (c.unsafe == unsafe) c.count = c.probe ? c.probe() : 0;
}

int video_mode_defined(uint16_t mode) {
    for (const video_card &c : video_card_table) {
        const mode_info *mi = card_modes(c);
        for (uint32_t i = 0; i < c.count; i++)
            if (mi[i].mode == mode) return 1;
    }
    return 0;
}

int video_set_mode(uint16_t mode) {
    if (mode == VIDEO_MODE_CURRENT) return 0;
    if (mode == VIDEO_MODE_NORMAL) mode = 0x0f00;
    if (mode == VIDEO_MODE_EXTENDED) mode = 0x0f01;
    uint16_t m = mode & 0x7fff;

    // The menu's numbers count only what the menu lists.
    uint32_t index = 0;
    const video_card *card = nullptr;
    mode_info entry{};
    for (const video_card &c : video_card_table) {
        const mode_info *mi = card_modes(c);
        for (uint32_t i = 0; i < c.count && !card; i++, mi++) {
            bool listed = mi->x && mi->y;
            if ((listed && m == index) || m == mi->mode || m == (mi->y << 8) + mi->x) {
                card = &c;
                entry = *mi;
            }
            if (listed) index++;
        }
        if (card) break;
    }
    if (!card) {
        for (const video_card &c : video_card_table)
            if (m >= c.extra_first && m < c.extra_first + c.extra_count) {
                card = &c;
                entry = mode_info{m, 0, 0, 0};
                break;
            }
        if (!card) return -1;
    }
    int err = card->set_mode(&entry);
    if (err) return err;

    if (mode & VIDEO_MODE_RECALC) {
        uint32_t font = bda8(0x485);
        uint32_t rows = video.forced_rows ? video.forced_rows : bda8(0x484) + 1u;
        uint32_t end = rows * font - 1;
        uint16_t port = crtc_port();
        crtc_write(crtc_read(port, 0x11) & 0x7f, port, 0x11);
        crtc_write(uint8_t(end), port, 0x12);
        crtc_write(
            uint8_t((crtc_read(port, 0x07) & 0xbd) | ((end >> 7) & 0x02) | ((end >> 3) & 0x40)),
            port, 0x07);
    }
    return 0;
}

void vesa_read_edid(void) {
    boot_block &b = setup_block();
    for (uint8_t &c : b.display_id_block)
        c = 0x13;
    if (video.vbe_version < 0x0200) return;
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f15;
    in.es = 0;
    int10(&in, &out);
    if (out.ax != 0x004f) return;
    bios_regs_init(&in);
    in.ax = 0x4f15;
    in.bl = 1;
    in.di = setup_off(b.display_id_block);
    int10(&in, nullptr);
}

extern "C" void setup_set_video(void) {
    boot_block &b = setup_block();
    uint16_t mode = b.header.video_mode_request;
    video.heap = setup_heap_start();
    if (!video.graphic_mode) video_store_mode_params();
    save_screen();
    video_probe_cards(0);
    for (;;) {
        if (mode == VIDEO_MODE_ASK) mode = menu();
        if (!video_set_mode(mode)) break;
        setup_printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_MODE_ASK;
    }
    b.header.video_mode_request = mode;
    vesa_read_edid();
    if (!video.graphic_mode) video_store_mode_params();
    if (video.restore_pending && !video.graphic_mode && saved.data) restore_screen();
}
