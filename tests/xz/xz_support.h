// Shared pieces of the decoder tests: data makers, the xz peer, a writer for
// hand-made streams and a harness that runs the decoder in every mode.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "xz.h"

namespace xzt {

using bytes = std::vector<uint8_t>;

std::ostream &operator<<(std::ostream &os, xz_result r);

// Deterministic data of several kinds.
bytes random_bytes(size_t n, uint64_t seed);
bytes text_bytes(size_t n, uint64_t seed);     // words and lines: compresses well
bytes runs_bytes(size_t n, uint64_t seed);     // long runs and short repeats
bytes x86_code_bytes(size_t n, uint64_t seed); // call/jmp-heavy machine code
bytes own_binary(size_t n);                    // the start of this test program

// Runs the real xz on data; args as for the command line (e.g. "--x86 --lzma2").
bytes xz_compress(const bytes &data, const std::string &args);
// Decompresses with the real xz; nullopt when it refuses the stream.
std::optional<bytes> xz_decompress(const bytes &stream);
// Raw LZMA2 data (chunks and end marker) as xz makes it.
bytes lzma2_raw(const bytes &data, const std::string &lzma2_options);

uint32_t crc32_of(const uint8_t *p, size_t n, uint32_t crc = 0);
inline uint32_t crc32_of(const bytes &b) {
    return crc32_of(b.data(), b.size());
}
void put_le32(bytes &b, size_t at, uint32_t v);
uint32_t get_le32(const bytes &b, size_t at);
bytes varint(uint64_t v);

// v in one byte more than it needs: the last byte 0x00.
bytes varint_padded(uint64_t v);

// LZMA2 pieces made by hand.
bytes lzma2_stored_chunk(const bytes &data, bool dictionary_reset);
uint8_t lzma2_dict_property(uint32_t dict_size);
// An LZMA chunk that resets the dictionary (properties lc=0 lp=0 pb=0):
// the literals, then one match of length 2-9 whose source lies distance + 1
// bytes back, as the range coder of an encoder writes them.
bytes lzma2_literals_and_match(const bytes &literals, uint32_t distance, uint32_t length);

// Writes a stream field by field, with hooks for every field it checks.
struct block_options {
    bool bcj = false;
    std::optional<bytes> filters; // raw filter records, replacing the normal ones
    uint8_t extra_flags = 0;      // ORed into Block Flags
    uint8_t dict_property = 0;
    bool store_packed_size = false;
    bool store_unpacked_size = false;
    std::optional<uint64_t> packed_size;         // a wrong value when given
    std::optional<uint64_t> unpacked_size;       // a wrong value when given
    std::optional<bytes> packed_size_encoding;   // raw multibyte integer
    std::optional<bytes> unpacked_size_encoding; // raw multibyte integer
    size_t extra_header_padding = 0;             // multiples of 4 bytes
    uint8_t header_padding_byte = 0;
    uint8_t block_padding_byte = 0;
    bool bad_check = false;
};

struct stream_writer {
    uint32_t check;
    bytes out;
    struct record {
        uint64_t unpadded;
        uint64_t uncompressed;
    };
    std::vector<record> records;

    explicit stream_writer(uint32_t check_id = 1);
    // data: the Block's compressed data; plain: its uncompressed bytes (for the check).
    void add_block(const bytes &data, const bytes &plain, const block_options &o = {});
    // Index and footer; records_override replaces the Index Records.
    struct index_options {
        std::optional<uint64_t> count;
        std::optional<std::vector<record>> records;
        uint8_t padding_byte = 0;
        bool bad_crc = false;
    };
    bytes finish(const index_options &o);
    bytes finish() { return finish(index_options{}); }
};

// The decoder run on a heap of its own.
struct decode_run {
    xz_result result = XZ_RESULT_OK;
    bytes out;
    uint64_t in_pos = 0;
    uint64_t out_pos = 0;
    uint64_t calls = 0;
    int32_t live_after_destroy = 0;
};

struct decode_setup {
    uint32_t mode = XZ_MODE_SINGLE_CALL;
    uint32_t dict_max = 0;
    uint64_t in_chunk = 0;            // multi-call: input bytes added per call (0: all)
    uint64_t out_chunk = 0;           // multi-call: output space per call (0: 1 MiB)
    std::optional<uint64_t> out_size; // single call: output size (default: 64 MiB)
    uint64_t in_start = 0;            // single call: input position at the call (junk before it)
    uint64_t out_start = 0;           // single call: output position at the call
    uint64_t heap_size = 0;           // 0: enough for the mode
};

decode_run run_decoder(const bytes &stream, const decode_setup &s);

// Reserved address space whose pages appear zeroed on first touch.
struct big_buffer {
    uint8_t *data = nullptr;
    size_t size = 0;
    explicit big_buffer(size_t bytes);
    ~big_buffer();
    big_buffer(const big_buffer &) = delete;
    big_buffer &operator=(const big_buffer &) = delete;
};

// A boot heap over fresh memory for tests that create decoders themselves.
struct scoped_heap {
    big_buffer memory;
    explicit scoped_heap(size_t bytes);
    ~scoped_heap();
};

// A decoder on a heap of its own, destroyed with it.
struct heap_decoder {
    scoped_heap heap;
    xz_decoder_state *d;
    heap_decoder(uint32_t mode, uint32_t dict_max, size_t heap_size = 64 * 1024);
    ~heap_decoder();
};

// Offsets of a stream's parts, read from a sound stream.
struct stream_map {
    struct block {
        size_t header;      // offset of the Block Header
        size_t header_size; // its real size
        size_t data;        // compressed data
        size_t data_size;
        size_t check; // offset of the check (after padding)
    };
    std::vector<block> blocks;
    size_t index = 0;
    size_t footer = 0;
};
stream_map map_stream(const bytes &stream);

// Recomputes the Stream Header CRC32 (after editing its flags).
void fix_stream_header_crc(bytes &stream);
// Recomputes the CRC32 of the Block Header at offset at.
void fix_block_header_crc(bytes &stream, size_t at);

} // namespace xzt
