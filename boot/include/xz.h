// The .xz stream decoder of the boot image (one Stream, Check None or CRC32,
// LZMA2 optionally behind the x86 branch converter). The same sources build
// freestanding into the image and hosted into the tools and tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum xz_result : uint32_t {
    XZ_RESULT_OK = 0,
    XZ_RESULT_STREAM_END = 1,
    XZ_RESULT_UNSUPPORTED_CHECK = 2,
    XZ_RESULT_NO_MEMORY = 3,
    XZ_RESULT_MEMORY_LIMIT = 4,
    XZ_RESULT_BAD_FORMAT = 5,
    XZ_RESULT_BAD_OPTIONS = 6,
    XZ_RESULT_CORRUPT = 7,
    XZ_RESULT_NO_PROGRESS = 8,
};

enum xz_decode_mode : uint32_t {
    XZ_MODE_SINGLE_CALL = 0,
    XZ_MODE_PREALLOCATED = 1,
    XZ_MODE_DYNAMIC = 2,
};

// Input and output may overlap (the image decodes its payload in place), as
// long as the output never overtakes the input still to be read.
struct xz_buffer {
    const uint8_t *in;
    uint64_t in_pos;
    uint64_t in_size;
    uint8_t *out;
    uint64_t out_pos;
    uint64_t out_size;
};

struct xz_decoder_state;

extern uint32_t xz_crc32_table[256];

void crc32_table_init(void);
uint32_t xz_crc32(const uint8_t *bytes, size_t length, uint32_t crc);

xz_decoder_state *xz_decoder_create(uint32_t mode, uint32_t dictionary_max);
xz_result xz_decode_buffer(xz_decoder_state *state, xz_buffer *buffer);
void xz_reset_stream(xz_decoder_state *state);
void xz_decoder_destroy(xz_decoder_state *state);
}

// The result's name, as the tools print it.
inline const char *xz_result_name(xz_result r) {
    switch (r) {
    case XZ_RESULT_OK: return "XZ_RESULT_OK";
    case XZ_RESULT_STREAM_END: return "XZ_RESULT_STREAM_END";
    case XZ_RESULT_UNSUPPORTED_CHECK: return "XZ_RESULT_UNSUPPORTED_CHECK";
    case XZ_RESULT_NO_MEMORY: return "XZ_RESULT_NO_MEMORY";
    case XZ_RESULT_MEMORY_LIMIT: return "XZ_RESULT_MEMORY_LIMIT";
    case XZ_RESULT_BAD_FORMAT: return "XZ_RESULT_BAD_FORMAT";
    case XZ_RESULT_BAD_OPTIONS: return "XZ_RESULT_BAD_OPTIONS";
    case XZ_RESULT_CORRUPT: return "XZ_RESULT_CORRUPT";
    case XZ_RESULT_NO_PROGRESS: return "XZ_RESULT_NO_PROGRESS";
    }
    return "XZ_RESULT_UNKNOWN";
}
