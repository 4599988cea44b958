// Decoder creation on the boot heap and the dictionary limits of the
// multi-call modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "boot_heap.h"
#include "xz_support.h"

using namespace xzt;

namespace {

TEST(xz_create, on_an_empty_heap_and_back) {
    for (uint32_t mode : {XZ_MODE_SINGLE_CALL, XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
        scoped_heap h(64 * 1024 + 8192);
        xz_decoder_state *d = xz_decoder_create(mode, 8192);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(boot_heap_live, mode == XZ_MODE_PREALLOCATED ? 4 : 3);
        if (mode == XZ_MODE_SINGLE_CALL) { // the three records fit in under 30 KiB
            EXPECT_LT(boot_heap_next - boot_heap_start, 30u * 1024);
        }
        xz_decoder_destroy(d);
        EXPECT_EQ(boot_heap_live, 0);
        EXPECT_EQ(boot_heap_next, boot_heap_start);
    }
}

// The heap figure the boot relies on: a single call over a kernel-sized
// payload (50 MiB of machine code through the x86 filter, with CRC32) runs on
// a heap of 30 KiB, and decoding takes nothing from it beyond the records.
// The payload repeats this program, so matches reach back megabytes into the
// output area.
TEST(xz_create, fifty_mib_in_single_call_on_a_30_kib_heap) {
    const size_t size = size_t(50) << 20;
    const bytes program = own_binary(size);
    bytes plain;
    while (plain.size() < size)
        plain.insert(plain.end(), program.begin(),
                     program.begin() + long(std::min(program.size(), size - plain.size())));
    bytes stream = xz_compress(plain, "--x86 --lzma2=preset=1,dict=64MiB --check=crc32");
    scoped_heap h(30 * 1024);
    crc32_table_init();
    xz_decoder_state *d = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
    ASSERT_NE(d, nullptr);
    const uintptr_t records = boot_heap_next;
    big_buffer out(size);
    xz_buffer b{stream.data(), 0, stream.size(), out.data, 0, size};
    ASSERT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_STREAM_END);
    EXPECT_EQ(boot_heap_next, records);
    EXPECT_EQ(boot_heap_live, 3);
    xz_decoder_destroy(d);
    EXPECT_EQ(b.out_pos, size);
    EXPECT_EQ(std::memcmp(out.data, plain.data(), size), 0);
}

// Too little heap for any of the allocations: null, and the live count is
// back where it was.
TEST(xz_create, heap_exhausted_at_every_allocation) {
    size_t full = 0;
    {
        scoped_heap h(64 * 1024);
        xz_decoder_state *d = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
        ASSERT_NE(d, nullptr);
        full = boot_heap_next - boot_heap_start;
        xz_decoder_destroy(d);
    }
    for (size_t size = 8; size <= full; size += (size < 64 ? 8 : 509)) {
        scoped_heap h(size);
        void *other = boot_malloc(0); // a block held by someone else
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(xz_decoder_create(XZ_MODE_SINGLE_CALL, 0), nullptr) << "heap of " << size;
        EXPECT_EQ(boot_heap_live, 1);
    }
    scoped_heap h(full + 1);
    EXPECT_NE(xz_decoder_create(XZ_MODE_SINGLE_CALL, 0), nullptr);
}

TEST(xz_create, preallocated_dictionary_must_fit) {
    {
        scoped_heap h(64 * 1024);
        EXPECT_EQ(xz_decoder_create(XZ_MODE_PREALLOCATED, 64 * 1024), nullptr);
        EXPECT_EQ(boot_heap_live, 0);
    }
    {
        // 2 GiB and more cannot be asked of the heap at all
        scoped_heap h(size_t(5) << 30);
        EXPECT_EQ(xz_decoder_create(XZ_MODE_PREALLOCATED, 0x80000000u), nullptr);
        EXPECT_EQ(boot_heap_live, 0);
        // a refused negative size leaves the heap as it was
        xz_decoder_state *d = xz_decoder_create(XZ_MODE_PREALLOCATED, 0x7FFFFFF0u);
        ASSERT_NE(d, nullptr);
        xz_decoder_destroy(d);
        EXPECT_EQ(boot_heap_live, 0);
    }
}

TEST(xz_create, unknown_mode) {
    scoped_heap h(64 * 1024);
    EXPECT_EQ(xz_decoder_create(3, 0), nullptr);
    EXPECT_EQ(boot_heap_live, 0);
}

bytes stream_with_dict(const bytes &plain, const char *dict) {
    return xz_compress(plain, std::string("--check=crc32 --lzma2=preset=6,dict=") + dict);
}

// The limit compares the Block's dictionary size with the maximum.
TEST(xz_dictionary, limit_of_the_multi_call_modes) {
    bytes plain = text_bytes(30000, 400);
    bytes s8k = stream_with_dict(plain, "8KiB");
    struct lc {
        uint32_t mode, max;
        xz_result r;
    } cases[] = {
        {XZ_MODE_PREALLOCATED, 8192, XZ_RESULT_STREAM_END},
        {XZ_MODE_PREALLOCATED, 8191, XZ_RESULT_MEMORY_LIMIT},
        {XZ_MODE_PREALLOCATED, 6144, XZ_RESULT_MEMORY_LIMIT},
        {XZ_MODE_PREALLOCATED, 1 << 20, XZ_RESULT_STREAM_END},
        {XZ_MODE_DYNAMIC, 8192, XZ_RESULT_STREAM_END},
        {XZ_MODE_DYNAMIC, 8191, XZ_RESULT_MEMORY_LIMIT},
        {XZ_MODE_DYNAMIC, 0, XZ_RESULT_MEMORY_LIMIT},
        {XZ_MODE_SINGLE_CALL, 0, XZ_RESULT_STREAM_END}, // no limit in single call
    };
    for (const lc &c : cases) {
        decode_setup s;
        s.mode = c.mode;
        s.dict_max = c.max;
        s.in_chunk = 333;
        s.out_chunk = 1000;
        decode_run r = run_decoder(s8k, s);
        EXPECT_EQ(r.result, c.r) << "mode " << c.mode << " max " << c.max;
        if (c.r == XZ_RESULT_STREAM_END) {
            EXPECT_TRUE(r.out == plain);
        }
        EXPECT_EQ(r.live_after_destroy, 0);
    }
}

// The dynamic dictionary is taken at the first Block header and replaced
// by a larger one when a later Block needs more; the heap not holding it is
// XZ_RESULT_NO_MEMORY.
TEST(xz_dictionary, dynamic_growth_and_no_memory) {
    bytes plain = text_bytes(12000, 401);
    bytes s4 = stream_with_dict(plain, "4KiB"), s8 = stream_with_dict(plain, "8KiB");
    scoped_heap h(64 * 1024 + 4096 + 8192 + 64);
    crc32_table_init();
    xz_decoder_state *d = xz_decoder_create(XZ_MODE_DYNAMIC, 1 << 20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(boot_heap_live, 3);
    for (const bytes *s : {&s4, &s8, &s4}) {
        xz_reset_stream(d);
        bytes out(plain.size());
        xz_buffer b{s->data(), 0, s->size(), out.data(), 0, out.size()};
        ASSERT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_STREAM_END);
        EXPECT_TRUE(out == plain);
        EXPECT_EQ(boot_heap_live, 4) << "exactly one dictionary buffer is held";
    }
    xz_decoder_destroy(d);
    EXPECT_EQ(boot_heap_live, 0);

    // A 16 KiB dictionary does not fit what is left beside the records.
    scoped_heap small(40 * 1024);
    d = xz_decoder_create(XZ_MODE_DYNAMIC, 1 << 20);
    ASSERT_NE(d, nullptr);
    bytes s16 = stream_with_dict(plain, "16KiB");
    bytes out(plain.size());
    xz_buffer b{s16.data(), 0, s16.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_NO_MEMORY);
    xz_decoder_destroy(d);
    EXPECT_EQ(boot_heap_live, 0);
}

// Blocks with different dictionaries in one stream, decoded by each mode.
TEST(xz_dictionary, blocks_of_growing_dictionaries) {
    bytes a = text_bytes(9000, 402), b2 = runs_bytes(20000, 403);
    stream_writer w(1);
    for (auto [plain, dict] :
         {std::pair{&a, 4096u}, std::pair{&b2, 65536u}, std::pair{&a, 6144u}}) {
        block_options o;
        o.dict_property = lzma2_dict_property(dict);
        w.add_block(lzma2_raw(*plain, "preset=6,dict=" + std::to_string(dict)), *plain, o);
    }
    bytes s = w.finish();
    bytes want = a;
    want.insert(want.end(), b2.begin(), b2.end());
    want.insert(want.end(), a.begin(), a.end());
    for (uint32_t mode : {XZ_MODE_SINGLE_CALL, XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
        decode_setup ds;
        ds.mode = mode;
        ds.dict_max = 65536;
        ds.in_chunk = 100;
        ds.out_chunk = 777;
        decode_run r = run_decoder(s, ds);
        ASSERT_EQ(r.result, XZ_RESULT_STREAM_END) << "mode " << mode;
        EXPECT_TRUE(r.out == want);
        ds.dict_max = 65535;
        if (mode != XZ_MODE_SINGLE_CALL) {
            EXPECT_EQ(run_decoder(s, ds).result, XZ_RESULT_MEMORY_LIMIT);
        }
    }
}

} // namespace
