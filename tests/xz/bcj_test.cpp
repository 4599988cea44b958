// The x86 branch converter against the real xz: streams made by `xz --x86`,
// and hand-made Blocks whose BCJ output the peer's decoder computes.
#include <gtest/gtest.h>

#include "xz_support.h"

using namespace xzt;

namespace {

// E8/E9 with operands of every kind at every alignment, and runs of opcode
// bytes 1 to 5 apart.
bytes branch_pattern() {
    bytes b;
    const uint8_t tops[] = {0x00, 0xFF, 0x01, 0x80, 0xFE};
    for (int lead = 0; lead < 8; lead++) {
        for (uint8_t top : tops) {
            for (uint8_t op : {0xE8, 0xE9}) {
                b.insert(b.end(), size_t(lead), 0x90);
                b.push_back(op);
                b.insert(b.end(),
                         {uint8_t(0x10 + lead), 0x32, uint8_t(top == 0 ? 0x00 : 0xF0), top});
            }
        }
        for (int gap = 1; gap <= 5; gap++) {
            b.push_back(0xE8);
            b.insert(b.end(), size_t(gap - 1), uint8_t(gap == 3 ? 0xFF : 0x00));
            b.push_back(0xE8);
            b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0xE9, 0xFF, 0xFF, 0xFF, 0xFF});
        }
    }
    return b;
}

void expect_all_splits(const bytes &stream, const bytes &plain, size_t max_out_chunk) {
    decode_setup single;
    single.out_size = plain.size();
    decode_run r = run_decoder(stream, single);
    ASSERT_EQ(r.result, XZ_RESULT_STREAM_END);
    ASSERT_TRUE(r.out == plain) << "single call";
    for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
        for (size_t out = 1; out <= max_out_chunk; out++) {
            for (size_t in : {size_t(1), size_t(5), size_t(0)}) {
                decode_setup s;
                s.mode = mode;
                s.dict_max = 64u << 20;
                s.in_chunk = in;
                s.out_chunk = out;
                decode_run m = run_decoder(stream, s);
                ASSERT_EQ(m.result, XZ_RESULT_STREAM_END) << "out " << out << " in " << in;
                ASSERT_TRUE(m.out == plain) << "out chunk " << out << ", in chunk " << in;
            }
        }
    }
}

TEST(xz_bcj_peer, branches_at_every_alignment) {
    bytes plain = branch_pattern();
    for (size_t start = 0; start < 5; start++) {
        // shifting the whole pattern moves every instruction to another
        // stream position (the conversion depends on it)
        bytes p(plain.begin() + long(start), plain.end());
        bytes stream = xz_compress(p, "--x86 --lzma2 --check=crc32");
        SCOPED_TRACE(testing::Message() << "start " << start);
        expect_all_splits(stream, p, 21);
    }
}

TEST(xz_bcj_peer, code_like_data_and_blocks) {
    struct cc {
        const char *name;
        bytes plain;
        const char *args;
        size_t max_out;
    } cases[] = {
        {"code 40k", x86_code_bytes(40000, 200), "--x86 --lzma2 --check=crc32", 7},
        {"code, blocks of 1000", x86_code_bytes(9000, 201),
         "--x86 --lzma2 --check=none --block-size=1000", 9},
        {"binary 300k", own_binary(300 * 1024), "--x86 --lzma2=preset=9 --check=crc32", 3},
        {"random 20k (stored chunks)", random_bytes(20000, 202), "--x86 --lzma2 --check=crc32", 5},
        {"4 bytes", {0xE8, 0x00, 0x00, 0x00}, "--x86 --lzma2 --check=crc32", 5},
        {"5 bytes", {0xE8, 0x00, 0x00, 0x00, 0x00}, "--x86 --lzma2 --check=crc32", 6},
    };
    for (const cc &c : cases) {
        SCOPED_TRACE(c.name);
        expect_all_splits(xz_compress(c.plain, c.args), c.plain, c.max_out);
    }
}

// A BCJ Block that holds the given (already converted) bytes in stored
// chunks, as the decoder sees them before converting back.
bytes stored_bcj_stream(const bytes &encoded, size_t blocks = 1) {
    stream_writer w(0);
    for (size_t i = 0; i < blocks; i++) {
        bytes lz;
        for (size_t at = 0; at < encoded.size(); at += 65536) {
            bytes part(encoded.begin() + long(at),
                       encoded.begin() + long(std::min(encoded.size(), at + 65536)));
            bytes c = lzma2_stored_chunk(part, at == 0);
            lz.insert(lz.end(), c.begin(), c.end());
        }
        lz.push_back(0x00);
        block_options o;
        o.bcj = true;
        o.dict_property = 16;
        w.add_block(lz, encoded, o); // (check None: only the size counts)
    }
    return w.finish();
}

// The decoded form of given bytes, as the real xz computes it.
bytes peer_decoded(const bytes &stream) {
    auto d = xz_decompress(stream);
    if (!d) throw std::runtime_error("xz refused a written BCJ stream");
    return *d;
}

TEST(xz_bcj_cases, hand_table) {
    struct bc {
        const char *name;
        bytes in, out;
    } cases[] = {
        {"E8 00000000 at offset 0 becomes a call to -5",
         {0xE8, 0, 0, 0, 0},
         {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"E8 12345678 stays (0x12 is not extreme)",
         {0xE8, 0x78, 0x56, 0x34, 0x12},
         {0xE8, 0x78, 0x56, 0x34, 0x12}},
        {"four bytes or fewer stay", {0xE8, 0, 0, 0}, {0xE8, 0, 0, 0}},
        {"E8 in the last four bytes stays",
         {0x90, 0x90, 0x90, 0x90, 0xE8, 0, 0, 0},
         {0x90, 0x90, 0x90, 0x90, 0xE8, 0, 0, 0}},
        {"E8 just before the last four converts",
         {0x90, 0xE8, 0, 0, 0, 0},
         {0x90, 0xE8, 0xFA, 0xFF, 0xFF, 0xFF}},
        {"E9 at offset 2",
         {0x90, 0x90, 0xE9, 0x10, 0x00, 0x00, 0x00},
         {0x90, 0x90, 0xE9, 0x09, 0x00, 0x00, 0x00}},
        {"negative absolute target",
         {0xE8, 0x00, 0x00, 0x00, 0xFF, 0x90},
         {0xE8, 0xFB, 0xFF, 0xFF, 0x00, 0x90}},
        {"E8 one byte after an unconverted E8 (mask 1 tests b[i + 3])",
         {0xE8, 0xE8, 0x00, 0x00, 0x10, 0x00, 0x90, 0x90, 0x90},
         {0xE8, 0xE8, 0xFA, 0xFF, 0x0F, 0x00, 0x90, 0x90, 0x90}},
    };
    for (const bc &c : cases) {
        SCOPED_TRACE(c.name);
        bytes s = stored_bcj_stream(c.in);
        decode_run r = run_decoder(s, {});
        ASSERT_EQ(r.result, XZ_RESULT_STREAM_END);
        EXPECT_TRUE(r.out == c.out);
        EXPECT_TRUE(peer_decoded(s) == c.out) << "the peer disagrees with the table";
    }
}

// Arbitrary branch-heavy bytes (not what an encoder leaves): the decoder and
// the peer agree on every byte, in every mode and split, and each Block
// starts its positions at 0 again.
TEST(xz_bcj_cases, agree_with_the_peer_on_arbitrary_bytes) {
    for (uint64_t seed = 0; seed < 6; seed++) {
        bytes enc = seed < 3 ? x86_code_bytes(3000 + seed * 7, 300 + seed) : branch_pattern();
        if (seed == 4) // masks of every kind: opcode bytes close together
            for (size_t i = 0; i < enc.size(); i += 3)
                enc[i] = 0xE8 | (i & 1);
        if (seed == 5) enc = x86_code_bytes(70000, 305); // two stored chunks
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        bytes s = stored_bcj_stream(enc, seed == 1 ? 3 : 1);
        bytes want = peer_decoded(s);
        expect_all_splits(s, want, seed == 5 ? 2 : 17);
    }
}

} // namespace
