// Records and entry points shared by the layers of the decoder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_heap.h"
#include "boot_string.h"
#include "xz.h"

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {

// may_alias and aligned(1) let the loads and stores below work on bytes at any address without
// breaking aliasing or alignment rules.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;
typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;

// Loads in machine byte order, which is little-endian on x86.
inline uint32_t load_le32(const uint8_t *p) {
    return *reinterpret_cast<const unaligned_u32 *>(p);
}
inline uint64_t load_le64(const uint8_t *p) {
    return *reinterpret_cast<const unaligned_u64 *>(p);
}
inline void store_le32(uint8_t *p, uint32_t v) {
    *reinterpret_cast<unaligned_u32 *>(p) = v;
}

template <typename T> XZ_INLINE T min_of(T a, T b) {
    return a < b ? a : b;
}

// Bytes one LZMA symbol can read at most; the chunk layer keeps this many
// readable bytes behind the decoder's input limit.
constexpr uint32_t LZMA_SYMBOL_INPUT_MAX = 21;
// At most two symbols' worth of input is staged, and a symbol starting at its very end may read
// one more: 42 + 21 = 63.
constexpr uint32_t LZMA_STAGE_SIZE = 3 * LZMA_SYMBOL_INPUT_MAX;

constexpr uint32_t LZMA_STATES = 12;
constexpr uint32_t LZMA_POS_STATES_MAX = 16;

struct range_decoder {
    uint32_t range;
    uint32_t code;
    uint32_t init_bytes_left;
    const uint8_t *input;
    uint64_t input_pos;
    // The last position at which a symbol may start, not the end of the readable bytes.
    uint64_t input_limit;
};

// A circular buffer in the multi-call modes, a window on the output in single-call mode. start to
// pos is decoded but not yet flushed.
struct lz_dictionary {
    uint8_t *buffer;
    uint64_t start;
    uint64_t pos;
    // The highest position filled since the last reset. It stays up when pos wraps, so distances
    // back across the wrap remain valid.
    uint64_t full;
    uint64_t limit;
    uint64_t end;
    // The size declared by the block, which bounds match distances; end bounds positions in the
    // buffer.
    uint32_t size;
    uint32_t size_max;
    uint32_t allocated;
    uint32_t mode;
};

// low yields lengths 2 to 9, mid 10 to 17 and high 18 to 273. Trees start at node 1, so element 0
// of each goes unused.
struct length_coder {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[LZMA_POS_STATES_MAX][8];
    uint16_t mid[LZMA_POS_STATES_MAX][8];
    uint16_t high[256];
};

// lzma_reset fills this record as one flat uint16_t array, so a member of another type would be
// given wrong values.
struct lzma_probabilities {
    uint16_t is_match[LZMA_STATES][LZMA_POS_STATES_MAX];
    uint16_t is_rep[LZMA_STATES];
    uint16_t is_rep0[LZMA_STATES];
    uint16_t is_rep1[LZMA_STATES];
    uint16_t is_rep2[LZMA_STATES];
    uint16_t is_rep0_long[LZMA_STATES][LZMA_POS_STATES_MAX];
    // Chosen by match length: 2, 3, 4, and 5 or more.
    uint16_t dist_slot[4][64];
    // Shared by slots 4 to 13. Slot 13 has base 96 - 13 - 1 = 82 and nodes up to 31, so the
    // highest index is 113.
    uint16_t dist_special[114];
    uint16_t dist_align[16];
    length_coder match_len_coder;
    length_coder rep_len_coder;
    // Each coder has three trees of 0x100: one for plain literals and two for matched ones, chosen
    // by the match byte's current bit.
    uint16_t literal[16][0x300];
};
static_assert(sizeof(lzma_probabilities) == 14134 * 2);

enum lzma2_chunk_state : uint32_t {
    LZMA2_STATE_CONTROL = 0,
    LZMA2_STATE_UNPACKED_1 = 1,
    LZMA2_STATE_UNPACKED_2 = 2,
    LZMA2_STATE_PACKED_1 = 3,
    LZMA2_STATE_PACKED_2 = 4,
    LZMA2_STATE_PROPERTIES = 5,
    LZMA2_STATE_RANGE_INIT = 6,
    LZMA2_STATE_LZMA = 7,
    LZMA2_STATE_STORED = 8,
};

struct lzma2_decoder_state {
    range_decoder rc;
    lz_dictionary dict;
    uint32_t chunk_state;
    uint32_t next_chunk_state;
    uint32_t unpacked_left;
    // Includes the bytes waiting in stage_buffer: those are subtracted when decoded, not when
    // staged.
    uint32_t packed_left;
    uint8_t need_dictionary_reset;
    uint8_t need_properties;
    uint32_t rep0;
    uint32_t rep1;
    uint32_t rep2;
    uint32_t rep3;
    uint32_t lzma_state;
    // What is left of a match that the dictionary limit cut short; the next call to
    // lzma_decode_symbols copies it first, from rep0.
    uint32_t match_len;
    uint32_t lc;
    uint32_t literal_pos_mask;
    uint32_t pos_mask;
    lzma_probabilities probs;
    uint32_t stage_size;
    uint8_t stage_buffer[LZMA_STAGE_SIZE];
};

struct bcj_saved_output {
    uint8_t *out;
    uint64_t out_pos;
    uint64_t out_size;
};

struct bcj_filter_state {
    uint32_t filter_type;
    uint32_t last_result;
    uint8_t single_call;
    uint32_t stream_pos;
    uint32_t prev_mask;
    bcj_saved_output saved_output;
    uint64_t filtered;
    uint64_t temp_size;
    uint8_t temp_buffer[16];
};

struct xz_index_digest {
    uint64_t unpadded_total;
    uint64_t uncompressed_total;
    uint32_t crc32;
    // Fills what would otherwise be padding, so the 24 bytes consist of named members only.
    uint32_t zero;
};
static_assert(sizeof(xz_index_digest) == 24);

enum xz_stream_state : uint32_t {
    XZ_STATE_STREAM_HEADER = 0,
    XZ_STATE_BLOCK_START = 1,
    XZ_STATE_BLOCK_HEADER = 2,
    XZ_STATE_BLOCK_DATA = 3,
    XZ_STATE_BLOCK_PADDING = 4,
    XZ_STATE_BLOCK_CHECK = 5,
    XZ_STATE_INDEX = 6,
    XZ_STATE_INDEX_PADDING = 7,
    XZ_STATE_INDEX_CRC32 = 8,
    XZ_STATE_STREAM_FOOTER = 9,
    // Multi-call modes, after an error: the layers' records may hold values
    // that were refused (a bad match distance, a shrunken header size), so
    // a caller that goes on anyway gets XZ_RESULT_CORRUPT and nothing runs.
    XZ_STATE_FAILED = 10,
};

enum xz_index_field : uint32_t {
    INDEX_FIELD_COUNT = 0,
    INDEX_FIELD_UNPADDED = 1,
    INDEX_FIELD_UNCOMPRESSED = 2,
};

constexpr uint32_t XZ_TEMP_BUFFER_SIZE = 1024;

} // namespace xz

struct xz_decoder_state {
    uint32_t stream_state;
    uint32_t field_shift;
    uint64_t field_value;
    uint64_t input_mark;
    uint64_t output_mark;
    uint32_t running_crc32;
    uint32_t check_type;
    uint32_t mode;
    uint8_t stalled_once;
    uint64_t header_packed_size;
    uint64_t header_unpacked_size;
    uint32_t block_header_size;
    // xz_reset_stream clears everything from block_packed through index_digest.
    uint64_t block_packed;
    // A field that must survive a stream reset belongs outside this cleared run.
    uint64_t block_unpacked;
    uint64_t block_count;
    xz::xz_index_digest blocks_digest;
    uint32_t index_field;
    uint64_t index_size;
    uint64_t index_records_left;
    xz::xz_index_digest index_digest;
    uint64_t temp_pos;
    uint64_t temp_size;
    uint8_t temp_buffer[xz::XZ_TEMP_BUFFER_SIZE];
    // Both records are owned by the decoder and freed in xz_decoder_destroy.
    xz::lzma2_decoder_state *lzma2_record;
    xz::bcj_filter_state *bcj_record;
    uint8_t bcj_active;
};

namespace xz {

xz_result lzma2_begin_block(lzma2_decoder_state *s, uint8_t property);
xz_result lzma2_decode_chunks(lzma2_decoder_state *s, xz_buffer *b);
// Also calls range_reset, so five new range coder bytes must be read before decoding symbols.
void lzma_reset(lzma2_decoder_state *s);
void range_reset(range_decoder *rc);
// Returns false when a match distance reaches beyond the filled part or the declared size of the
// dictionary. Input must be readable for LZMA_SYMBOL_INPUT_MAX bytes from input_limit.
bool lzma_decode_symbols(lzma2_decoder_state *s);

void bcj_reset(bcj_filter_state *s);
xz_result bcj_run(bcj_filter_state *s, lzma2_decoder_state *lzma2, xz_buffer *b);
void bcj_x86_apply(bcj_filter_state *s, uint8_t *bytes, uint64_t *pos, uint64_t end);

} // namespace xz
