/*
 * Turns LZMA2 chunks into output and can resume wherever input or output ran out.
 * lzma2_begin_block must run first for each block: it sizes the dictionary and demands that the
 * first chunk reset it. lzma2_decode_chunks then walks a state machine through the chunk headers,
 * giving stored chunks to dict_copy_stored and compressed ones to run_lzma. Decoded bytes land in
 * the dictionary and are copied out from there, except in single-call mode, where the dictionary
 * is the caller's output itself.
 */
#include "xz_private.h"

using namespace xz;

namespace {

// In single-call mode the dictionary is the rest of the output buffer; in the other modes
// lzma2_begin_block has already set end. With full at 0, matches cannot reach older bytes.
void dict_reset(lz_dictionary *d, const xz_buffer *b) {
    if (d->mode == XZ_MODE_SINGLE_CALL) {
        d->buffer = b->out + b->out_pos;
        d->end = b->out_size - b->out_pos;
    }
    d->start = 0;
    d->pos = 0;
    d->full = 0;
    d->limit = 0;
}

void dict_set_limit(lz_dictionary *d, uint64_t n) {
    // Comparing n with the space left avoids an overflow of pos + n.
    d->limit = n < d->end - d->pos ? d->pos + n : d->end;
}

uint64_t dict_flush(lz_dictionary *d, xz_buffer *b) {
    // Taken before pos may wrap to 0. The bytes from start are contiguous, as the limit never lies
    // past end.
    uint64_t n = d->pos - d->start;
    if (d->mode != XZ_MODE_SINGLE_CALL) {
        if (d->pos == d->end) d->pos = 0;
        // A caller may pass no output buffer at all (null, size 0).
        if (n) memcpy(b->out + b->out_pos, d->buffer + d->start, n);
    }
    d->start = d->pos;
    b->out_pos += n;
    return n;
}

// Stored data may overlap the output when the image decodes in place.
void dict_copy_stored(lzma2_decoder_state *s, xz_buffer *b) {
    lz_dictionary *d = &s->dict;
    while (s->packed_left > 0) {
        if (b->out_pos == b->out_size) return;
        uint64_t n = min_of(b->in_size - b->in_pos, b->out_size - b->out_pos);
        // Stopping at end keeps the copy contiguous; the next pass continues at the wrapped
        // position.
        n = min_of(n, d->end - d->pos);
        n = min_of(n, uint64_t(s->packed_left));
        s->packed_left -= n;
        memmove(d->buffer + d->pos, b->in + b->in_pos, n);
        d->pos += n;
        if (d->full < d->pos) d->full = d->pos;
        if (d->mode != XZ_MODE_SINGLE_CALL) {
            if (d->pos == d->end) d->pos = 0;
            memmove(b->out + b->out_pos, b->in + b->in_pos, n);
        }
        d->start = d->pos;
        b->out_pos += n;
        b->in_pos += n;
        if (b->in_pos == b->in_size) return;
    }
}

// q packs (pb * 5 + lp) * 9 + lc. For 93, pb is 2, r is 3, lp is 0 and lc is 3, so pos_mask
// becomes 3 and literal_pos_mask 0.
bool decode_properties(lzma2_decoder_state *s, uint8_t q) {
    if (q > 224) return false;
    uint32_t pb = q / 45;
    uint32_t r = q % 45;
    uint32_t lp = r / 9;
    uint32_t lc = r % 9;
    // lc + lp bits select the literal coder, and 4 bits reach exactly the 16 in the table.
    if (lc + lp > 4) return false;
    s->pos_mask = (1u << pb) - 1;
    s->literal_pos_mask = (1u << lp) - 1;
    s->lc = lc;
    lzma_reset(s);
    return true;
}

// Feeds the LZMA decoder so that it never reads past the end of the input:
// straight from the caller's buffer while enough bytes remain, else from the
// staging buffer (zero-padded after a chunk's last byte).
bool run_lzma(lzma2_decoder_state *s, xz_buffer *b) {
    range_decoder *rc = &s->rc;
    uint64_t in_left = b->in_size - b->in_pos;

    // Staged bytes precede those in the caller's buffer. With packed_left at 0 the range coder can
    // still hold symbols, which then decode against padding.
    if (s->stage_size > 0 || s->packed_left == 0) {
        uint64_t tmp = min_of(uint64_t(2 * LZMA_SYMBOL_INPUT_MAX - s->stage_size),
                              uint64_t(s->packed_left - s->stage_size));
        tmp = min_of(tmp, in_left);
        memcpy(s->stage_buffer + s->stage_size, b->in + b->in_pos, tmp);
        uint64_t have = s->stage_size + tmp;
        if (have == s->packed_left) {
            // The whole rest of the chunk is staged. A symbol may start as late as have, so zeros
            // must follow for it to read.
            memset(s->stage_buffer + have, 0, LZMA_STAGE_SIZE - have);
            rc->input_limit = have;
        } else if (have < LZMA_SYMBOL_INPUT_MAX) {
            // Too little for one symbol: keep the bytes and wait for more input.
            s->stage_size = uint32_t(have);
            b->in_pos += tmp;
            return true;
        } else {
            rc->input_limit = have - LZMA_SYMBOL_INPUT_MAX;
        }
        rc->input = s->stage_buffer;
        rc->input_pos = 0;
        if (!lzma_decode_symbols(s) || rc->input_pos > have) return false;
        s->packed_left -= uint32_t(rc->input_pos);
        // stage_size still counts only bytes staged by earlier calls, and in_pos has not moved for
        // the new ones. If decoding ended within the old bytes, the new ones are simply copied
        // again next time.
        if (rc->input_pos < s->stage_size) {
            s->stage_size -= uint32_t(rc->input_pos);
            memmove(s->stage_buffer, s->stage_buffer + rc->input_pos, s->stage_size);
            return true;
        }
        // With 5 old bytes and 12 consumed, 7 came from the caller's input.
        b->in_pos += rc->input_pos - s->stage_size;
        s->stage_size = 0;
        in_left = b->in_size - b->in_pos;
    }

    if (in_left >= LZMA_SYMBOL_INPUT_MAX) {
        rc->input = b->in;
        rc->input_pos = b->in_pos;
        if (in_left >= uint64_t(s->packed_left) + LZMA_SYMBOL_INPUT_MAX)
            rc->input_limit = b->in_pos + s->packed_left;
        else
            rc->input_limit = b->in_size - LZMA_SYMBOL_INPUT_MAX;
        if (!lzma_decode_symbols(s)) return false;
        uint64_t used = rc->input_pos - b->in_pos;
        // The last symbol ran into bytes that follow this chunk.
        if (used > s->packed_left) return false;
        s->packed_left -= uint32_t(used);
        b->in_pos = rc->input_pos;
        in_left = b->in_size - b->in_pos;
    }

    if (in_left < LZMA_SYMBOL_INPUT_MAX) {
        uint64_t n = min_of(in_left, uint64_t(s->packed_left));
        memcpy(s->stage_buffer, b->in + b->in_pos, n);
        s->stage_size = uint32_t(n);
        b->in_pos += n;
    }
    return true;
}

} // namespace

namespace xz {

xz_result lzma2_begin_block(lzma2_decoder_state *s, uint8_t p) {
    if (p > 39) return XZ_RESULT_BAD_OPTIONS;
    lz_dictionary *d = &s->dict;
    // p = 0 gives 2 << 11 = 4 KiB, p = 1 gives 6 KiB and p = 39 gives 3 GiB; p = 40 would overflow
    // 32 bits.
    d->size = (2u + (p & 1u)) << (p / 2 + 11);
    if (d->mode != XZ_MODE_SINGLE_CALL) {
        if (d->size > d->size_max) return XZ_RESULT_MEMORY_LIMIT;
        d->end = d->size;
        // The buffer only grows: a smaller block reuses it. After a failed allocation, allocated
        // is 0, so the next block tries again.
        if (d->mode == XZ_MODE_DYNAMIC && d->size > d->allocated) {
            d->allocated = d->size;
            if (d->buffer) boot_free(d->buffer);
            d->buffer = static_cast<uint8_t *>(boot_malloc(int32_t(d->size)));
            if (!d->buffer) {
                d->allocated = 0;
                return XZ_RESULT_NO_MEMORY;
            }
        }
    }
    s->chunk_state = LZMA2_STATE_CONTROL;
    s->need_dictionary_reset = 1;
    s->stage_size = 0;
    return XZ_RESULT_OK;
}

xz_result lzma2_decode_chunks(lzma2_decoder_state *s, xz_buffer *b) {
    // The LZMA state also runs without input, because the stage, the range coder or a cut match
    // may still yield output.
    while (b->in_pos < b->in_size || s->chunk_state == LZMA2_STATE_LZMA) {
        switch (s->chunk_state) {
        case LZMA2_STATE_CONTROL: {
            uint8_t c = b->in[b->in_pos++];
            if (c == 0x00) return XZ_RESULT_STREAM_END;
            if (c >= 0xE0 || c == 0x01) {
                s->need_properties = 1;
                s->need_dictionary_reset = 0;
                dict_reset(&s->dict, b);
            } else if (s->need_dictionary_reset) {
                return XZ_RESULT_CORRUPT;
            }
            if (c >= 0x80) {
                // Bits 16 to 20 of the size; two more bytes and 1 complete it. Control 0xE1
                // followed by 0x23 and 0x45 gives 0x12345 + 1 = 74566 bytes.
                s->unpacked_left = uint32_t(c & 0x1F) << 16;
                s->chunk_state = LZMA2_STATE_UNPACKED_1;
                if (c >= 0xC0) {
                    s->need_properties = 0;
                    s->next_chunk_state = LZMA2_STATE_PROPERTIES;
                } else {
                    if (s->need_properties) return XZ_RESULT_CORRUPT;
                    s->next_chunk_state = LZMA2_STATE_RANGE_INIT;
                    // From 0xA0 the coder state is reset under the current properties; below that
                    // it carries on from the previous LZMA chunk. From 0xC0, decode_properties
                    // does the reset.
                    if (c >= 0xA0) lzma_reset(s);
                }
            } else {
                if (c > 2) return XZ_RESULT_CORRUPT;
                s->chunk_state = LZMA2_STATE_PACKED_1;
                s->next_chunk_state = LZMA2_STATE_STORED;
            }
            break;
        }
        case LZMA2_STATE_UNPACKED_1:
            s->unpacked_left += uint32_t(b->in[b->in_pos++]) << 8;
            s->chunk_state = LZMA2_STATE_UNPACKED_2;
            break;
        case LZMA2_STATE_UNPACKED_2:
            s->unpacked_left += uint32_t(b->in[b->in_pos++]) + 1;
            s->chunk_state = LZMA2_STATE_PACKED_1;
            break;
        case LZMA2_STATE_PACKED_1:
            s->packed_left = uint32_t(b->in[b->in_pos++]) << 8;
            s->chunk_state = LZMA2_STATE_PACKED_2;
            break;
        case LZMA2_STATE_PACKED_2:
            s->packed_left += uint32_t(b->in[b->in_pos++]) + 1;
            s->chunk_state = s->next_chunk_state;
            break;
        case LZMA2_STATE_PROPERTIES:
            if (!decode_properties(s, b->in[b->in_pos++])) return XZ_RESULT_CORRUPT;
            s->chunk_state = LZMA2_STATE_RANGE_INIT;
            break;
        case LZMA2_STATE_RANGE_INIT:
            if (s->packed_left < 5) return XZ_RESULT_CORRUPT;
            // init_bytes_left survives a return for lack of input, so the loop resumes at the
            // right byte. packed_left drops only once all five are in.
            while (s->rc.init_bytes_left > 0) {
                if (b->in_pos == b->in_size) return XZ_RESULT_OK;
                s->rc.code = (s->rc.code << 8) + b->in[b->in_pos++];
                s->rc.init_bytes_left -= 1;
            }
            s->packed_left -= 5;
            s->chunk_state = LZMA2_STATE_LZMA;
            break;
        case LZMA2_STATE_LZMA: {
            dict_set_limit(&s->dict, min_of(b->out_size - b->out_pos, uint64_t(s->unpacked_left)));
            if (!run_lzma(s, b)) return XZ_RESULT_CORRUPT;
            s->unpacked_left -= uint32_t(dict_flush(&s->dict, b));
            if (s->unpacked_left == 0) {
                // A finished chunk has used all its packed bytes, leaves no match running past its
                // end and ends with a code of 0.
                if (s->packed_left != 0 || s->match_len != 0 || s->rc.code != 0)
                    return XZ_RESULT_CORRUPT;
                range_reset(&s->rc);
                s->chunk_state = LZMA2_STATE_CONTROL;
                break;
            }
            if (b->out_pos == b->out_size) return XZ_RESULT_OK;
            // If the stage holds all the remaining packed bytes, no input is needed and the loop
            // goes on.
            if (b->in_pos == b->in_size && s->stage_size < s->packed_left) return XZ_RESULT_OK;
            break;
        }
        case LZMA2_STATE_STORED:
            dict_copy_stored(s, b);
            if (s->packed_left == 0) {
                s->chunk_state = LZMA2_STATE_CONTROL;
                break;
            }
            // Out of input or of output space: without this return a full
            // output would keep the loop spinning while input is left.
            return XZ_RESULT_OK;
        default: return XZ_RESULT_CORRUPT;
        }
    }
    return XZ_RESULT_OK;
}

} // namespace xz
