/*
 * Builds the decoder as separately allocated records, with the LZMA2 record holding the
 * dictionary, and releases them again. Creation stops at the first failed allocation, frees what
 * it already holds and returns null, so a caller gets either a complete, reset decoder or nothing.
 */
#include "xz_private.h"

using namespace xz;

extern "C" {

xz_decoder_state *xz_decoder_create(uint32_t mode, uint32_t dictionary_max) {
    if (mode > XZ_MODE_DYNAMIC) return nullptr;
    auto *s = static_cast<xz_decoder_state *>(boot_malloc(sizeof(xz_decoder_state)));
    if (!s) return nullptr;
    s->mode = mode;

    auto *bcj = static_cast<bcj_filter_state *>(boot_malloc(sizeof(bcj_filter_state)));
    if (!bcj) {
        boot_free(s);
        return nullptr;
    }
    bcj->single_call = mode == XZ_MODE_SINGLE_CALL;
    s->bcj_record = bcj;

    auto *lzma2 = static_cast<lzma2_decoder_state *>(boot_malloc(sizeof(lzma2_decoder_state)));
    if (!lzma2) {
        boot_free(bcj);
        boot_free(s);
        return nullptr;
    }
    lzma2->dict.mode = mode;
    lzma2->dict.size_max = dictionary_max;
    if (mode == XZ_MODE_PREALLOCATED) {
        // boot_malloc refuses sizes of 2 GiB and more (negative as int32).
        int32_t size = dictionary_max > 0x7FFFFFFFu ? -1 : int32_t(dictionary_max);
        lzma2->dict.buffer = static_cast<uint8_t *>(boot_malloc(size));
        if (!lzma2->dict.buffer) {
            boot_free(lzma2);
            boot_free(bcj);
            boot_free(s);
            return nullptr;
        }
    } else if (mode == XZ_MODE_DYNAMIC) {
        // The block's dictionary size is not known yet: with allocated at 0, lzma2_begin_block
        // obtains the buffer for the first block.
        lzma2->dict.buffer = nullptr;
        lzma2->dict.allocated = 0;
    }
    s->lzma2_record = lzma2;
    xz_reset_stream(s);
    return s;
}

void xz_decoder_destroy(xz_decoder_state *s) {
    lzma2_decoder_state *lzma2 = s->lzma2_record;
    // In single-call mode buffer may point into the caller's output, which is not ours to free.
    if (lzma2->dict.mode != XZ_MODE_SINGLE_CALL && lzma2->dict.buffer)
        boot_free(lzma2->dict.buffer);
    boot_free(lzma2);
    boot_free(s->bcj_record);
    boot_free(s);
}
}
