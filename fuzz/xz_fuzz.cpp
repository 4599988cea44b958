// Arbitrary bytes into the decoder, in single-call and both multi-call modes,
// fed in pieces; where liblzma also decodes the stream, the outputs agree.
// The first byte picks the piece sizes, the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <lzma.h>

#include "boot_heap.h"
#include "xz.h"

namespace {

constexpr uint32_t DICT_MAX = 1u << 20;
constexpr size_t OUT_MAX = 1u << 20;
// Records plus, in dynamic mode, every dictionary size it grows through.
constexpr size_t HEAP_SIZE = (64u << 10) + 4 * size_t(DICT_MAX);

uint8_t *heap() {
    static uint8_t *h = static_cast<uint8_t *>(std::malloc(HEAP_SIZE));
    return h;
}

xz_decoder_state *fresh_decoder(uint32_t mode) {
    boot_heap_start = reinterpret_cast<uintptr_t>(heap());
    boot_heap_end = boot_heap_start + HEAP_SIZE;
    boot_heap_next = 0;
    boot_heap_live = 0;
    return xz_decoder_create(mode, DICT_MAX);
}

struct outcome {
    xz_result result;
    std::vector<uint8_t> out;
};

outcome single_call(const std::vector<uint8_t> &in) {
    xz_decoder_state *s = fresh_decoder(XZ_MODE_SINGLE_CALL);
    if (!s) abort();
    // Exactly sized, so that any write past the end is caught.
    std::vector<uint8_t> out(OUT_MAX);
    xz_buffer b = {in.data(), 0, in.size(), out.data(), 0, out.size()};
    xz_result r = xz_decode_buffer(s, &b);
    if (b.in_pos > b.in_size || b.out_pos > b.out_size) abort();
    // A failed single call leaves the positions where they were.
    if (r != XZ_RESULT_STREAM_END && (b.in_pos != 0 || b.out_pos != 0)) abort();
    out.resize(b.out_pos);
    xz_decoder_destroy(s);
    return {r, out};
}

outcome multi_call(const std::vector<uint8_t> &in, uint32_t mode, size_t in_piece,
                   size_t out_piece) {
    xz_decoder_state *s = fresh_decoder(mode);
    if (!s) abort();
    outcome o{XZ_RESULT_OK, {}};
    size_t in_at = 0;
    for (int stalls = 0; stalls < 4 && o.out.size() < OUT_MAX;) {
        size_t n = std::min(in_piece, in.size() - in_at);
        // Each piece in its own exactly sized allocation (never null, even
        // when empty): reads past it are caught.
        std::unique_ptr<uint8_t[]> inp(new uint8_t[n]);
        std::unique_ptr<uint8_t[]> outp(new uint8_t[out_piece]);
        if (n) memcpy(inp.get(), in.data() + in_at, n);
        xz_buffer b = {inp.get(), 0, n, outp.get(), 0, out_piece};
        o.result = xz_decode_buffer(s, &b);
        if (b.in_pos > b.in_size || b.out_pos > b.out_size) abort();
        in_at += b.in_pos;
        o.out.insert(o.out.end(), outp.get(), outp.get() + b.out_pos);
        if (o.result != XZ_RESULT_OK) break;
        stalls = (b.in_pos == 0 && b.out_pos == 0) ? stalls + 1 : 0;
    }
    xz_decoder_destroy(s);
    return o;
}

bool liblzma_decode(const std::vector<uint8_t> &in, std::vector<uint8_t> *out) {
    out->assign(OUT_MAX, 0);
    uint64_t limit = uint64_t(64) << 20;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &in_pos, in.size(),
                                           out->data(), &out_pos, out->size());
    out->resize(out_pos);
    return r == LZMA_OK && in_pos == in.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool tables = (crc32_table_init(), true);
    (void)tables;
    if (size < 1) return 0;
    const size_t in_piece = 1 + (data[0] & 0x0f) * 37;
    const size_t out_piece = 1 + (data[0] >> 4) * 411;
    // The stream in an allocation of its own, never null, for the same reason.
    std::vector<uint8_t> in(data + 1, data + size);
    in.reserve(1);

    outcome one = single_call(in);
    outcome pre = multi_call(in, XZ_MODE_PREALLOCATED, in_piece, out_piece);
    outcome dyn = multi_call(in, XZ_MODE_DYNAMIC, in_piece, out_piece);

    // The modes agree on what they decode to the end.
    if (one.result == XZ_RESULT_STREAM_END) {
        if (pre.result == XZ_RESULT_STREAM_END && pre.out != one.out) abort();
        if (dyn.result == XZ_RESULT_STREAM_END && dyn.out != one.out) abort();
    }
    if (pre.result == XZ_RESULT_STREAM_END && dyn.result == XZ_RESULT_STREAM_END &&
        pre.out != dyn.out)
        abort();

    std::vector<uint8_t> peer;
    if (one.result == XZ_RESULT_STREAM_END && liblzma_decode(in, &peer) && peer != one.out) abort();
    return 0;
}
