// Linked only while the XZ decoder is not in the tree: every decoder
// creation fails, and the decoding tests skip themselves.
#include "xz.h"

extern "C" {
void crc32_table_init(void) {}
xz_decoder_state *xz_decoder_create(uint32_t, uint32_t) {
    return nullptr;
}
xz_result xz_decode_buffer(xz_decoder_state *, xz_buffer *) {
    return XZ_RESULT_CORRUPT;
}
void xz_decoder_destroy(xz_decoder_state *) {}
}
