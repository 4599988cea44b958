#include "xz_private.h"

using namespace xz;

namespace {

constexpr uint32_t BCJ_X86 = 4;

const uint8_t bcj_mask_permits[8] = {1, 1, 1, 0, 1, 0, 0, 0};
const uint8_t bcj_mask_byte_index[8] = {0, 1, 2, 2, 3, 3, 3, 3};

XZ_INLINE bool extreme(uint8_t b) {
    return b == 0x00 || b == 0xFF;
}

uint64_t x86_convert(bcj_filter_state *s, uint8_t *b, uint64_t n) {
    uint64_t i = 0;
    int64_t prev = -1;
    uint32_t mask = s->prev_mask & 7;
    const uint64_t last = n - 4;

    while (i < last) {
        // Most bytes are no E8/E9: look at eight at a time for one that is
        // (the lowest zero byte of u is exact, higher ones may be false).
        while (i + 8 <= last) {
            uint64_t u = (load_le64(b + i) ^ 0xE8E8E8E8E8E8E8E8ull) & 0xFEFEFEFEFEFEFEFEull;
            uint64_t z = (u - 0x0101010101010101ull) & ~u & 0x8080808080808080ull;
            if (z) {
                i += uint64_t(__builtin_ctzll(z)) >> 3;
                break;
            }
            i += 8;
        }
        if (i >= last) break;
        if ((b[i] & 0xFE) != 0xE8) {
            i++;
            continue;
        }
        uint64_t d = uint64_t(int64_t(i) - prev);
        if (d > 3) {
            mask = 0;
        } else {
            mask = (mask << (d - 1)) & 7;
            if (mask != 0) {
                uint8_t t = b[i + 4 - bcj_mask_byte_index[mask]];
                if (!bcj_mask_permits[mask] || extreme(t)) {
                    prev = int64_t(i);
                    mask = (mask << 1) | 1;
                    i++;
                    continue;
                }
            }
        }
        prev = int64_t(i);
        if (extreme(b[i + 4])) {
            uint32_t src = load_le32(b + i + 1);
            uint32_t dest;
            for (;;) {
                dest = src - (s->stream_pos + uint32_t(i) + 5);
                if (mask == 0) break;
                uint32_t j = uint32_t(bcj_mask_byte_index[mask]) * 8;
                if (!extreme(uint8_t(dest >> (24 - j)))) break;
                src = dest ^ ((1u << (32 - j)) - 1);
            }
            dest = (dest & 0x01FFFFFF) | (0u - (dest & 0x01000000));
            store_le32(b + i + 1, dest);
            i += 5;
        } else {
            mask = (mask << 1) | 1;
            i++;
        }
    }
    uint64_t d = uint64_t(int64_t(i) - prev);
    s->prev_mask = d > 3 ? 0 : mask << (d - 1);
    return i;
}

void flush_filtered(bcj_filter_state *s, xz_buffer *b) {
    uint64_t n = min_of(s->filtered, b->out_size - b->out_pos);
    if (n) memcpy(b->out + b->out_pos, s->temp_buffer, n);
    b->out_pos += n;
    s->filtered -= n;
    s->temp_size -= n;
    memmove(s->temp_buffer, s->temp_buffer + n, s->temp_size);
}

} // namespace

namespace xz {

void bcj_reset(bcj_filter_state *s) {
    s->filter_type = BCJ_X86;
    s->last_result = XZ_RESULT_OK;
    s->stream_pos = 0;
    s->prev_mask = 0;
    s->filtered = 0;
    s->temp_size = 0;
}

void bcj_x86_apply(bcj_filter_state *s, uint8_t *bytes, uint64_t *pos, uint64_t end) {
    if (s->filter_type != BCJ_X86 || end - *pos <= 4) return;
    uint64_t k = x86_convert(s, bytes + *pos, end - *pos);
    *pos += k;
    s->stream_pos += uint32_t(k);
}

xz_result bcj_run(bcj_filter_state *s, lzma2_decoder_state *lzma2, xz_buffer *b) {
    if (s->filtered > 0) {
        flush_filtered(s, b);
        if (s->filtered > 0) return XZ_RESULT_OK;
        if (s->last_result == XZ_RESULT_STREAM_END) return XZ_RESULT_STREAM_END;
    }

    if (s->temp_size < b->out_size - b->out_pos || s->temp_size == 0) {
        uint64_t mark = b->out_pos;
        // The output may be absent (null, size 0): copy nothing then.
        if (s->temp_size) memcpy(b->out + b->out_pos, s->temp_buffer, s->temp_size);
        b->out_pos += s->temp_size;

        s->last_result = lzma2_decode_chunks(lzma2, b);
        if (s->last_result != XZ_RESULT_OK && s->last_result != XZ_RESULT_STREAM_END)
            return xz_result(s->last_result);
        if (s->last_result == XZ_RESULT_OK && s->single_call) return XZ_RESULT_OK;

        bcj_x86_apply(s, b->out, &mark, b->out_pos);
        if (s->last_result == XZ_RESULT_STREAM_END) return XZ_RESULT_STREAM_END;

        s->temp_size = b->out_pos - mark;
        b->out_pos -= s->temp_size;
        if (s->temp_size) memcpy(s->temp_buffer, b->out + b->out_pos, s->temp_size);
        if (b->out_pos + s->temp_size < b->out_size) return XZ_RESULT_OK;
    }

    if (b->out_pos < b->out_size) {
        s->saved_output = bcj_saved_output{b->out, b->out_pos, b->out_size};
        b->out = s->temp_buffer;
        b->out_pos = s->temp_size;
        b->out_size = sizeof(s->temp_buffer);

        s->last_result = lzma2_decode_chunks(lzma2, b);
        s->temp_size = b->out_pos;
        b->out = s->saved_output.out;
        b->out_pos = s->saved_output.out_pos;
        b->out_size = s->saved_output.out_size;
        if (s->last_result != XZ_RESULT_OK && s->last_result != XZ_RESULT_STREAM_END)
            return xz_result(s->last_result);

        bcj_x86_apply(s, s->temp_buffer, &s->filtered, s->temp_size);
        if (s->last_result == XZ_RESULT_STREAM_END) s->filtered = s->temp_size;
        flush_filtered(s, b);
        if (s->filtered > 0) return XZ_RESULT_OK;
    }
    return xz_result(s->last_result);
}

} // namespace xz
