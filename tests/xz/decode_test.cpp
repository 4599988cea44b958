// Streams made by the real xz decode byte-exact in every mode and with every
// way of splitting the input and the output.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "boot_heap.h"
#include "layout.h"
#include "xz_support.h"

using namespace xzt;

namespace {

struct corpus {
    const char *name;
    bytes data;
};

const std::vector<corpus> &corpora() {
    static const std::vector<corpus> c = {
        {"empty", {}},
        {"one_byte", {0x5A}},
        {"few_bytes", {'a', 'b', 'c', 'd', 'e', 0xE8, 0x00}},
        {"text_100", text_bytes(100, 1)},
        {"text_64k", text_bytes(64 * 1024, 2)},
        {"random_200k", random_bytes(200 * 1024, 3)},
        {"runs_300k", runs_bytes(300 * 1024, 4)},
        {"x86_256k", x86_code_bytes(256 * 1024, 5)},
        {"own_binary_1m", own_binary(1 << 20)},
    };
    return c;
}

struct preset {
    const char *name;
    const char *args;
};

const preset presets[] = {
    {"p0_crc32", "-0 --check=crc32"},
    {"p6_crc32", "-6 --check=crc32"},
    {"p6_none", "-6 --check=none"},
    {"p9e_crc32", "-9e --check=crc32"},
    {"dict4k", "--lzma2=preset=1,dict=4KiB --check=crc32"},
    {"dict6k_lc4", "--lzma2=preset=6,dict=6KiB,lc=4,lp=0 --check=crc32"},
    {"lp2_pb0", "--lzma2=preset=6,lc=0,lp=2,pb=0 --check=none"},
    {"x86_crc32", "--x86 --lzma2 --check=crc32"},
    {"x86_p9_none", "--x86 --lzma2=preset=9 --check=none"},
    {"blocks_20000", "--check=crc32 --block-size=20000"},
    {"x86_blocks_sized", "--x86 --lzma2=preset=3 --check=crc32 --block-size=70001 -T2"},
    {"blocks_none_p1", "-1 --check=none --block-size=65536"},
};

const bytes &compressed(const corpus &c, const preset &p) {
    static std::map<std::string, bytes> cache;
    std::string key = std::string(c.name) + "/" + p.name;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, xz_compress(c.data, p.args)).first;
    return it->second;
}

constexpr uint32_t DICT_64M = 64u << 20;

void expect_decodes(const bytes &stream, const bytes &plain, const decode_setup &s) {
    decode_run r = run_decoder(stream, s);
    ASSERT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_EQ(r.out.size(), plain.size());
    EXPECT_TRUE(r.out == plain) << "output differs";
    EXPECT_EQ(r.in_pos, stream.size());
    EXPECT_EQ(r.live_after_destroy, 0);
}

class xz_peer_streams : public testing::TestWithParam<preset> {};

TEST_P(xz_peer_streams, decode_in_every_mode) {
    const preset &p = GetParam();
    for (const corpus &c : corpora()) {
        SCOPED_TRACE(c.name);
        const bytes &stream = compressed(c, p);
        {
            SCOPED_TRACE("single call, exact output size");
            decode_setup s;
            s.out_size = c.data.size();
            expect_decodes(stream, c.data, s);
        }
        for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
            SCOPED_TRACE(mode == XZ_MODE_PREALLOCATED ? "preallocated" : "dynamic");
            struct split {
                uint64_t in, out;
            };
            std::vector<split> splits = {{0, 0}, {7, 13}, {4096, 65537}, {100000, 3}};
            if (stream.size() < 4096 && c.data.size() < 64 * 1024) splits.push_back({1, 1});
            for (split sp : splits) {
                SCOPED_TRACE(testing::Message()
                             << "in chunk " << sp.in << ", out chunk " << sp.out);
                decode_setup s;
                s.mode = mode;
                s.dict_max = DICT_64M;
                s.in_chunk = sp.in;
                s.out_chunk = sp.out;
                expect_decodes(stream, c.data, s);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(xz, xz_peer_streams, testing::ValuesIn(presets),
                         [](const testing::TestParamInfo<preset> &i) { return i.param.name; });

// The multi-block streams really have several Blocks, and the sized one
// carries its sizes in the Block Headers.
TEST(xz_peer_streams_shape, block_size_makes_several_blocks) {
    const corpus &c = corpora()[6];
    ASSERT_STREQ(c.name, "runs_300k");
    for (const preset &p : presets) {
        if (std::strncmp(p.name, "blocks", 6) && std::strncmp(p.name, "x86_blocks", 10)) continue;
        stream_map m = map_stream(compressed(c, p));
        EXPECT_GE(m.blocks.size(), 4u) << p.name;
    }
    const bytes &sized = compressed(c, presets[10]);
    EXPECT_EQ(sized[map_stream(sized).blocks[0].header + 1] & 0xC1, 0xC1);
}

TEST(xz_single_call, bytes_after_the_footer_are_not_read) {
    bytes plain = text_bytes(5000, 7);
    bytes stream = xz_compress(plain, "--check=crc32");
    size_t size = stream.size();
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x00, 0xFD, '7', 'z'});
    decode_setup s;
    decode_run r = run_decoder(stream, s);
    EXPECT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_EQ(r.in_pos, size);
    EXPECT_TRUE(r.out == plain);

    s.mode = XZ_MODE_DYNAMIC;
    s.dict_max = DICT_64M;
    s.in_chunk = 1;
    r = run_decoder(stream, s);
    EXPECT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_EQ(r.in_pos, size);
}

// Calls one single-call decode with given start positions.
struct positioned {
    xz_result result;
    uint64_t in_pos, out_pos;
    bytes out;
};

__attribute__((noinline)) positioned decode_at(const bytes &stream, size_t in_start, size_t in_size,
                                               size_t out_start, size_t out_size) {
    scoped_heap h(64 * 1024);
    crc32_table_init();
    xz_decoder_state *d = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
    EXPECT_NE(d, nullptr);
    bytes out(out_size + 1, 0xCC); // one guard byte past the area
    xz_buffer b{stream.data(), in_start, in_size, out.data(), out_start, out_size};
    xz_result r = xz_decode_buffer(d, &b);
    xz_decoder_destroy(d);
    EXPECT_EQ(boot_heap_live, 0);
    EXPECT_EQ(out[out_size], 0xCC) << "written past the output area";
    out.pop_back();
    return {r, b.in_pos, b.out_pos, out};
}

// Every cut of a small stream is a truncated stream: refused as corrupt,
// with the positions put back where the call found them.
TEST(xz_single_call, truncation_anywhere_is_corrupt_and_restores_positions) {
    const char *args[] = {"--check=crc32", "--check=none", "--x86 --lzma2 --check=crc32",
                          "--check=crc32 --block-size=100"};
    bytes plain = x86_code_bytes(400, 11);
    for (const char *a : args) {
        SCOPED_TRACE(a);
        bytes stream = bytes{0xAA, 0xBB, 0xCC};
        bytes xz = xz_compress(plain, a);
        stream.insert(stream.end(), xz.begin(), xz.end());
        for (size_t cut = 3; cut < stream.size(); cut++) {
            positioned p = decode_at(stream, 3, cut, 5, plain.size() + 5);
            ASSERT_EQ(p.result, XZ_RESULT_CORRUPT) << "cut at " << cut - 3;
            ASSERT_EQ(p.in_pos, 3u);
            ASSERT_EQ(p.out_pos, 5u);
        }
        positioned whole = decode_at(stream, 3, stream.size(), 5, plain.size() + 5);
        ASSERT_EQ(whole.result, XZ_RESULT_STREAM_END);
        EXPECT_EQ(whole.in_pos, stream.size());
        EXPECT_EQ(whole.out_pos, plain.size() + 5);
        EXPECT_TRUE(bytes(whole.out.begin() + 5, whole.out.end()) == plain);
        EXPECT_TRUE(bytes(whole.out.begin(), whole.out.begin() + 5) == bytes(5, 0xCC));
    }
}

// An output area smaller than the data: no progress, positions put back.
// The random corpus is held in stored chunks, the others in LZMA chunks.
TEST(xz_single_call, output_too_small_is_no_progress) {
    struct data_case {
        const char *name;
        bytes plain;
        const char *args;
    } cases[] = {
        {"stored chunks", random_bytes(3000, 12), "--check=crc32"},
        {"lzma chunks", text_bytes(3000, 13), "--check=crc32"},
        {"x86", x86_code_bytes(3000, 14), "--x86 --lzma2 --check=none"},
        {"two blocks", random_bytes(3000, 15), "--check=crc32 --block-size=1500"},
    };
    for (const data_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = xz_compress(c.plain, c.args);
        for (size_t out = 0; out < c.plain.size(); out += (out < 64 ? 1 : 97)) {
            positioned p = decode_at(stream, 0, stream.size(), 0, out);
            ASSERT_EQ(p.result, XZ_RESULT_NO_PROGRESS) << "output size " << out;
            ASSERT_EQ(p.in_pos, 0u);
            ASSERT_EQ(p.out_pos, 0u);
            // What fitted was written (unconverted, in an x86 Block).
            if (out && c.args[2] != 'x') {
                ASSERT_EQ(std::memcmp(p.out.data(), c.plain.data(), std::min<size_t>(out, 16)), 0);
            }
        }
        positioned p = decode_at(stream, 0, stream.size(), 0, c.plain.size() - 1);
        EXPECT_EQ(p.result, XZ_RESULT_NO_PROGRESS);
    }
}

TEST(xz_single_call, output_larger_than_needed) {
    bytes plain = runs_bytes(100000, 16);
    bytes stream = xz_compress(plain, "--check=crc32");
    positioned p = decode_at(stream, 0, stream.size(), 0, plain.size() + 4096);
    ASSERT_EQ(p.result, XZ_RESULT_STREAM_END);
    EXPECT_EQ(p.out_pos, plain.size());
    EXPECT_EQ(p.out[plain.size()], 0xCC);
}

// Output space that ends inside a stored chunk, at every byte of two such
// chunks, with all the input there: the call must return rather than loop on
// the input that is left. Single call: no progress. Multi-call: the first
// call stops with exactly the copied bytes consumed and the second finishes.
TEST(xz_stored_chunks, full_output_returns_and_resumes) {
    const bytes first = random_bytes(300, 30), second = random_bytes(200, 31);
    const bytes plain = [&] {
        bytes p = first;
        p.insert(p.end(), second.begin(), second.end());
        return p;
    }();
    bytes lzma2 = lzma2_stored_chunk(first, true);
    bytes more = lzma2_stored_chunk(second, false);
    lzma2.insert(lzma2.end(), more.begin(), more.end());
    lzma2.push_back(0x00);
    for (bool bcj : {false, true}) {
        SCOPED_TRACE(bcj ? "x86 filter" : "lzma2 alone");
        stream_writer w(0);
        block_options o;
        o.bcj = bcj;
        w.add_block(lzma2, plain, o);
        const bytes stream = w.finish();
        const bytes want = bcj ? xz_decompress(stream).value() : plain;
        ASSERT_EQ(want.size(), plain.size());
        const size_t data = map_stream(stream).blocks.at(0).data + 3; // the first chunk's bytes
        for (size_t k = 0; k < plain.size(); k++) {
            SCOPED_TRACE(testing::Message() << "output space " << k);
            {
                heap_decoder h(XZ_MODE_SINGLE_CALL, 0);
                bytes out(k + 1);
                xz_buffer b{stream.data(), 0, stream.size(), out.data(), 0, k};
                ASSERT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_NO_PROGRESS);
                ASSERT_EQ(b.in_pos, 0u);
                ASSERT_EQ(b.out_pos, 0u);
            }
            for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
                heap_decoder h(mode, 4096, 64 * 1024 + 4 * 4096);
                bytes out(plain.size());
                xz_buffer b{stream.data(), 0, stream.size(), out.data(), 0, k};
                ASSERT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_OK);
                if (!bcj) { // (the filter holds back up to four bytes)
                    ASSERT_EQ(b.out_pos, k);
                    ASSERT_EQ(b.in_pos, k < first.size() ? data + k : data + k + 3);
                }
                b.out_size = out.size();
                ASSERT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_STREAM_END);
                ASSERT_TRUE(out == want);
            }
        }
    }
}

// Each single call starts a new stream with the same decoder.
TEST(xz_single_call, one_decoder_many_streams) {
    scoped_heap h(64 * 1024);
    crc32_table_init();
    xz_decoder_state *d = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
    ASSERT_NE(d, nullptr);
    bytes a = text_bytes(7000, 17), b2 = x86_code_bytes(9000, 18);
    bytes sa = xz_compress(a, "--check=crc32"), sb = xz_compress(b2, "--x86 --lzma2 --check=none");
    for (int round = 0; round < 2; round++) {
        for (auto *pair : {&a, &b2}) {
            const bytes &s = pair == &a ? sa : sb;
            bytes out(pair->size());
            xz_buffer b{s.data(), 0, s.size(), out.data(), 0, out.size()};
            // a truncated call in between must not disturb the next one
            xz_buffer cut{s.data(), 0, s.size() / 2, out.data(), 0, out.size()};
            EXPECT_EQ(xz_decode_buffer(d, &cut), XZ_RESULT_CORRUPT);
            ASSERT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_STREAM_END);
            EXPECT_TRUE(out == *pair);
        }
    }
    xz_decoder_destroy(d);
    EXPECT_EQ(boot_heap_live, 0);
}

// Multi-call: a call that can do nothing is OK once, then NO_PROGRESS; any
// progress in between clears the stall.
TEST(xz_multi_call, two_calls_without_progress) {
    bytes plain = text_bytes(20000, 19);
    bytes stream = xz_compress(plain, "--check=crc32 --lzma2=preset=6,dict=64KiB");
    for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
        scoped_heap h(64 * 1024 + 4 * 65536);
        crc32_table_init();
        xz_decoder_state *d = xz_decoder_create(mode, 65536);
        ASSERT_NE(d, nullptr);
        bytes out(plain.size());
        xz_buffer b{stream.data(), 0, 100, out.data(), 0, out.size()};
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK);
        EXPECT_EQ(b.in_pos, 100u);
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK); // no input left: first stall
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_NO_PROGRESS);
        b.in_size = 200; // progress again
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK);
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK);
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_NO_PROGRESS);
        // still stalled: a third call without progress
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_NO_PROGRESS);
        // no output space: the same, once some progress has cleared the stall
        b.in_size = stream.size();
        uint64_t keep = b.out_size;
        b.out_size = b.out_pos + 10;
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK);
        EXPECT_EQ(b.out_pos, b.out_size);
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_OK);
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_NO_PROGRESS);
        b.out_size = keep;
        EXPECT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_STREAM_END);
        EXPECT_TRUE(out == plain);
        xz_decoder_destroy(d);
        EXPECT_EQ(boot_heap_live, 0);
    }
}

// An empty output given as a null address and size 0, as an empty array
// gives it: nothing may be written or copied there, not even zero bytes
// (a zero-length copy to a null address is undefined): the x86 filter's
// held bytes and the multi-call dictionary flush are the places at risk.
TEST(xz_multi_call, empty_output_without_an_address) {
    bytes plain = text_bytes(5000, 33);
    for (const char *args :
         {"--lzma2=dict=1MiB --check=crc32", "--x86 --lzma2=dict=1MiB --check=crc32"}) {
        bytes stream = xz_compress(plain, args);
        for (uint32_t mode : {XZ_MODE_SINGLE_CALL, XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
            SCOPED_TRACE(testing::Message() << args << ", mode " << mode);
            heap_decoder h(mode, 1 << 20, 64 * 1024 + 4 * (1 << 20));
            xz_buffer b{stream.data(), 0, stream.size(), nullptr, 0, 0};
            EXPECT_EQ(xz_decode_buffer(h.d, &b),
                      mode == XZ_MODE_SINGLE_CALL ? XZ_RESULT_NO_PROGRESS : XZ_RESULT_OK);
            bytes out(plain.size());
            b.out = out.data();
            b.out_size = out.size();
            ASSERT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_STREAM_END);
            EXPECT_TRUE(out == plain);
        }
    }
}

// No input given as a null address and size 0, at the start and between
// any two parts of a stream: no stage may copy from it, not even zero bytes.
TEST(xz_multi_call, empty_input_without_an_address) {
    bytes plain = text_bytes(3000, 34);
    bytes stored = random_bytes(700, 35);
    for (const auto &[data, args] : {std::pair{plain, "--x86 --lzma2=dict=1MiB --check=crc32"},
                                     std::pair{stored, "--lzma2=dict=1MiB --check=none"}}) {
        bytes stream = xz_compress(data, args);
        {
            heap_decoder h(XZ_MODE_SINGLE_CALL, 0, 64 * 1024);
            bytes out(16);
            xz_buffer b{nullptr, 0, 0, out.data(), 0, out.size()};
            EXPECT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_CORRUPT);
        }
        for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
            for (size_t k = 0; k <= stream.size(); k += k < 40 ? 1 : 37) {
                SCOPED_TRACE(testing::Message() << args << ", mode " << mode << ", split " << k);
                heap_decoder h(mode, 1 << 20, 64 * 1024 + 4 * (1 << 20));
                bytes out(data.size());
                xz_buffer head{stream.data(), 0, k, out.data(), 0, out.size()};
                xz_result r = xz_decode_buffer(h.d, &head);
                ASSERT_EQ(r, k == stream.size() ? XZ_RESULT_STREAM_END : XZ_RESULT_OK);
                if (r == XZ_RESULT_STREAM_END) continue;
                xz_buffer none{nullptr, 0, 0, out.data(), head.out_pos, out.size()};
                // a second call in a row without progress when the first had no input
                EXPECT_EQ(xz_decode_buffer(h.d, &none),
                          k == 0 ? XZ_RESULT_NO_PROGRESS : XZ_RESULT_OK);
                EXPECT_EQ(none.in_pos, 0u);
                xz_buffer tail{stream.data() + k, 0,         stream.size() - k, out.data(),
                               none.out_pos,      out.size()};
                ASSERT_EQ(xz_decode_buffer(h.d, &tail), XZ_RESULT_STREAM_END);
                EXPECT_TRUE(out == data);
            }
        }
    }
}

// A truncated stream in multi-call mode: it just waits for more input.
TEST(xz_multi_call, truncated_stream_stalls) {
    bytes plain = random_bytes(5000, 20);
    bytes stream = xz_compress(plain, "--check=crc32 --lzma2=preset=6,dict=64KiB");
    stream.erase(stream.end() - 5, stream.end());
    decode_setup s;
    s.mode = XZ_MODE_PREALLOCATED;
    s.dict_max = 1 << 20;
    decode_run r = run_decoder(stream, s);
    EXPECT_EQ(r.result, XZ_RESULT_NO_PROGRESS);
    EXPECT_TRUE(r.out == plain);
    EXPECT_EQ(r.in_pos, stream.size());
}

// Every split of the input and output of a small LZMA and a small stored
// stream, in two calls: the first call gets the first k bytes.
TEST(xz_multi_call, every_two_way_split) {
    bytes lz = text_bytes(1500, 21);
    bytes st = random_bytes(700, 22);
    for (const bytes *plain : {&lz, &st}) {
        bytes stream = xz_compress(*plain, "--check=crc32 --lzma2=preset=6,dict=64KiB");
        for (size_t k = 0; k <= stream.size(); k++) {
            scoped_heap h(64 * 1024 + 65536);
            crc32_table_init();
            xz_decoder_state *d = xz_decoder_create(XZ_MODE_PREALLOCATED, 65536);
            bytes out(plain->size());
            xz_buffer b{stream.data(), 0, k, out.data(), 0, std::min(k, out.size())};
            xz_result r = xz_decode_buffer(d, &b);
            ASSERT_TRUE(r == XZ_RESULT_OK || (k == stream.size() && r == XZ_RESULT_STREAM_END))
                << r;
            b.in_size = stream.size();
            b.out_size = out.size();
            if (r == XZ_RESULT_OK) r = xz_decode_buffer(d, &b);
            ASSERT_EQ(r, XZ_RESULT_STREAM_END) << "split at " << k;
            ASSERT_TRUE(out == *plain) << "split at " << k;
            xz_decoder_destroy(d);
        }
    }
}

// The image decodes in place: the payload sits at the top of the output
// area and the output grows towards it, ending below the unread input.
// Stored chunks then copy between overlapping ranges.
TEST(xz_in_place, overlapping_input_and_output) {
    struct layout_case {
        const char *name;
        bytes plain;
        const char *args;
        size_t margin; // bytes of the area beyond max(output, input)
    } cases[] = {
        {"stored, no margin", random_bytes(300 * 1024, 23), "--check=crc32", 0},
        {"stored x86, no margin", random_bytes(150 * 1024, 24), "--x86 --lzma2 --check=crc32", 0},
        {"text", text_bytes(400 * 1024, 25), "--check=crc32", 64 * 1024},
        {"x86 code", x86_code_bytes(400 * 1024, 26), "--x86 --lzma2 --check=crc32", 64 * 1024},
        {"binary", own_binary(1 << 20), "--x86 --lzma2 --check=crc32", 64 * 1024},
        {"mixed blocks", runs_bytes(300 * 1024, 27), "--check=none --block-size=50000", 64 * 1024},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes stream = xz_compress(c.plain, c.args);
        size_t area = std::max(c.plain.size(), stream.size()) + c.margin;
        bytes mem(area);
        uint8_t *in = mem.data() + area - stream.size();
        std::memcpy(in, stream.data(), stream.size());
        scoped_heap h(64 * 1024);
        crc32_table_init();
        xz_decoder_state *d = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
        ASSERT_NE(d, nullptr);
        xz_buffer b{in, 0, stream.size(), mem.data(), 0, c.plain.size()};
        ASSERT_EQ(xz_decode_buffer(d, &b), XZ_RESULT_STREAM_END);
        xz_decoder_destroy(d);
        EXPECT_EQ(b.out_pos, c.plain.size());
        EXPECT_EQ(std::memcmp(mem.data(), c.plain.data(), c.plain.size()), 0);
    }
}

// The same, laid out as the boot image lays it out: the payload (the stream
// and the four length bytes after it) ends the image builder's decode margin
// above the end of the decoded data, the output starts at the area's start
// and is limited to the decoded length. Data that compresses well and then
// not at all brings the output closest to the unread input.
TEST(xz_in_place, as_the_image_lays_it_out) {
    const char *image_args = "--format=xz --check=crc32 --x86 --lzma2=preset=9";
    auto text_then_random = [] {
        bytes b = text_bytes(1 << 20, 28);
        bytes r = random_bytes(1 << 20, 29);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    struct layout_case {
        const char *name;
        bytes plain;
    } cases[] = {
        {"binary", own_binary(3 << 20)},           {"text then random", text_then_random()},
        {"random", random_bytes(1 << 20, 30)},     {"runs", runs_bytes(1 << 20, 31)},
        {"x86 code", x86_code_bytes(1 << 20, 32)},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes payload = xz_compress(c.plain, image_args);
        const size_t stream_size = payload.size();
        payload.resize(stream_size + 4);
        put_le32(payload, stream_size, uint32_t(c.plain.size()));
        const size_t area = c.plain.size() + mkimage::decode_margin(c.plain.size());
        ASSERT_GE(area, payload.size());
        bytes mem(area);
        uint8_t *in = mem.data() + area - payload.size();
        std::memcpy(in, payload.data(), payload.size());
        heap_decoder h(XZ_MODE_SINGLE_CALL, 0);
        xz_buffer b{in, 0, payload.size(), mem.data(), 0, c.plain.size()};
        ASSERT_EQ(xz_decode_buffer(h.d, &b), XZ_RESULT_STREAM_END);
        EXPECT_EQ(b.in_pos, stream_size);
        EXPECT_EQ(b.out_pos, c.plain.size());
        EXPECT_EQ(std::memcmp(mem.data(), c.plain.data(), c.plain.size()), 0);
    }
}

} // namespace
