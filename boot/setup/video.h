// Video mode selection and the three drivers behind it.
#pragma once

#include "setup.h"

struct mode_info {
    uint16_t mode;
    uint16_t x;     // columns or pixels
    uint16_t y;     // rows or pixels
    uint16_t depth; // bits per pixel, 0 = text
};

struct video_card {
    const char *name;
    int (*set_mode)(const mode_info *mi);
    uint32_t (*probe)(void);
    const mode_info *modes;
    uint32_t count;
    uint32_t unsafe;
    uint16_t extra_first;
    uint16_t extra_count;
};

constexpr uint32_t VIDEO_CARDS = 3;
extern video_card video_card_table[VIDEO_CARDS];

enum : uint16_t {
    VIDEO_MODE_NORMAL = 0xffff,
    VIDEO_MODE_EXTENDED = 0xfffe,
    VIDEO_MODE_ASK = 0xfffd,
    VIDEO_MODE_CURRENT = 0x0f04,
    VIDEO_MODE_RECALC = 0x8000,
};

struct video_state {
    uint32_t heap; // next free heap offset
    uint32_t graphic_mode;
    uint32_t restore_pending;
    uint32_t adapter_class;
    uint32_t forced_columns;
    uint32_t forced_rows;
    uint16_t segment;
    uint16_t vbe_version;
    uint8_t probed[2];
};
extern video_state video;

inline const mode_info *card_modes(const video_card &c) {
    return c.modes;
}

// Room for one more 8-byte entry at video.heap (made even first).
bool video_heap_room(void);

uint32_t vga_probe(void);
int vga_set_mode(const mode_info *mi);
uint32_t vesa_probe(void);
int vesa_set_mode(const mode_info *mi);
uint32_t bios_probe(void);
int bios_set_mode(const mode_info *mi);

uint16_t crtc_port(void);
void crtc_write(uint8_t value, uint16_t port, uint8_t index);
uint8_t crtc_read(uint16_t port, uint8_t index);

int video_set_mode(uint16_t mode);
void video_probe_cards(uint32_t unsafe);
int video_mode_defined(uint16_t mode);
void video_store_mode_params(void);
void video_store_cursor(void);
void vesa_read_edid(void);
int kbd_getchar_timeout(void);
// Forgets all video state (the host tests boot many times).
void video_reset(void);
