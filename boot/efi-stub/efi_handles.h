// Buffers of the handles that offer a protocol (efi_handles.cpp).
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
// Fills a buffer the caller allocated after its size probe. The count comes
// from the size the filling call reported, never above the buffer: fewer
// handles than probed leave the rest of the buffer unread.
efi_status efi_fill_handle_buffer(const efi_guid *protocol, uint64_t buffer, uint64_t buffer_size,
                                  uint64_t *count);
// Entry `index` in the firmware's width.
uint64_t efi_handle_at(uint64_t buffer, uint64_t index);
}
