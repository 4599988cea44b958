// Streams the decoder must refuse, each with its exact result, in single-call
// and multi-call modes alike.
#include <gtest/gtest.h>

#include <functional>

#include "xz_support.h"

using namespace xzt;

namespace {

// Decodes in single call, from the buffers' starts and from positions inside
// them, and byte by byte; all must give the same result.
void expect_result(const bytes &stream, xz_result expected, const std::string &what) {
    SCOPED_TRACE(what);
    for (uint64_t start : {0, 3}) {
        decode_setup s;
        s.in_start = start;
        s.out_start = start * 5;
        decode_run r = run_decoder(stream, s);
        EXPECT_EQ(r.result, expected) << "single call from position " << start;
        if (r.result != XZ_RESULT_STREAM_END) {
            EXPECT_EQ(r.in_pos, s.in_start) << "single call must put the input position back";
            EXPECT_EQ(r.out_pos, s.out_start) << "single call must put the output position back";
        }
        EXPECT_EQ(r.live_after_destroy, 0);
    }
    for (uint32_t mode : {XZ_MODE_PREALLOCATED, XZ_MODE_DYNAMIC}) {
        decode_setup m;
        m.mode = mode;
        m.dict_max = 64u << 20; // every preset's dictionary
        m.in_chunk = 1;
        m.out_chunk = 1;
        if (stream.size() > 8192) m.in_chunk = m.out_chunk = 4093;
        EXPECT_EQ(run_decoder(stream, m).result, expected)
            << (mode == XZ_MODE_PREALLOCATED ? "preallocated" : "dynamic") << ", small chunks";
    }
}

// One Block of LZMA2 data made by xz, in a stream written field by field;
// its size is picked so that the Block needs Block Padding.
struct sample_block {
    bytes plain, lzma2;
};
const sample_block &sample() {
    static const sample_block b = [] {
        for (size_t n = 3000;; n++) {
            sample_block s{x86_code_bytes(n, 100), {}};
            s.lzma2 = lzma2_raw(s.plain, "preset=6,dict=64KiB");
            if (s.lzma2.size() % 4 != 0) return s;
        }
    }();
    return b;
}
const bytes &sample_plain() {
    return sample().plain;
}
const bytes &sample_lzma2() {
    return sample().lzma2;
}

block_options dict_64k() {
    block_options o;
    o.dict_property = lzma2_dict_property(65536);
    return o;
}

bytes written(const block_options &o, uint32_t check = 1,
              const stream_writer::index_options &io = {}) {
    stream_writer w(check);
    block_options opt = o;
    if (!o.filters && opt.dict_property == 0) opt.dict_property = lzma2_dict_property(65536);
    w.add_block(sample_lzma2(), sample_plain(), opt);
    return w.finish(io);
}

TEST(xz_written_streams, are_sound_for_the_peer_and_for_us) {
    for (uint32_t check : {0u, 1u}) {
        block_options plain_o, sized_o;
        sized_o.store_packed_size = sized_o.store_unpacked_size = true;
        for (const block_options *o : {&plain_o, &sized_o}) {
            bytes s = written(*o, check);
            auto peer = xz_decompress(s);
            ASSERT_TRUE(peer.has_value());
            EXPECT_TRUE(*peer == sample_plain());
            expect_result(s, XZ_RESULT_STREAM_END, "written stream");
        }
    }
}

TEST(xz_stream_header, magic_crc_and_flags) {
    bytes good = xz_compress(sample_plain(), "--check=crc32");
    for (size_t i = 0; i < 6; i++) {
        bytes s = good;
        s[i] ^= 0x20;
        expect_result(s, XZ_RESULT_BAD_FORMAT, "magic byte " + std::to_string(i));
    }
    for (size_t i = 6; i < 12; i++) {
        bytes s = good;
        s[i] ^= 0x01;
        expect_result(s, XZ_RESULT_CORRUPT, "header byte " + std::to_string(i) + " vs its CRC");
    }
    // Wrong magic wins over everything else.
    bytes s = good;
    s[0] = 0;
    s[8] ^= 0xFF;
    expect_result(s, XZ_RESULT_BAD_FORMAT, "bad magic and bad CRC");

    struct flags_case {
        uint8_t b6, b7;
        xz_result r;
    } flags[] = {{0, 0, XZ_RESULT_STREAM_END},     {0, 1, XZ_RESULT_STREAM_END},
                 {1, 1, XZ_RESULT_BAD_OPTIONS},    {0x80, 1, XZ_RESULT_BAD_OPTIONS},
                 {0, 0x10, XZ_RESULT_BAD_OPTIONS}, {0, 0x11, XZ_RESULT_BAD_OPTIONS},
                 {0, 0xF1, XZ_RESULT_BAD_OPTIONS}};
    for (const flags_case &f : flags) {
        bytes t = f.b7 == 0 ? xz_compress(sample_plain(), "--check=none") : good;
        t[6] = f.b6;
        t[7] = f.b7;
        fix_stream_header_crc(t);
        // the footer repeats the flags
        t[t.size() - 3] = f.b7;
        put_le32(t, t.size() - 12, crc32_of(t.data() + t.size() - 8, 6));
        expect_result(t, f.r, "flags " + std::to_string(f.b6) + "," + std::to_string(f.b7));
    }
}

// Every Check ID but None and CRC32 is refused as a bad option, never as an
// unsupported check; the real xz makes the CRC64 and SHA-256 streams.
TEST(xz_stream_header, every_other_check_id_is_a_bad_option) {
    expect_result(xz_compress(sample_plain(), "--check=crc64"), XZ_RESULT_BAD_OPTIONS, "crc64");
    expect_result(xz_compress(sample_plain(), "--check=sha256"), XZ_RESULT_BAD_OPTIONS, "sha256");
    bytes good = xz_compress(sample_plain(), "--check=crc32");
    for (uint8_t id = 2; id <= 15; id++) {
        bytes s = good;
        s[7] = id;
        fix_stream_header_crc(s);
        expect_result(s, XZ_RESULT_BAD_OPTIONS, "check id " + std::to_string(id));
    }
}

TEST(xz_stream, no_blocks) {
    bytes s = xz_compress({}, "--check=crc32");
    EXPECT_EQ(map_stream(s).blocks.size(), 0u);
    decode_run r = run_decoder(s, {});
    EXPECT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_TRUE(r.out.empty());
    expect_result(stream_writer(0).finish(), XZ_RESULT_STREAM_END, "empty, check none");
}

// Filters the real xz writes that this decoder does not take.
TEST(xz_block_header, other_filters_from_the_peer) {
    const char *args[] = {"--delta=dist=4 --lzma2", "--arm --lzma2",
                          "--x86=start=16 --lzma2", "--powerpc --lzma2",
                          "--delta --x86 --lzma2",  "--sparc --lzma2"};
    for (const char *a : args)
        expect_result(xz_compress(sample_plain(), std::string(a) + " --check=crc32"),
                      XZ_RESULT_BAD_OPTIONS, a);
}

TEST(xz_block_header, written_field_errors) {
    struct hc {
        const char *name;
        std::function<void(block_options &)> edit;
        xz_result r;
    } cases[] = {
        {"reserved flag 0x02", [](block_options &o) { o.extra_flags = 0x02; },
         XZ_RESULT_BAD_OPTIONS},
        {"three filters",
         [](block_options &o) {
             o.extra_flags = 0x02;
             o.filters = bytes{0x03, 0x01, 0x00, 0x04, 0x00, 0x21, 0x01, 0x10};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"reserved flag 0x20", [](block_options &o) { o.extra_flags = 0x20; },
         XZ_RESULT_BAD_OPTIONS},
        {"x86 with a property",
         [](block_options &o) {
             o.extra_flags = 0x01;
             o.filters = bytes{0x04, 0x04, 0x10, 0, 0, 0, 0x21, 0x01, 0x10};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"delta then lzma2",
         [](block_options &o) {
             o.extra_flags = 0x01;
             o.filters = bytes{0x03, 0x01, 0x00, 0x21, 0x01, 0x10};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"two-byte filter id",
         [](block_options &o) {
             o.filters = bytes{0xA1, 0x00, 0x01, 0x10};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"lzma1 filter id",
         [](block_options &o) {
             o.filters = bytes{0x01, 0x01, 0x10};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"lzma2 property size 2",
         [](block_options &o) {
             o.filters = bytes{0x21, 0x02, 0x10, 0};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"lzma2 property size 0",
         [](block_options &o) {
             o.filters = bytes{0x21, 0x00};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"dictionary property 40",
         [](block_options &o) {
             o.filters = bytes{0x21, 0x01, 40};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"dictionary property 0xFF",
         [](block_options &o) {
             o.filters = bytes{0x21, 0x01, 0xFF};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"non-zero header padding", [](block_options &o) { o.header_padding_byte = 0x01; },
         XZ_RESULT_BAD_OPTIONS},
        {"non-zero padding after 4 more bytes",
         [](block_options &o) {
             o.extra_header_padding = 4;
             o.header_padding_byte = 0x80;
         },
         XZ_RESULT_BAD_OPTIONS},
        {"zero padding after 8 more bytes", [](block_options &o) { o.extra_header_padding = 8; },
         XZ_RESULT_STREAM_END},
        // The header ends before the filter bytes: the BCJ one is a bad
        // option, the LZMA2 one corrupt.
        // (size, flags, a one-byte Compressed Size, then one filter byte.)
        {"no room for the bcj filter",
         [](block_options &o) {
             o.extra_flags = 0x01;
             o.packed_size_encoding = bytes{0x05};
             o.filters = bytes{0x04};
         },
         XZ_RESULT_BAD_OPTIONS},
        {"no room for lzma2",
         [](block_options &o) {
             o.packed_size_encoding = bytes{0x05};
             o.filters = bytes{0x21};
         },
         XZ_RESULT_CORRUPT},
        {"no room for the lzma2 property",
         [](block_options &o) {
             o.filters = bytes{0x21, 0x01};
         },
         XZ_RESULT_CORRUPT},
        {"compressed size too small",
         [](block_options &o) { o.packed_size = sample_lzma2().size() - 1; }, XZ_RESULT_CORRUPT},
        {"compressed size too large",
         [](block_options &o) { o.packed_size = sample_lzma2().size() + 1; }, XZ_RESULT_CORRUPT},
        {"uncompressed size too small",
         [](block_options &o) { o.unpacked_size = sample_plain().size() - 1; }, XZ_RESULT_CORRUPT},
        {"uncompressed size too large",
         [](block_options &o) { o.unpacked_size = sample_plain().size() + 1; }, XZ_RESULT_CORRUPT},
        {"compressed size, 0x80 0x00",
         [](block_options &o) {
             o.packed_size_encoding = bytes{0x80, 0x00};
         },
         XZ_RESULT_CORRUPT},
        // The right values, each in one byte more than needed.
        {"compressed size, right value not minimal",
         [](block_options &o) { o.packed_size_encoding = varint_padded(sample_lzma2().size()); },
         XZ_RESULT_CORRUPT},
        {"uncompressed size, right value not minimal",
         [](block_options &o) { o.unpacked_size_encoding = varint_padded(sample_plain().size()); },
         XZ_RESULT_CORRUPT},
        {"both sizes, right values minimal",
         [](block_options &o) {
             o.packed_size_encoding = varint(sample_lzma2().size());
             o.unpacked_size_encoding = varint(sample_plain().size());
         },
         XZ_RESULT_STREAM_END},
        {"compressed size, ninth byte continues",
         [](block_options &o) {
             o.packed_size_encoding =
                 bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00};
         },
         XZ_RESULT_CORRUPT},
        {"compressed size runs to the header end",
         [](block_options &o) {
             o.filters = bytes{};
             o.packed_size_encoding = bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
         },
         XZ_RESULT_CORRUPT},
        {"bad check", [](block_options &o) { o.bad_check = true; }, XZ_RESULT_CORRUPT},
        {"non-zero block padding", [](block_options &o) { o.block_padding_byte = 0x01; },
         XZ_RESULT_CORRUPT},
    };
    ASSERT_NE(sample_lzma2().size() % 4, 0u) << "the sample must need Block Padding";
    for (const hc &c : cases) {
        block_options o;
        o.dict_property = lzma2_dict_property(65536);
        c.edit(o);
        expect_result(written(o), c.r, c.name);
    }
}

// A multibyte integer of the full nine bytes is accepted: the header passes
// and the Block decodes, and only the end-of-Block comparison with that huge
// Compressed Size fails. One more continuing byte fails at the header.
TEST(xz_block_header, nine_byte_integer_is_accepted) {
    uint64_t v = sample_lzma2().size();
    bytes nine;
    for (int i = 0; i < 8; i++, v >>= 7)
        nine.push_back(uint8_t(0x80 | (v & 0x7F)));
    nine.push_back(0x01); // the value gains bit 56
    bytes ten = nine;
    ten[8] |= 0x80;
    ten.push_back(0x01);
    decode_setup m;
    m.mode = XZ_MODE_DYNAMIC;
    m.dict_max = 1 << 20;
    block_options o;
    o.dict_property = lzma2_dict_property(65536);
    o.packed_size_encoding = nine;
    decode_run r = run_decoder(written(o), m);
    EXPECT_EQ(r.result, XZ_RESULT_CORRUPT);
    EXPECT_EQ(r.out.size(), sample_plain().size());
    o.packed_size_encoding = ten;
    r = run_decoder(written(o), m);
    EXPECT_EQ(r.result, XZ_RESULT_CORRUPT);
    EXPECT_EQ(r.out.size(), 0u);
}

// Filter IDs are single bytes: every value but x86 BCJ in the first of two
// filters and every value but LZMA2 in the last is refused, and so is every
// other Size of Properties and every dictionary property above 39.
TEST(xz_block_header, every_other_filter_id_and_property) {
    const uint8_t prop = dict_64k().dict_property;
    struct slot {
        const char *name;
        uint8_t flags;
        std::function<bytes(uint8_t)> filters;
        uint8_t accepted;
    } slots[] = {
        {"first of two", 0x01,
         [&](uint8_t id) {
             return bytes{id, 0x00, 0x21, 0x01, prop};
         },
         0x04},
        {"second of two", 0x01,
         [&](uint8_t id) {
             return bytes{0x04, 0x00, id, 0x01, prop};
         },
         0x21},
        {"only filter", 0x00,
         [&](uint8_t id) {
             return bytes{id, 0x01, prop};
         },
         0x21},
    };
    for (const slot &sl : slots) {
        for (unsigned id = 0; id < 256; id++) {
            if (id == sl.accepted) continue; // the sound streams are tested elsewhere
            block_options o;
            o.extra_flags = sl.flags;
            o.filters = sl.filters(uint8_t(id));
            expect_result(written(o), XZ_RESULT_BAD_OPTIONS,
                          std::string(sl.name) + ", filter id " + std::to_string(id));
        }
    }
    // Sizes of Properties: none for x86 BCJ, one byte for LZMA2.
    for (unsigned size = 0; size < 256; size++) {
        block_options o;
        o.extra_flags = 0x01;
        if (size != 0) {
            o.filters = bytes{0x04, uint8_t(size), 0x21, 0x01, prop};
            expect_result(written(o), XZ_RESULT_BAD_OPTIONS,
                          "x86 property size " + std::to_string(size));
        }
        if (size != 1) {
            o.extra_flags = 0;
            o.filters = bytes{0x21, uint8_t(size), prop};
            expect_result(written(o), XZ_RESULT_BAD_OPTIONS,
                          "lzma2 property size " + std::to_string(size));
        }
    }
    for (unsigned p = 40; p < 256; p++) {
        block_options o;
        o.filters = bytes{0x21, 0x01, uint8_t(p)};
        expect_result(written(o), XZ_RESULT_BAD_OPTIONS,
                      "dictionary property " + std::to_string(p));
    }
    // Single call allocates no dictionary: every size up to 3 GiB is taken.
    for (unsigned p = 0; p < 40; p++) {
        block_options o;
        o.filters = bytes{0x21, 0x01, uint8_t(p)};
        decode_run r = run_decoder(written(o), {});
        EXPECT_EQ(r.result, XZ_RESULT_STREAM_END) << "dictionary property " << p;
        EXPECT_TRUE(r.out == sample_plain()) << "dictionary property " << p;
    }
}

// Each padding byte on its own: one non-zero byte anywhere in the Header
// Padding is a bad option, anywhere in the Block or Index Padding corrupt,
// with every CRC that covers it made right again.
TEST(xz_padding, each_non_zero_byte_alone) {
    block_options o = dict_64k();
    o.extra_header_padding = 8;
    stream_writer w(1);
    w.add_block(sample_lzma2(), sample_plain(), o);
    const bytes good = w.finish();
    expect_result(good, XZ_RESULT_STREAM_END, "the stream before the edits");
    const stream_map m = map_stream(good);
    const stream_map::block &b = m.blocks.at(0);
    size_t records = 1 + varint(1).size() + varint(w.records[0].unpadded).size() +
                     varint(w.records[0].uncompressed).size();
    size_t index_crc = m.footer - 4;

    struct pc {
        const char *name;
        size_t from, to;
        xz_result r;
        std::function<void(bytes &)> fix;
    } cases[] = {
        {"header padding", b.header + 5, b.data - 4, XZ_RESULT_BAD_OPTIONS,
         [&](bytes &s) { fix_block_header_crc(s, b.header); }},
        {"block padding", b.data + b.data_size, b.check, XZ_RESULT_CORRUPT, [](bytes &) {}},
        {"index padding", m.index + records, index_crc, XZ_RESULT_CORRUPT,
         [&](bytes &s) {
             put_le32(s, index_crc, crc32_of(s.data() + m.index, index_crc - m.index));
         }},
    };
    for (const pc &c : cases) {
        ASSERT_LT(c.from, c.to) << c.name << ": the stream must have such padding";
        for (size_t at = c.from; at < c.to; at++) {
            for (uint8_t v : {uint8_t(0x01), uint8_t(0x80)}) {
                bytes s = good;
                s[at] = v;
                c.fix(s);
                expect_result(s, c.r,
                              std::string(c.name) + " byte " + std::to_string(at - c.from) + " = " +
                                  std::to_string(v));
            }
        }
    }
}

TEST(xz_index, written_index_errors) {
    struct ic {
        const char *name;
        std::function<void(stream_writer::index_options &, const stream_writer &)> edit;
    } cases[] = {
        {"count too large", [](auto &o, auto &) { o.count = 2; }},
        {"count zero", [](auto &o, auto &) { o.count = 0; }},
        {"unpadded size off by one",
         [](auto &o, const stream_writer &w) {
             auto r = w.records;
             r[0].unpadded += 1;
             o.records = r;
         }},
        {"uncompressed size off by one",
         [](auto &o, const stream_writer &w) {
             auto r = w.records;
             r[0].uncompressed -= 1;
             o.records = r;
         }},
        {"non-zero index padding", [](auto &o, auto &) { o.padding_byte = 0x01; }},
        {"bad index crc", [](auto &o, auto &) { o.bad_crc = true; }},
    };
    for (const ic &c : cases) {
        stream_writer w(1);
        w.add_block(sample_lzma2(), sample_plain(), dict_64k());
        stream_writer::index_options o;
        c.edit(o, w);
        expect_result(w.finish(o), XZ_RESULT_CORRUPT, c.name);
    }
}

TEST(xz_index, records_in_the_wrong_order) {
    bytes a = text_bytes(1000, 101), b = random_bytes(1000, 102);
    bytes la = lzma2_raw(a, "preset=6,dict=64KiB"), lb = lzma2_raw(b, "preset=6,dict=64KiB");
    stream_writer w(1);
    w.add_block(la, a, dict_64k());
    w.add_block(lb, b, dict_64k());
    stream_writer::index_options o;
    o.records = std::vector<stream_writer::record>{w.records[1], w.records[0]};
    expect_result(w.finish(o), XZ_RESULT_CORRUPT, "swapped records");
    expect_result(w.finish(), XZ_RESULT_STREAM_END, "two blocks");
}

TEST(xz_footer, written_footer_errors) {
    bytes good = xz_compress(sample_plain(), "--check=crc32");
    size_t f = good.size() - 12;
    struct fc {
        const char *name;
        std::function<void(bytes &)> edit;
        bool fix_crc;
    } cases[] = {
        {"magic Y", [f](bytes &s) { s[f + 10] = 'y'; }, false},
        {"magic Z", [f](bytes &s) { s[f + 11] = 0; }, false},
        {"crc", [f](bytes &s) { s[f] ^= 1; }, false},
        {"backward size + 1", [f](bytes &s) { put_le32(s, f + 4, get_le32(s, f + 4) + 1); }, true},
        {"backward size - 1", [f](bytes &s) { put_le32(s, f + 4, get_le32(s, f + 4) - 1); }, true},
        {"flags byte 8", [f](bytes &s) { s[f + 8] = 1; }, true},
        {"check id differs from header", [f](bytes &s) { s[f + 9] = 0; }, true},
    };
    for (const fc &c : cases) {
        bytes s = good;
        c.edit(s);
        if (c.fix_crc) put_le32(s, f, crc32_of(s.data() + f + 4, 6));
        expect_result(s, XZ_RESULT_CORRUPT, c.name);
    }
}

// Every byte of the framing flipped, in streams of one and of several
// Blocks: magic bytes are a bad format, everything else is caught by a CRC
// or a consistency check as corrupt.
TEST(xz_framing, every_flipped_byte_is_refused) {
    const char *args[] = {"--check=crc32", "--x86 --lzma2 --check=none --block-size=1000",
                          "--check=crc32 --block-size=1200 -T2"};
    for (const char *a : args) {
        SCOPED_TRACE(a);
        bytes good = xz_compress(sample_plain(), a);
        stream_map m = map_stream(good);
        std::vector<std::pair<size_t, size_t>> regions = {{6, 12}, {m.index, m.footer + 12}};
        for (auto &b : m.blocks) {
            regions.push_back({b.header, b.header + b.header_size});
            if (good[7] == 1) regions.push_back({b.check, b.check + 4});
        }
        for (auto [from, to] : regions) {
            for (size_t i = from; i < to; i++) {
                for (uint8_t x : {uint8_t(0x01), uint8_t(0x80)}) {
                    bytes s = good;
                    s[i] ^= x;
                    decode_run r = run_decoder(s, {});
                    ASSERT_EQ(r.result, XZ_RESULT_CORRUPT) << "byte " << i << " xor " << int(x);
                    ASSERT_EQ(r.in_pos, 0u);
                }
            }
        }
    }
}

// Offsets of the LZMA2 chunks from at up to the end marker.
std::vector<size_t> chunk_offsets(const bytes &s, size_t at) {
    std::vector<size_t> chunks;
    while (s[at] != 0x00) {
        chunks.push_back(at);
        uint8_t c = s[at];
        size_t packed =
            (size_t(s[at + (c >= 0x80 ? 3 : 1)]) << 8 | s[at + (c >= 0x80 ? 4 : 2)]) + 1;
        at += (c >= 0x80 ? (c >= 0xC0 ? 6 : 5) : 3) + packed;
    }
    return chunks;
}

// The last bytes of a Block's LZMA2 data, just before its end marker, are
// where the range coder ends: a damaged one may leave every decoded byte as
// it was, so the coder's end state refuses it, not only the CRC32.
TEST(xz_block_data, damaged_bytes_before_the_end_marker) {
    for (const char *a : {"--check=crc32", "--x86 --lzma2 --check=crc32 --block-size=1200"}) {
        bytes good = xz_compress(sample_plain(), a);
        for (const stream_map::block &b : map_stream(good).blocks) {
            size_t marker = b.data + b.data_size - 1;
            ASSERT_EQ(good[marker], 0x00) << "a Block's LZMA2 data ends with the end marker";
            size_t chunk = chunk_offsets(good, b.data).back();
            ASSERT_GE(good[chunk], 0x80) << a << ": the last chunk is LZMA data";
            ASSERT_GE(marker - chunk, 6u + 5u + 4u) << "room for four bytes of coder data";
            for (size_t back = 1; back <= 4; back++) {
                for (uint8_t x : {uint8_t(0x01), uint8_t(0x80)}) {
                    bytes s = good;
                    s[marker - back] ^= x;
                    expect_result(s, XZ_RESULT_CORRUPT,
                                  std::string(a) + ", " + std::to_string(back) +
                                      " before the end marker at " + std::to_string(marker) +
                                      ", xor " + std::to_string(x));
                }
            }
        }
    }
}

// The caller is not meant to go on after an error, but a decoder called
// again must stay inside its buffers (it answers XZ_RESULT_CORRUPT): multi-
// call, every flipped byte of a small stream, then more calls over the rest
// of the input.
TEST(xz_framing, calls_after_an_error_stay_in_bounds) {
    bytes good = xz_compress(sample_plain(), "--check=crc32 --lzma2=preset=6,dict=64KiB");
    for (size_t i = 0; i < good.size(); i++) {
        bytes s = good;
        s[i] ^= uint8_t(1u << (i % 8));
        scoped_heap h(64 * 1024 + 65536);
        crc32_table_init();
        xz_decoder_state *d = xz_decoder_create(XZ_MODE_PREALLOCATED, 65536);
        ASSERT_NE(d, nullptr);
        bytes out(256);
        xz_buffer b{s.data(), 0, 0, out.data(), 0, out.size()};
        bool failed = false;
        for (int call = 0; call < 400 && b.in_pos < s.size(); call++) {
            b.in_size = std::min<uint64_t>(s.size(), b.in_pos + 7);
            b.out_pos = 0;
            xz_result r = xz_decode_buffer(d, &b);
            ASSERT_LE(b.in_pos, b.in_size);
            ASSERT_LE(b.out_pos, b.out_size);
            if (failed) {
                ASSERT_EQ(r, XZ_RESULT_CORRUPT) << "a call after the error";
            }
            failed = failed || (r != XZ_RESULT_OK && r != XZ_RESULT_STREAM_END);
        }
        xz_decoder_destroy(d);
    }
}

// LZMA2 chunk sequences written by hand.
bytes one_block(const bytes &lzma2, const bytes &plain, uint8_t dict_prop = 16, bool bcj = false) {
    stream_writer w(0);
    block_options o;
    o.dict_property = dict_prop;
    o.bcj = bcj;
    w.add_block(lzma2, plain, o);
    return w.finish();
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

TEST(xz_lzma2_chunks, control_bytes) {
    bytes a = text_bytes(3000, 110);
    bytes la = lzma2_raw(a, "preset=6,dict=64KiB");
    ASSERT_EQ(la[0], 0xE0) << "xz starts with a dictionary reset and properties";
    // Ends in 0 and fills whole position-state rounds, so the LZMA chunk
    // after it sees the same contexts as at the start of a dictionary.
    bytes data = random_bytes(100, 111);
    data.back() = 0;
    struct cc {
        const char *name;
        bytes lzma2;
        xz_result r;
        bytes out;
    } cases[] = {
        {"empty block data", {0x00}, XZ_RESULT_STREAM_END, {}},
        {"stored with reset", cat({lzma2_stored_chunk(data, true), {0}}), XZ_RESULT_STREAM_END,
         data},
        {"stored without reset first",
         cat({lzma2_stored_chunk(data, false), {0}}),
         XZ_RESULT_CORRUPT,
         {}},
        {"control 0x03", cat({{0x03, 0, 0, 0}, {0}}), XZ_RESULT_CORRUPT, {}},
        {"control 0x7F after a reset",
         cat({lzma2_stored_chunk(data, true), {0x7F, 0, 0, 0}}),
         XZ_RESULT_CORRUPT,
         {}},
        {"lzma chunk 0x80 first",
         cat({{0x80}, bytes(la.begin() + 1, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"lzma chunk 0xC0 first (no dictionary reset)",
         cat({{0xC0}, bytes(la.begin() + 1, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"stored reset then 0xC0",
         cat({lzma2_stored_chunk(data, true), {0xC0}, bytes(la.begin() + 1, la.end())}),
         XZ_RESULT_STREAM_END, cat({data, a})},
        {"stored reset then 0xA0 (properties needed)",
         cat({lzma2_stored_chunk(data, true),
              {0xA0},
              bytes(la.begin() + 1, la.begin() + 5),
              bytes(la.begin() + 6, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"stored reset then 0x80 (properties needed)",
         cat({lzma2_stored_chunk(data, true),
              {0x80},
              bytes(la.begin() + 1, la.begin() + 5),
              bytes(la.begin() + 6, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"properties byte 225",
         cat({bytes(la.begin(), la.begin() + 5), {225}, bytes(la.begin() + 6, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"lc 3 lp 2",
         cat({bytes(la.begin(), la.begin() + 5), {3 + 9 * 2}, bytes(la.begin() + 6, la.end())}),
         XZ_RESULT_CORRUPT,
         {}},
        {"packed size 4", cat({{0xE0, 0, 0, 0, 3, 0x5D, 0, 0, 0, 0}, {0}}), XZ_RESULT_CORRUPT, {}},
        {"data ends without end marker",
         la.size() > 1 ? bytes(la.begin(), la.end() - 1) : la,
         XZ_RESULT_CORRUPT,
         {}},
        {"stored chunk of 65536 bytes",
         cat({lzma2_stored_chunk(random_bytes(65536, 112), true), {0}}), XZ_RESULT_STREAM_END,
         random_bytes(65536, 112)},
    };
    for (const cc &c : cases) {
        SCOPED_TRACE(c.name);
        bytes plain = c.out.empty() ? a : c.out;
        bytes s = one_block(c.lzma2, c.r == XZ_RESULT_STREAM_END ? c.out : plain);
        expect_result(s, c.r, c.name);
        if (c.r == XZ_RESULT_STREAM_END) {
            decode_run r = run_decoder(s, {});
            EXPECT_TRUE(r.out == c.out);
            auto peer = xz_decompress(s);
            EXPECT_TRUE(peer && *peer == c.out) << "the peer disagrees";
        }
    }
}

// The LZMA properties byte of a chunk with new properties: every value
// above 224 or with lc + lp above 4 is corrupt, refused at that byte (fed
// byte by byte, the decoder stops right after it).
TEST(xz_lzma2_chunks, every_bad_properties_byte) {
    bytes a = text_bytes(3000, 110);
    bytes la = lzma2_raw(a, "preset=6,dict=64KiB");
    ASSERT_EQ(la[0], 0xE0);
    unsigned refused = 0;
    for (unsigned q = 0; q < 256; q++) {
        unsigned r = q % 45;
        if (q <= 224 && r % 9 + r / 9 <= 4) continue;
        bytes edited = la;
        edited[5] = uint8_t(q);
        bytes stream = one_block(edited, a);
        expect_result(stream, XZ_RESULT_CORRUPT, "properties byte " + std::to_string(q));
        decode_setup m;
        m.mode = XZ_MODE_DYNAMIC;
        m.dict_max = 1 << 20;
        m.in_chunk = 1;
        EXPECT_EQ(run_decoder(stream, m).in_pos, map_stream(stream).blocks.at(0).data + 6)
            << "properties byte " << q;
        refused++;
    }
    EXPECT_EQ(refused, 256u - 5 * (5 + 4 + 3 + 2 + 1));
}

// lc = 4, lp = 0 is a valid LZMA2 setting; xz makes such streams.
TEST(xz_lzma2_chunks, lc4_is_accepted) {
    bytes a = text_bytes(20000, 113);
    bytes s = xz_compress(a, "--lzma2=lc=4,lp=0 --check=crc32");
    decode_run r = run_decoder(s, {});
    EXPECT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_TRUE(r.out == a);
}

// Dictionary property 39 (3 GiB) needs no memory in single call.
TEST(xz_lzma2_chunks, largest_dictionary_in_single_call) {
    bytes a = text_bytes(5000, 114);
    bytes s = one_block(lzma2_raw(a, "preset=6,dict=64KiB"), a, 39);
    decode_run r = run_decoder(s, {});
    EXPECT_EQ(r.result, XZ_RESULT_STREAM_END);
    EXPECT_TRUE(r.out == a);
    decode_setup m;
    m.mode = XZ_MODE_DYNAMIC;
    m.dict_max = 1 << 20;
    EXPECT_EQ(run_decoder(s, m).result, XZ_RESULT_MEMORY_LIMIT);
}

// A match may reach neither beyond the Block's dictionary size nor before
// the last dictionary reset, even in single call where those bytes are in
// the output area.
TEST(xz_lzma2_chunks, match_distances_outside_the_dictionary) {
    bytes r1 = random_bytes(200 * 1024, 115);
    bytes plain = cat({r1, r1});
    bytes raw = lzma2_raw(plain, "preset=6,dict=1MiB");

    // Property for 64 KiB while matches reach back 200 KiB.
    bytes small = one_block(raw, plain, lzma2_dict_property(65536));
    expect_result(small, XZ_RESULT_CORRUPT, "distance beyond the dictionary size");
    expect_result(one_block(raw, plain, lzma2_dict_property(1 << 20)), XZ_RESULT_STREAM_END,
                  "right dictionary size");

    // The random half is held in stored chunks; making the last of them
    // reset the dictionary leaves less history than the later match needs.
    std::vector<size_t> chunks = chunk_offsets(raw, 0);
    size_t last_stored = 0;
    for (size_t i = 1; i + 1 < chunks.size(); i++)
        if (raw[chunks[i]] == 0x02 && raw[chunks[i + 1]] >= 0xC0) last_stored = chunks[i];
    ASSERT_NE(last_stored, 0u)
        << "expected stored chunks followed by an LZMA chunk with properties";
    bytes cut = raw;
    cut[last_stored] = 0x01;
    expect_result(one_block(cut, plain, lzma2_dict_property(1 << 20)), XZ_RESULT_CORRUPT,
                  "distance before the dictionary reset");
}

// After a dictionary reset a match reaches back at most to the first byte
// decoded since, though the bytes before the reset are still in the output
// and in the dictionary's buffer: distance n - 1 after n bytes decodes,
// distance n is corrupt. The peer agrees on every stream.
TEST(xz_lzma2_chunks, match_distance_at_the_edge_after_a_reset) {
    const bytes before = text_bytes(300, 116);
    // Distances of every coding: slots 0-3, special bits, direct and align bits.
    for (size_t n : {1, 2, 4, 5, 9, 200, 1000}) {
        bytes literals = random_bytes(n, 117 + n);
        for (uint32_t length : {2u, 9u}) {
            for (uint32_t distance : {uint32_t(n - 1), uint32_t(n)}) {
                std::string what = std::to_string(n) + " bytes, then distance " +
                                   std::to_string(distance) + " length " + std::to_string(length);
                // Sizes in the headers fit the refused streams too (the
                // match's bytes as zeros), so only the distance is wrong.
                bytes plain = cat({before, literals});
                for (uint32_t i = 0; i < length; i++)
                    plain.push_back(distance < n ? plain[plain.size() - distance - 1] : 0);
                bytes lzma2 = cat({lzma2_stored_chunk(before, true),
                                   lzma2_literals_and_match(literals, distance, length),
                                   {0x00}});
                bytes stream = one_block(lzma2, plain);
                bool inside = distance < n;
                expect_result(stream, inside ? XZ_RESULT_STREAM_END : XZ_RESULT_CORRUPT, what);
                EXPECT_EQ(xz_decompress(stream).has_value(), inside) << what;
                if (inside) {
                    EXPECT_TRUE(run_decoder(stream, {}).out == plain) << what;
                }
            }
        }
    }
}

} // namespace
