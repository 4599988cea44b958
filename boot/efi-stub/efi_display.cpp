// Display set-up: the record is cleared, then filled from a Graphics Output
// Protocol instance (with the mode the "video=efifb:" option asks for), or
// from the older UGA draw protocol when no GOP instance is usable.
#include "efi_display.h"

#include "boot_string.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_options.h"

namespace {

constexpr uint64_t LIST_WAIT_US = 10000000;

// Only the three formats with a frame buffer; anything else, negative
// values included, describes no memory the kernel could draw into.
bool usable_format(int32_t format) {
    return format >= 0 && format <= 2;
}

// The record QueryMode hands out is copied and given back at once. A null
// record or one shorter than ours counts as a failed query.
bool query_mode(uint64_t gop, uint32_t mode, efi_gop_mode_info *out) {
    uint64_t size = 0, info = 0;
    if (efi_gop_query_mode(gop, mode, &size, &info) != EFI_SUCCESS) return false;
    if (!info) return false;
    bool whole = size >= sizeof(efi_gop_mode_info);
    if (whole) memcpy(out, reinterpret_cast<const void *>(uintptr_t(info)), sizeof *out);
    efi_bs_free_pool(info);
    return whole;
}

const uint32_t *masks_of(const efi_gop_mode_info &info) {
    return &info.red_mask;
}

uint8_t depth_of(const efi_gop_mode_info &info) {
    return gop_pixel_depth(info.pixel_format, masks_of(info));
}

bool matches(const efi_gop_mode_info &info, const graphics_request_record &r) {
    return info.horizontal_resolution == r.mode_or_width && info.vertical_resolution == r.height &&
           (r.pixel_format < 0 || info.pixel_format == r.pixel_format) &&
           (r.depth == 0 || r.depth == depth_of(info));
}

uint32_t choose_by_number(uint64_t gop, const efi_gop_mode_view &m) {
    uint32_t wanted = graphics_request.mode_or_width;
    if (wanted == m.mode) return m.mode;
    efi_gop_mode_info info;
    if (wanted >= m.max_mode) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Requested mode is invalid\n");
    } else if (!query_mode(gop, wanted, &info)) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Couldn't get mode information\n");
    } else if (!usable_format(info.pixel_format)) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Invalid PixelFormat\n");
    } else {
        return wanted;
    }
    return m.mode;
}

uint32_t choose_by_resolution(uint64_t gop, const efi_gop_mode_view &m,
                              const efi_gop_mode_info &current) {
    if (matches(current, graphics_request)) return m.mode;
    for (uint32_t n = 0; n < m.max_mode; n++) {
        efi_gop_mode_info info;
        if (n == m.mode || !query_mode(gop, n, &info) || !usable_format(info.pixel_format))
            continue;
        if (matches(info, graphics_request)) return n;
    }
    efi_log_printf(EFI_LOG_ERR "ERROR: Couldn't find requested mode\n");
    return m.mode;
}

uint32_t choose_largest(uint64_t gop, const efi_gop_mode_view &m,
                        const efi_gop_mode_info &current) {
    uint32_t best = m.mode;
    uint32_t best_area = current.horizontal_resolution * current.vertical_resolution;
    uint8_t best_depth = depth_of(current);
    for (uint32_t n = 0; n < m.max_mode; n++) {
        efi_gop_mode_info info;
        if (n == m.mode || !query_mode(gop, n, &info) || !usable_format(info.pixel_format))
            continue;
        uint32_t area = info.horizontal_resolution * info.vertical_resolution;
        uint8_t depth = depth_of(info);
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = n;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

void list_modes(uint64_t gop, const efi_gop_mode_view &m) {
    efi_log_printf("Available graphics modes are 0-%u\n", m.max_mode - 1);
    firmware_puts("  * = current mode\n  - = unusable mode\n");
    for (uint32_t n = 0; n < m.max_mode; n++) {
        efi_gop_mode_info info;
        if (!query_mode(gop, n, &info)) continue;
        const char *name = "xxx";
        uint8_t depth = 0;
        switch (info.pixel_format) {
        case 0: name = "rgb"; break;
        case 1: name = "bgr"; break;
        case 2:
            name = "";
            depth = depth_of(info);
            break;
        case 3: name = "blt"; break;
        }
        efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n, n == m.mode ? '*' : ' ',
                       usable_format(info.pixel_format) ? ' ' : '-', info.horizontal_resolution,
                       info.vertical_resolution, name, depth);
    }
    firmware_puts("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status status = efi_wait_key_or_timeout(LIST_WAIT_US, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_bs_stall(LIST_WAIT_US);
    }
}

uint32_t choose_mode(uint64_t gop, const efi_gop_mode_view &m, const efi_gop_mode_info &current) {
    switch (graphics_request.kind) {
    case 1: return choose_by_number(gop, m);
    case 2: return choose_by_resolution(gop, m, current);
    case 3: return choose_largest(gop, m, current);
    case 4: list_modes(gop, m); return m.mode;
    default: return m.mode;
    }
}

void fill_from_gop(display_info *s, const efi_gop_mode_view &m, const efi_gop_mode_info &info) {
    s->video_type = 0x70;
    s->fb_width = uint16_t(info.horizontal_resolution);
    s->fb_height = uint16_t(info.vertical_resolution);
    s->fb_base_low = uint32_t(m.frame_buffer_base);
    s->fb_base_high = uint32_t(m.frame_buffer_base >> 32);
    if (info.pixel_format == 2) {
        gop_mask_to_field(info.red_mask, &s->red_pos, &s->red_size);
        gop_mask_to_field(info.green_mask, &s->green_pos, &s->green_size);
        gop_mask_to_field(info.blue_mask, &s->blue_pos, &s->blue_size);
        gop_mask_to_field(info.reserved_mask, &s->reserved_pos, &s->reserved_size);
        s->fb_depth = uint16_t(s->red_size + s->green_size + s->blue_size + s->reserved_size);
        s->fb_line_length = uint16_t((uint32_t(s->fb_depth) * info.pixels_per_scan_line) / 8);
    } else {
        bool rgb = info.pixel_format == 0;
        s->red_pos = rgb ? 0 : 16;
        s->blue_pos = rgb ? 16 : 0;
        s->green_pos = 8;
        s->reserved_pos = 24;
        s->red_size = s->green_size = s->blue_size = s->reserved_size = 8;
        s->fb_depth = 32;
        s->fb_line_length = uint16_t(info.pixels_per_scan_line * 4);
    }
    s->fb_size = uint32_t(s->fb_line_length) * s->fb_height;
    s->fb_pages = 1;
    s->fb_capabilities = s->fb_base_high ? 3 : 1;
}

// An instance without a Mode structure or current-mode record is passed
// over like one whose current mode has no frame buffer.
bool current_mode_usable(uint64_t gop) {
    efi_gop_mode_view m;
    if (!efi_gop_read_mode(gop, &m) || !m.info) return false;
    auto *info = reinterpret_cast<const efi_gop_mode_info *>(uintptr_t(m.info));
    return usable_format(info->pixel_format);
}

} // namespace

extern "C" uint8_t gop_pixel_depth(int32_t pixel_format, const uint32_t *masks) {
    if (pixel_format != 2) return 32;
    uint32_t all = masks[0] | masks[1] | masks[2] | masks[3];
    uint8_t position, size;
    gop_mask_to_field(all, &position, &size);
    return size;
}

extern "C" void gop_mask_to_field(uint32_t mask, uint8_t *position, uint8_t *size) {
    if (!mask) {
        *position = *size = 0;
        return;
    }
    uint8_t low = uint8_t(__builtin_ctz(mask));
    uint8_t high = uint8_t(31 - __builtin_clz(mask));
    *position = low;
    *size = uint8_t(high - low + 1);
}

extern "C" efi_status efi_wait_key_or_timeout(uint64_t timeout_us, efi_input_key *key) {
    uint64_t con_in = efi_systab_con_in();
    if (!con_in) return EFI_UNSUPPORTED;
    uint64_t timer;
    efi_status status = efi_bs_create_event(EFI_EVT_TIMER, 0, &timer);
    if (status != EFI_SUCCESS) return status;
    status = efi_bs_set_timer(timer, EFI_TIMER_RELATIVE, timeout_us * 10);
    if (status != EFI_SUCCESS) {
        efi_bs_close_event(timer);
        return status;
    }
    uint64_t events[2] = {efi_con_in_wait_for_key(con_in), timer};
    uint64_t index = 0;
    status = efi_bs_wait_for_event(2, events, &index);
    if (status == EFI_SUCCESS)
        status = index == 0 ? efi_con_in_read_key_stroke(con_in, key) : EFI_TIMEOUT;
    efi_bs_close_event(timer);
    return status;
}

extern "C" efi_status efi_configure_gop(display_info *screen, const efi_guid *protocol,
                                        uint64_t probe_size) {
    uint64_t buffer, count;
    bool allocation_failed;
    efi_status status =
        efi_fill_handle_buffer(protocol, probe_size, &buffer, &count, &allocation_failed);
    if (status != EFI_SUCCESS) return status;
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(buffer, i);
        uint64_t gop = 0, console = 0;
        if (efi_bs_handle_protocol(handle, protocol, &gop) != EFI_SUCCESS || !gop) continue;
        if (!current_mode_usable(gop)) continue;
        if (efi_bs_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (!chosen) chosen = gop;
    }
    if (!chosen) {
        efi_bs_free_pool(buffer);
        return EFI_NOT_FOUND;
    }

    efi_gop_mode_view m;
    efi_gop_read_mode(chosen, &m);
    efi_gop_mode_info current;
    memcpy(&current, reinterpret_cast<const void *>(uintptr_t(m.info)), sizeof current);
    uint32_t wanted = choose_mode(chosen, m, current);
    if (wanted != m.mode && efi_gop_set_mode(chosen, wanted) != EFI_SUCCESS)
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to set requested mode\n");

    // SetMode may have moved the Mode structure's contents.
    if (efi_gop_read_mode(chosen, &m) && m.info) {
        efi_gop_mode_info now;
        memcpy(&now, reinterpret_cast<const void *>(uintptr_t(m.info)), sizeof now);
        fill_from_gop(screen, m, now);
    }
    efi_bs_free_pool(buffer);
    return EFI_SUCCESS;
}

extern "C" void efi_configure_uga(display_info *screen) {
    uint64_t probe, buffer, count;
    bool allocation_failed;
    if (efi_probe_handles(&EFI_UGA_DRAW_PROTOCOL_GUID, &probe) != EFI_BUFFER_TOO_SMALL ||
        efi_fill_handle_buffer(&EFI_UGA_DRAW_PROTOCOL_GUID, probe, &buffer, &count,
                               &allocation_failed) != EFI_SUCCESS)
        return;
    uint32_t width = 0, height = 0;
    bool candidate = false;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(buffer, i);
        uint64_t uga = 0, pci_io = 0;
        if (efi_bs_handle_protocol(handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS ||
            !uga)
            continue;
        efi_bs_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io);
        uint32_t w, h, depth, refresh;
        if (efi_uga_get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS) continue;
        if (candidate && !pci_io) continue;
        width = w;
        height = h;
        if (pci_io) break;
        candidate = true;
    }
    if (width || height) {
        screen->video_type = 0x70;
        screen->fb_depth = 32;
        screen->fb_width = uint16_t(width);
        screen->fb_height = uint16_t(height);
        screen->red_size = 8;
        screen->red_pos = 16;
        screen->green_size = 8;
        screen->green_pos = 8;
        screen->blue_size = 8;
        screen->blue_pos = 0;
        screen->reserved_size = 8;
        screen->reserved_pos = 24;
    }
    efi_bs_free_pool(buffer);
}

extern "C" void efi_setup_display(boot_block *block) {
    display_info *screen = &block->screen;
    memset(screen, 0, sizeof *screen);
    uint64_t probe;
    if (efi_probe_handles(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &probe) == EFI_BUFFER_TOO_SMALL &&
        efi_configure_gop(screen, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, probe) == EFI_SUCCESS)
        return;
    efi_configure_uga(screen);
}
