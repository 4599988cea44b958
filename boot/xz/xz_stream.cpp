/*
 * Decodes one .xz stream from the caller's buffers and verifies its headers, blocks, index and
 * footer. xz_decode_buffer enters run_stream, a state machine that keeps its position in
 * xz_decoder_state, so input may end inside a field and continue in a later call. The stream
 * header, block headers and footer are gathered in temp_buffer before parsing; block data,
 * padding, index and CRC fields are read straight from the caller's input. Totals collected over
 * the blocks are compared with those of the index. Decoding has to start from the state set by
 * xz_reset_stream, which single-call mode invokes itself.
 */
#include "xz_private.h"

using namespace xz;

namespace {

const uint8_t stream_header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Cannot collide with a stored size, because decode_varint yields at most 63 bits. As the largest
// uint64_t it also makes the "exceeds the declared size" tests false when no size was declared.
constexpr uint64_t SIZE_ABSENT = ~uint64_t(0);
constexpr uint32_t CHECK_NONE = 0;
constexpr uint32_t CHECK_CRC32 = 1;

// Collects temp_size bytes across as many calls as it takes and returns true once they are all
// there. Whoever enters a state that uses it must have set temp_size and have temp_pos at 0;
// completion rewinds temp_pos for the next user.
bool fill_temp(xz_decoder_state *s, xz_buffer *b) {
    uint64_t n = min_of(b->in_size - b->in_pos, s->temp_size - s->temp_pos);
    memcpy(s->temp_buffer + s->temp_pos, b->in + b->in_pos, n);
    b->in_pos += n;
    s->temp_pos += n;
    if (s->temp_pos == s->temp_size) {
        s->temp_pos = 0;
        return true;
    }
    return false;
}

// Reads a little-endian base-128 number, resumable through shift and value: STREAM_END means
// complete, OK means the input ran out. Example: 0x96 0x01 gives 0x16 | (1 << 7) = 150.
xz_result decode_varint(uint32_t *shift, uint64_t *value, const uint8_t *in, uint64_t *in_pos,
                        uint64_t in_size) {
    // A shift of zero marks the start of a number; on resumption the bits gathered so far must
    // survive.
    if (*shift == 0) *value = 0;
    while (*in_pos < in_size) {
        uint8_t byte = in[*in_pos];
        ++*in_pos;
        *value |= uint64_t(byte & 0x7F) << *shift;
        if (!(byte & 0x80)) {
            // A last byte of zero would make the encoding longer than needed.
            if (byte == 0 && *shift != 0) return XZ_RESULT_CORRUPT;
            *shift = 0;
            return XZ_RESULT_STREAM_END;
        }
        *shift += 7;
        // Nine bytes carry 9 * 7 = 63 bits, so a ninth byte that still has its continuation bit
        // set is rejected before a shift could pass the width of the value.
        if (*shift == 63) return XZ_RESULT_CORRUPT;
    }
    return XZ_RESULT_OK;
}

// Chains the hash over the whole record, including the previous crc32. Sizes 10 then 20 give the
// same totals as 20 then 10 but a different chain, so the order of the records counts too.
void update_digest(xz_index_digest *digest) {
    digest->crc32 =
        xz_crc32(reinterpret_cast<const uint8_t *>(digest), sizeof(*digest), digest->crc32);
}

// Counts the Index bytes read since input_mark and adds them to its CRC32.
void hash_index_bytes(xz_decoder_state *s, const xz_buffer *b) {
    uint64_t n = b->in_pos - s->input_mark;
    s->index_size += n;
    s->running_crc32 = xz_crc32(b->in + s->input_mark, n, s->running_crc32);
    s->input_mark = b->in_pos;
}

// Compares a stored little-endian CRC32 byte by byte, resumable.
xz_result compare_crc32(xz_decoder_state *s, xz_buffer *b) {
    // field_shift is the bit position of the next byte to compare: 0, 8, 16, 24. It survives
    // between calls, so the four bytes may arrive separately.
    while (s->field_shift < 32) {
        if (b->in_pos == b->in_size) return XZ_RESULT_OK;
        if (((s->running_crc32 >> s->field_shift) & 0xFF) != b->in[b->in_pos++])
            return XZ_RESULT_CORRUPT;
        s->field_shift += 8;
    }
    // The next user, a block's data or the index, expects a CRC of 0, and decode_varint takes a
    // shift of 0 as a fresh number.
    s->running_crc32 = 0;
    s->field_shift = 0;
    return XZ_RESULT_STREAM_END;
}

xz_result decode_stream_header(xz_decoder_state *s) {
    const uint8_t *h = s->temp_buffer;
    if (memcmp(h, stream_header_magic, sizeof(stream_header_magic)) != 0)
        return XZ_RESULT_BAD_FORMAT;
    // The CRC32 covers the two flag bytes at 6 and 7. It is checked before their values, so a
    // damaged header reports corruption and not an unsupported option.
    if (xz_crc32(h + 6, 2, 0) != load_le32(h + 8)) return XZ_RESULT_CORRUPT;
    if (h[7] > 0x0F || h[6] != 0) return XZ_RESULT_BAD_OPTIONS;
    if (h[7] != CHECK_NONE && h[7] != CHECK_CRC32) return XZ_RESULT_BAD_OPTIONS;
    s->check_type = h[7];
    return XZ_RESULT_OK;
}

xz_result decode_block_header(xz_decoder_state *s) {
    // The last four bytes hold the header's CRC32. A size byte of 2 gives (2 + 1) * 4 = 12 bytes
    // in all: 8 to parse and the CRC at offset 8.
    s->temp_size -= 4;
    const uint64_t size = s->temp_size;
    const uint8_t *h = s->temp_buffer;
    if (xz_crc32(h, size, 0) != load_le32(h + size)) return XZ_RESULT_CORRUPT;

    uint8_t flags = h[1];
    uint64_t pos = 2;
    if (flags & 0x3E) return XZ_RESULT_BAD_OPTIONS;

    s->header_packed_size = SIZE_ABSENT;
    if (flags & 0x40) {
        // The whole header is in memory, so a number that runs into its end is an error here and
        // not a request for more input.
        if (decode_varint(&s->field_shift, &s->field_value, h, &pos, size) != XZ_RESULT_STREAM_END)
            return XZ_RESULT_CORRUPT;
        s->header_packed_size = s->field_value;
    }
    s->header_unpacked_size = SIZE_ABSENT;
    if (flags & 0x80) {
        if (decode_varint(&s->field_shift, &s->field_value, h, &pos, size) != XZ_RESULT_STREAM_END)
            return XZ_RESULT_CORRUPT;
        s->header_unpacked_size = s->field_value;
    }

    s->bcj_active = flags & 0x01;
    if (s->bcj_active) {
        // The subtraction cannot wrap: size is at least 4 here, pos starts at 2, and decode_varint
        // never moves it past size.
        if (size - pos < 2) return XZ_RESULT_BAD_OPTIONS;
        if (h[pos++] != 0x04) return XZ_RESULT_BAD_OPTIONS;
        bcj_reset(s->bcj_record);
        if (h[pos++] != 0) return XZ_RESULT_BAD_OPTIONS;
    }

    if (size - pos < 2) return XZ_RESULT_CORRUPT;
    if (h[pos++] != 0x21) return XZ_RESULT_BAD_OPTIONS;
    if (h[pos++] != 1) return XZ_RESULT_BAD_OPTIONS;
    if (size - pos < 1) return XZ_RESULT_CORRUPT;
    xz_result ret = lzma2_begin_block(s->lzma2_record, h[pos++]);
    if (ret != XZ_RESULT_OK) return ret;

    // Whatever is left of the header is padding and has to be zero.
    while (pos < size)
        if (h[pos++] != 0) return XZ_RESULT_BAD_OPTIONS;

    s->temp_pos = 0;
    s->block_packed = 0;
    s->block_unpacked = 0;
    return XZ_RESULT_OK;
}

// Runs the decoder once over the available buffers and accounts for what it consumed and produced.
// Limits are tested after every call, so a block that outgrows its declared sizes fails before it
// ends.
xz_result decode_block_data(xz_decoder_state *s, xz_buffer *b) {
    s->input_mark = b->in_pos;
    s->output_mark = b->out_pos;
    xz_result ret = s->bcj_active ? bcj_run(s->bcj_record, s->lzma2_record, b)
                                  : lzma2_decode_chunks(s->lzma2_record, b);
    uint64_t produced = b->out_pos - s->output_mark;
    s->block_packed += b->in_pos - s->input_mark;
    s->block_unpacked += produced;
    if (s->block_packed > s->header_packed_size || s->block_unpacked > s->header_unpacked_size)
        return XZ_RESULT_CORRUPT;
    if (s->check_type == CHECK_CRC32)
        s->running_crc32 = xz_crc32(b->out + s->output_mark, produced, s->running_crc32);
    if (ret != XZ_RESULT_STREAM_END) return ret;

    if (s->header_packed_size != SIZE_ABSENT && s->header_packed_size != s->block_packed)
        return XZ_RESULT_CORRUPT;
    if (s->header_unpacked_size != SIZE_ABSENT && s->header_unpacked_size != s->block_unpacked)
        return XZ_RESULT_CORRUPT;
    // The unpadded size is header, packed data and check without the padding, so it must be added
    // before the padding state increases block_packed. A 12-byte header, 13 packed bytes and a
    // CRC32 give 29.
    s->blocks_digest.unpadded_total +=
        s->block_header_size + s->block_packed + (s->check_type == CHECK_CRC32 ? 4 : 0);
    s->blocks_digest.uncompressed_total += s->block_unpacked;
    update_digest(&s->blocks_digest);
    s->block_count += 1;
    return XZ_RESULT_STREAM_END;
}

// Reads the record count, then pairs of unpadded and uncompressed size, with index_field telling
// which number comes next. On success the bytes since input_mark are left unhashed for
// decode_index_padding to pick up.
xz_result decode_index(xz_decoder_state *s, xz_buffer *b) {
    for (;;) {
        xz_result ret =
            decode_varint(&s->field_shift, &s->field_value, b->in, &b->in_pos, b->in_size);
        if (ret != XZ_RESULT_STREAM_END) {
            hash_index_bytes(s, b);
            return ret;
        }
        switch (s->index_field) {
        case INDEX_FIELD_COUNT:
            s->index_records_left = s->field_value;
            // Checking the count first bounds the loop to as many records as blocks were decoded.
            if (s->index_records_left != s->block_count) return XZ_RESULT_CORRUPT;
            s->index_field = INDEX_FIELD_UNPADDED;
            break;
        case INDEX_FIELD_UNPADDED:
            s->index_digest.unpadded_total += s->field_value;
            s->index_field = INDEX_FIELD_UNCOMPRESSED;
            break;
        default:
            s->index_digest.uncompressed_total += s->field_value;
            update_digest(&s->index_digest);
            s->index_records_left -= 1;
            s->index_field = INDEX_FIELD_UNPADDED;
            break;
        }
        // Also ends an index with no records: a count of 0 moves straight to INDEX_FIELD_UNPADDED
        // with nothing left.
        if (s->index_field == INDEX_FIELD_UNPADDED && s->index_records_left == 0)
            return XZ_RESULT_STREAM_END;
    }
}

xz_result decode_index_padding(xz_decoder_state *s, xz_buffer *b) {
    // index_size lacks the bytes read since input_mark, so both are added to find the distance to
    // the next multiple of four.
    while ((s->index_size + (b->in_pos - s->input_mark)) & 3) {
        if (b->in_pos == b->in_size) {
            hash_index_bytes(s, b);
            return XZ_RESULT_OK;
        }
        if (b->in[b->in_pos++] != 0) return XZ_RESULT_CORRUPT;
    }
    hash_index_bytes(s, b);
    if (memcmp(&s->blocks_digest, &s->index_digest, sizeof(xz_index_digest)) != 0)
        return XZ_RESULT_CORRUPT;
    return XZ_RESULT_STREAM_END;
}

xz_result decode_stream_footer(xz_decoder_state *s) {
    const uint8_t *f = s->temp_buffer;
    if (f[10] != 'Y' || f[11] != 'Z') return XZ_RESULT_CORRUPT;
    if (xz_crc32(f + 4, 6, 0) != load_le32(f)) return XZ_RESULT_CORRUPT;
    // index_size leaves out the index's own CRC32, while the footer stores the full size in units
    // of four, minus one. With 8 bytes plus the CRC, 12 / 4 - 1 = 2, which equals 8 >> 2.
    if ((s->index_size >> 2) != load_le32(f + 4)) return XZ_RESULT_CORRUPT;
    if (f[8] != 0 || f[9] != s->check_type) return XZ_RESULT_CORRUPT;
    return XZ_RESULT_STREAM_END;
}

// Runs the container's states; XZ_RESULT_OK means more input or output is needed.
xz_result run_stream(xz_decoder_state *s, xz_buffer *b) {
    xz_result ret;
    for (;;) {
        switch (s->stream_state) {
        case XZ_STATE_STREAM_HEADER:
            if (!fill_temp(s, b)) return XZ_RESULT_OK;
            s->stream_state = XZ_STATE_BLOCK_START;
            ret = decode_stream_header(s);
            if (ret != XZ_RESULT_OK) return ret;
            break;

        case XZ_STATE_BLOCK_START:
            if (b->in_pos == b->in_size) return XZ_RESULT_OK;
            // A zero where a block's size byte would stand starts the index. The mark is set
            // before that byte is consumed, because it counts towards the index's size and CRC32.
            if (b->in[b->in_pos] == 0) {
                s->input_mark = b->in_pos;
                b->in_pos++;
                s->stream_state = XZ_STATE_INDEX;
                break;
            }
            // The size byte is only looked at, not consumed: fill_temp copies it as the first
            // header byte, which the header CRC32 covers. Values 1 to 255 give 8 to 1024 bytes.
            s->block_header_size = (uint32_t(b->in[b->in_pos]) + 1) * 4;
            s->temp_size = s->block_header_size;
            s->temp_pos = 0;
            s->stream_state = XZ_STATE_BLOCK_HEADER;
            break;

        case XZ_STATE_BLOCK_HEADER:
            if (!fill_temp(s, b)) return XZ_RESULT_OK;
            ret = decode_block_header(s);
            if (ret != XZ_RESULT_OK) return ret;
            s->stream_state = XZ_STATE_BLOCK_DATA;
            break;

        case XZ_STATE_BLOCK_DATA:
            ret = decode_block_data(s, b);
            if (ret != XZ_RESULT_STREAM_END) return ret;
            s->stream_state = XZ_STATE_BLOCK_PADDING;
            break;

        case XZ_STATE_BLOCK_PADDING:
            // Counting the padding in block_packed lets this loop resume: 13 packed bytes need
            // three zeros to reach 16.
            while (s->block_packed & 3) {
                if (b->in_pos == b->in_size) return XZ_RESULT_OK;
                if (b->in[b->in_pos++] != 0) return XZ_RESULT_CORRUPT;
                s->block_packed += 1;
            }
            s->stream_state = XZ_STATE_BLOCK_CHECK;
            break;

        case XZ_STATE_BLOCK_CHECK:
            if (s->check_type == CHECK_CRC32) {
                ret = compare_crc32(s, b);
                if (ret != XZ_RESULT_STREAM_END) return ret;
            }
            s->stream_state = XZ_STATE_BLOCK_START;
            break;

        case XZ_STATE_INDEX:
            ret = decode_index(s, b);
            if (ret != XZ_RESULT_STREAM_END) return ret;
            s->stream_state = XZ_STATE_INDEX_PADDING;
            break;

        case XZ_STATE_INDEX_PADDING:
            ret = decode_index_padding(s, b);
            if (ret != XZ_RESULT_STREAM_END) return ret;
            s->stream_state = XZ_STATE_INDEX_CRC32;
            break;

        case XZ_STATE_INDEX_CRC32:
            ret = compare_crc32(s, b);
            if (ret != XZ_RESULT_STREAM_END) return ret;
            s->temp_size = 12;
            s->stream_state = XZ_STATE_STREAM_FOOTER;
            break;

        case XZ_STATE_STREAM_FOOTER:
            if (!fill_temp(s, b)) return XZ_RESULT_OK;
            return decode_stream_footer(s);

        default: return XZ_RESULT_CORRUPT;
        }
    }
}

} // namespace

extern "C" {

// Leaves the mode alone. The LZMA2 and BCJ records are not touched either, since
// decode_block_header prepares them for each block that uses them.
void xz_reset_stream(xz_decoder_state *s) {
    s->stream_state = XZ_STATE_STREAM_HEADER;
    s->stalled_once = 0;
    s->field_shift = 0;
    s->running_crc32 = 0;
    s->block_packed = 0;
    s->block_unpacked = 0;
    s->block_count = 0;
    s->blocks_digest = xz_index_digest{};
    s->index_field = INDEX_FIELD_COUNT;
    s->index_size = 0;
    s->index_records_left = 0;
    s->index_digest = xz_index_digest{};
    s->temp_pos = 0;
    s->temp_size = 12;
}

xz_result xz_decode_buffer(xz_decoder_state *s, xz_buffer *b) {
    // No input may come as a null buffer: the stages would copy zero bytes
    // from it, which memcpy does not allow, so they get an empty one instead.
    if (!b->in && b->in_size == 0) {
        static const uint8_t no_input[1] = {0};
        xz_buffer with_input = *b;
        with_input.in = no_input;
        xz_result ret = xz_decode_buffer(s, &with_input);
        b->in_pos = with_input.in_pos;
        b->out_pos = with_input.out_pos;
        return ret;
    }
    if (s->mode == XZ_MODE_SINGLE_CALL) xz_reset_stream(s);
    const uint64_t in_start = b->in_pos;
    const uint64_t out_start = b->out_pos;
    s->input_mark = b->in_pos;

    xz_result ret = run_stream(s, b);

    if (s->mode == XZ_MODE_SINGLE_CALL) {
        // One call has to finish the stream. If all input is used up the stream was cut short; if
        // some remains, decoding stopped for lack of output space.
        if (ret == XZ_RESULT_OK)
            ret = b->in_pos == b->in_size ? XZ_RESULT_CORRUPT : XZ_RESULT_NO_PROGRESS;
        // A failed single call leaves both positions as the caller passed them, though output
        // bytes may already have been written.
        if (ret != XZ_RESULT_STREAM_END) {
            b->in_pos = in_start;
            b->out_pos = out_start;
        }
        return ret;
    }
    if (ret == XZ_RESULT_OK) {
        // The first call without progress is tolerated and a second one in a row reports
        // NO_PROGRESS. The stream state stays intact, so decoding can go on once there is more
        // input or output space.
        if (b->in_pos == in_start && b->out_pos == out_start) {
            if (s->stalled_once) ret = XZ_RESULT_NO_PROGRESS;
            s->stalled_once = 1;
        } else {
            s->stalled_once = 0;
        }
    } else {
        s->stalled_once = 0;
        // The failed state falls to the default case of run_stream, so later calls keep returning
        // XZ_RESULT_CORRUPT until the stream is reset.
        if (ret != XZ_RESULT_STREAM_END) s->stream_state = XZ_STATE_FAILED;
    }
    return ret;
}
}
