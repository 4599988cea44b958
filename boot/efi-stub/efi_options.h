// The command-line options that change the stub's own behaviour
// (efi_options.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"
#include "soft_reserve.h"

struct graphics_request_record {
    uint32_t kind; // 0 none, 1 mode, 2 resolution, 3 auto, 4 list
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
};

extern "C" {
extern uint8_t stub_flag_nokaslr;
extern uint8_t stub_flag_noinitrd;
extern uint8_t stub_flag_no5lvl;
extern uint8_t stub_flag_nochunk;
extern uint8_t stub_flag_nosoftreserve;
extern uint8_t stub_flag_stop_pci_dma;
extern graphics_request_record graphics_request;
efi_status efi_parse_cmdline_options(const char *cmdline);
void efi_parse_video_option(const char *text);
bool str_starts_with(const char *text, const char *prefix);
}
