/*
 * Supplies decoder tests with input and runs the decoder on it. Seeded generators make plain data,
 * which either goes through the xz command line in a temporary directory or is wrapped field by
 * field into a stream by stream_writer. run_decoder feeds such a stream to the decoder and
 * collects its result, output and positions, while map_stream finds the parts of a stream so that
 * tests can edit them and then repair the CRCs. The boot_heap globals are shared state: a
 * scoped_heap must exist before a decoder is created and outlive its destruction, and two must not
 * overlap.
 */
#include "xz_support.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "boot_heap.h"
#include "test_dir.h"

namespace xzt {

std::ostream &operator<<(std::ostream &os, xz_result r) {
    return os << xz_result_name(r) << " (" << uint32_t(r) << ")";
}

namespace {

struct rng {
    uint64_t s;
    // Xorshift can't leave state zero; the added 1 keeps seed 0 away from it by starting at state
    // 1.
    explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

bytes read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

struct temp_dir {
    std::string path;
    temp_dir() {
        std::string t = zk_test::tmp_path("xz.XXXXXX");
        // mkdtemp replaces the X's in place, so the path is taken from t only afterwards.
        if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
        path = t;
    }
    ~temp_dir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Adds pieces until n bytes are there, then cuts at n.
template <typename F> bytes grown(size_t n, uint64_t seed, F add_piece) {
    // The cut may fall inside the last piece. A piece may add nothing, but some later one must add
    // bytes or the loop won't end.
    rng r(seed);
    bytes b;
    while (b.size() < n)
        add_piece(r, b);
    b.resize(n);
    return b;
}

int run_shell(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    // A shell ended by a signal has no exit status; -1 makes it count as a failure for callers
    // that compare with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace

bytes random_bytes(size_t n, uint64_t seed) {
    rng r(seed);
    bytes b(n);
    for (auto &x : b)
        x = uint8_t(r.next() >> 24);
    return b;
}

bytes text_bytes(size_t n, uint64_t seed) {
    static const char *words[] = {"boot",   "kernel",  "image", "page",  "table",     "stream",
                                  "block",  "index",   "the",   "of",    "and",       "a",
                                  "memory", "decoder", "x86",   "entry", "0x1000000", "loader"};
    return grown(n, seed, [](rng &r, bytes &b) {
        const char *w = words[r.below(sizeof(words) / sizeof(words[0]))];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(r.below(9) == 0 ? '\n' : ' ');
    });
}

bytes runs_bytes(size_t n, uint64_t seed) {
    return grown(n, seed, [](rng &r, bytes &b) {
        switch (r.below(3)) {
        case 0: b.insert(b.end(), 1 + r.below(300), uint8_t(r.next())); break;
        case 1: {
            // back can come out one larger than b.size(), so it is clamped below. On an empty
            // buffer it becomes 0, the copy adds nothing and grown() asks for another piece.
            size_t back = 1 + r.below(uint32_t(std::min<size_t>(b.size(), 5000) + 1));
            size_t len = 2 + r.below(280);
            if (back > b.size()) back = b.size();
            size_t from = b.size() - back;
            // The copy goes byte by byte because source and target may overlap: with back 1 the
            // last byte is repeated len times, like an LZ match.
            for (size_t i = 0; i < len && back; i++)
                b.push_back(b[from + i]);
            break;
        }
        default:
            for (uint32_t i = 0, k = 1 + r.below(20); i < k; i++)
                b.push_back(uint8_t(r.next()));
        }
    });
}

bytes x86_code_bytes(size_t n, uint64_t seed) {
    return grown(n, seed, [](rng &r, bytes &b) {
        uint32_t k = r.below(10);
        if (k < 4) {
            // call/jmp rel32 with a near target, positive or negative
            b.push_back(k < 3 ? 0xE8 : 0xE9);
            // rel lies between -524288 and 524287 and is written in little-endian order, as x86
            // expects.
            int32_t rel = int32_t(r.below(1 << 20)) - (1 << 19);
            for (int i = 0; i < 4; i++)
                b.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
        } else if (k < 5) {
            // an E8/E9 byte that is no instruction start, next to others
            b.push_back(0xE8 | r.below(2));
            for (uint32_t i = 0, m = r.below(5); i < m; i++)
                b.push_back(r.below(3) == 0 ? 0xE8 : uint8_t(r.next()));
        } else if (k < 8) {
            static const uint8_t ops[][4] = {{0x48, 0x89, 0xE5, 0},    {0x55, 0, 0, 0},
                                             {0x48, 0x83, 0xEC, 0x20}, {0xC3, 0, 0, 0},
                                             {0x31, 0xC0, 0, 0},       {0x90, 0, 0, 0}};
            const uint8_t *op = ops[r.below(6)];
            // A zero ends an entry early, so {0x31, 0xC0, 0, 0} adds two bytes. The first byte is
            // written regardless.
            for (int i = 0; i < 4 && (i == 0 || op[i]); i++)
                b.push_back(op[i]);
        } else {
            b.push_back(uint8_t(r.next()));
        }
    });
}

bytes own_binary(size_t n) {
    bytes b = read_file("/proc/self/exe");
    if (b.size() > n) b.resize(n);
    return b;
}

// args go into the command unquoted so that they can hold several options. -T1 keeps the block
// layout independent of the number of cores.
bytes xz_compress(const bytes &data, const std::string &args) {
    temp_dir d;
    std::string in = d.path + "/in", out = d.path + "/out";
    write_file(in, data);
    if (run_shell("xz -c -T1 " + args + " '" + in + "' > '" + out + "'") != 0)
        throw std::runtime_error("xz failed: " + args);
    return read_file(out);
}

// Whatever follows the first stream is ignored because of --single-stream. Output written before a
// failure is dropped along with the directory.
std::optional<bytes> xz_decompress(const bytes &stream) {
    temp_dir d;
    std::string in = d.path + "/in.xz", out = d.path + "/out";
    write_file(in, stream);
    if (run_shell("xz -dc --single-stream '" + in + "' > '" + out + "' 2>/dev/null") != 0)
        return std::nullopt;
    return read_file(out);
}

// Raw format has no stream header, index or check, so the result can serve as the data argument of
// add_block.
bytes lzma2_raw(const bytes &data, const std::string &lzma2_options) {
    return xz_compress(data, "--format=raw --lzma2=" + lzma2_options);
}

// Inverting on entry and exit lets calls be chained: passing the CRC of one part as crc gives the
// CRC of both parts joined. The mask in the inner loop is all ones when the low bit is set and
// zero otherwise, which replaces a branch.
uint32_t crc32_of(const uint8_t *p, size_t n, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Overwrites four existing bytes and never grows b, so callers resize first.
void put_le32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02,
// and 0 is the single byte 00.
bytes varint(uint64_t v) {
    bytes b;
    while (v >= 0x80) {
        b.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(uint8_t(v));
    return b;
}

// The old last byte gets its continuation bit, so 5 becomes 85 00: the same value in a form that
// isn't the shortest.
bytes varint_padded(uint64_t v) {
    bytes b = varint(v);
    b.back() |= 0x80;
    b.push_back(0x00);
    return b;
}

// The size is stored minus one in two big-endian bytes, so data must hold 1 to 65536 bytes. No end
// marker is added.
bytes lzma2_stored_chunk(const bytes &data, bool dictionary_reset) {
    bytes b{uint8_t(dictionary_reset ? 0x01 : 0x02), uint8_t((data.size() - 1) >> 8),
            uint8_t(data.size() - 1)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

namespace {

// The encoder's half of the range coder; probabilities start at one half.
struct range_encoder {
    // Bits 0-31 are the lower end of the current interval; bit 32 is a carry not yet passed on to
    // earlier bytes.
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFF;
    uint8_t cache = 0;
    // Counts the cached byte plus the 0xFF bytes waiting behind it. Starting at 1 with a zero
    // cache produces the leading zero byte of LZMA range coder data.
    uint64_t cache_size = 1;
    bytes out;

    // Moves the top byte of low towards the output. A 0xFF without a carry is only counted, since
    // a later carry could still ripple through it. With cache 0x12 and cache_size 3, a carry
    // writes 13 00 00 and no carry writes 12 FF FF.
    void shift_low() {
        if (uint32_t(low) < 0xFF000000u || (low >> 32) != 0) {
            uint8_t carry = uint8_t(low >> 32);
            uint8_t b = cache;
            do {
                out.push_back(uint8_t(b + carry));
                b = 0xFF;
            } while (--cache_size != 0);
            cache = uint8_t(low >> 24);
        }
        cache_size++;
        low = (low & 0x00FFFFFF) << 8;
    }
    // Keeps range at 2^24 or more between symbols, so that the split in bit() has enough precision
    // and neither side becomes empty.
    void normalize() {
        while (range < (1u << 24)) {
            range <<= 8;
            shift_low();
        }
    }
    // prob is the chance of a 0 bit in units of 1/2048. A 0 takes the lower part of the range, a 1
    // the upper. prob then moves 1/32 of the way towards the coded bit: from 1024 to 1056 after a
    // 0, to 992 after a 1. A decoder adapts the same way, so the order of calls is part of the
    // format.
    void bit(uint16_t &prob, uint32_t b) {
        uint32_t bound = (range >> 11) * prob;
        if (b) {
            low += bound;
            range -= bound;
            prob -= prob >> 5;
        } else {
            range = bound;
            prob += (2048 - prob) >> 5;
        }
        normalize();
    }
    // Most significant bit first; node 1 is the root.
    void tree(uint16_t *probs, uint32_t bits, uint32_t value) {
        // m is a leading 1 followed by the bits coded so far, so each prefix has its own
        // probability. The three-bit value 5 uses nodes 1, 3 and 6; probs needs 2^bits entries.
        uint32_t m = 1;
        for (uint32_t i = bits; i-- > 0;) {
            uint32_t b = (value >> i) & 1;
            bit(probs[m], b);
            m = m << 1 | b;
        }
    }
    // Least significant bit first, node m at probs[offset + m].
    void tree_reversed(uint16_t *probs, int64_t offset, uint32_t bits, uint32_t value) {
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; i++, value >>= 1) {
            uint32_t b = value & 1;
            bit(probs[offset + m], b);
            m = m << 1 | b;
        }
    }
    // Each bit halves the range with no adaptive probability, top bit first.
    void direct(uint32_t bits, uint32_t value) {
        for (uint32_t i = bits; i-- > 0;) {
            range >>= 1;
            if ((value >> i) & 1) low += range;
            normalize();
        }
    }
    bytes finish() {
        // Five shifts push out the cached byte, any waiting 0xFF bytes and the four bytes of low.
        for (int i = 0; i < 5; i++)
            shift_low();
        return out;
    }
};

std::vector<uint16_t> half_probs(size_t n) {
    return std::vector<uint16_t>(n, 1024);
}

} // namespace

bytes lzma2_literals_and_match(const bytes &literals, uint32_t distance, uint32_t length) {
    // These lengths fit the low length coder: a 0 choice bit, then length - 2 in three bits.
    // distance isn't checked against the literals, so a match reaching back before the first one
    // can be built too.
    if (length < 2 || length > 9) throw std::invalid_argument("match length 2-9 only");
    range_encoder rc;
    auto is_match = half_probs(12), is_rep = half_probs(12), literal = half_probs(0x300);
    auto choice = half_probs(1), len_low = half_probs(8), slots = half_probs(4 * 64);
    // 114 entries are just enough: slot 13 has base 96 and offset 82, and its largest node, 31,
    // lands on index 113.
    auto special = half_probs(114), align = half_probs(16);
    // Literals keep state 0, so each is a plain 8-bit tree.
    for (uint8_t c : literals) {
        rc.bit(is_match[0], 0);
        rc.tree(literal.data(), 8, c);
    }
    rc.bit(is_match[0], 1);
    // A 0 here marks a match that carries its own distance instead of repeating an earlier one.
    rc.bit(is_rep[0], 0);
    rc.bit(choice[0], 0);
    rc.tree(len_low.data(), 3, length - 2);
    // Distances 0-3 are their own slots. Larger ones take the position of the top bit, doubled,
    // plus the bit below it: 100 has top bit 6 and next bit 1, giving slot 13. The branch also
    // keeps zero away from __builtin_clz.
    uint32_t slot = distance;
    if (distance >= 4) {
        uint32_t top = 31 - uint32_t(__builtin_clz(distance));
        slot = top * 2 + ((distance >> (top - 1)) & 1);
    }
    // Lengths 2, 3 and 4 have a slot tree each; 5 and up share the fourth.
    uint32_t len_state = length < 5 ? length - 2 : 3;
    rc.tree(slots.data() + 64 * len_state, 6, slot);
    if (slot >= 4) {
        uint32_t footer = (slot >> 1) - 1;
        uint32_t base = (2 | (slot & 1)) << footer;
        uint32_t reduced = distance - base;
        if (slot < 14) {
            // The offset is -1 for slot 4, hence the signed type; nodes start at 1, so the index
            // stays at 0 or above.
            rc.tree_reversed(special.data(), int64_t(base) - slot - 1, footer, reduced);
        } else {
            // From slot 14 on, only the low four bits are modelled. Distance 200 is slot 15 with
            // base 192, leaving 8: two direct bits of 0, then 8 through the align tree.
            rc.direct(footer - 4, reduced >> 4);
            rc.tree_reversed(align.data(), 0, 4, reduced & 15);
        }
    }
    bytes packed = rc.finish();
    uint32_t unpacked = uint32_t(literals.size() + length);
    // Control 0xE0 resets dictionary, state and properties; its low five bits hold the top of the
    // unpacked size minus one. Both sizes are big-endian, and the packed one must not exceed
    // 65536.
    bytes chunk{
        uint8_t(0xE0 | (unpacked - 1) >> 16), uint8_t((unpacked - 1) >> 8), uint8_t(unpacked - 1),
        uint8_t((packed.size() - 1) >> 8),    uint8_t(packed.size() - 1),   0x00};
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    return chunk;
}

// Finds the smallest encodable size that is large enough. Codes alternate between 2 and 3 times a
// power of two: 4096, 6144, 8192 and so on, so 5000 gives 1. Above 3 GiB the answer is 40.
uint8_t lzma2_dict_property(uint32_t dict_size) {
    for (uint8_t p = 0; p < 40; p++)
        if (((2ull + (p & 1)) << (p / 2 + 11)) >= dict_size) return p;
    return 40;
}

stream_writer::stream_writer(uint32_t check_id) : check(check_id) {
    out = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, uint8_t(check_id), 0, 0, 0, 0};
    // The CRC covers just the two flag bytes, not the magic before them.
    put_le32(out, 8, crc32_of(out.data() + 6, 2));
}

void stream_writer::add_block(const bytes &data, const bytes &plain, const block_options &o) {
    // Byte 0 is a placeholder until the header's length is known. The low two flag bits hold the
    // number of filters minus one.
    bytes h{0, uint8_t((o.bcj ? 1 : 0) | o.extra_flags)};
    // A raw encoding wins over a given value, which wins over the real size. Either of them stores
    // the field even when store_packed_size is false.
    if (o.store_packed_size || o.packed_size || o.packed_size_encoding) {
        h[1] |= 0x40;
        bytes v = o.packed_size_encoding ? *o.packed_size_encoding
                                         : varint(o.packed_size.value_or(data.size()));
        h.insert(h.end(), v.begin(), v.end());
    }
    if (o.store_unpacked_size || o.unpacked_size || o.unpacked_size_encoding) {
        h[1] |= 0x80;
        bytes v = o.unpacked_size_encoding ? *o.unpacked_size_encoding
                                           : varint(o.unpacked_size.value_or(plain.size()));
        h.insert(h.end(), v.begin(), v.end());
    }
    // Raw filters don't change the filter count in the flags; that still comes from bcj and
    // extra_flags.
    if (o.filters) {
        h.insert(h.end(), o.filters->begin(), o.filters->end());
    } else {
        if (o.bcj) h.insert(h.end(), {0x04, 0x00});
        h.insert(h.end(), {0x21, 0x01, o.dict_property});
    }
    while (h.size() % 4 != 0)
        h.push_back(o.header_padding_byte);
    h.insert(h.end(), o.extra_header_padding, o.header_padding_byte);
    // Must precede the CRC, which covers this byte. A plain LZMA2 header is 5 bytes, padded to 8,
    // so this becomes 2 and the header with its CRC takes 12 bytes.
    h[0] = uint8_t(h.size() / 4); // real size (h.size() + 4) / 4 - 1
    uint32_t crc = crc32_of(h);
    h.resize(h.size() + 4);
    put_le32(h, h.size() - 4, crc);

    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), data.begin(), data.end());
    // The Index wants the size without block padding, so it is summed here rather than taken from
    // out.
    size_t unpadded = h.size() + data.size();
    while (out.size() % 4 != 0)
        out.push_back(o.block_padding_byte);
    // Check bytes are written for CRC32 only; with another check id the block ends after its
    // padding.
    if (check == 1) {
        size_t at = out.size();
        out.resize(at + 4);
        put_le32(out, at, crc32_of(plain) ^ (o.bad_check ? 1u : 0u));
        unpadded += 4;
    }
    records.push_back({unpadded, plain.size()});
}

bytes stream_writer::finish(const index_options &o) {
    bytes idx{0x00};
    bytes c = varint(o.count.value_or(records.size()));
    idx.insert(idx.end(), c.begin(), c.end());
    for (const record &r : o.records.value_or(records)) {
        bytes u = varint(r.unpadded), n = varint(r.uncompressed);
        idx.insert(idx.end(), u.begin(), u.end());
        idx.insert(idx.end(), n.begin(), n.end());
    }
    while (idx.size() % 4 != 0)
        idx.push_back(o.padding_byte);
    uint32_t crc = crc32_of(idx) ^ (o.bad_crc ? 1u : 0u);
    size_t index_size = idx.size();
    idx.resize(idx.size() + 4);
    put_le32(idx, idx.size() - 4, crc);

    // Works on a copy, so finish can be called again with other options, or after more blocks.
    bytes s = out;
    s.insert(s.end(), idx.begin(), idx.end());
    bytes f(12);
    put_le32(f, 4, uint32_t(index_size / 4)); // (size with CRC) / 4 - 1
    f[8] = 0;
    f[9] = uint8_t(check);
    put_le32(f, 0, crc32_of(f.data() + 4, 6));
    f[10] = 'Y';
    f[11] = 'Z';
    s.insert(s.end(), f.begin(), f.end());
    return s;
}

big_buffer::big_buffer(size_t bytes) : size(bytes) {
    // mmap rejects length 0, so an empty buffer still maps one byte; the destructor must unmap
    // with the same expression.
    void *p = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    data = static_cast<uint8_t *>(p);
}

big_buffer::~big_buffer() {
    munmap(data, size ? size : 1);
}

scoped_heap::scoped_heap(size_t bytes) : memory(bytes) {
    boot_heap_start = reinterpret_cast<uintptr_t>(memory.data);
    boot_heap_end = boot_heap_start + bytes;
    boot_heap_next = 0;
    boot_heap_live = 0;
}

scoped_heap::~scoped_heap() {
    // Runs before memory is unmapped, so the globals never point at released pages.
    boot_heap_start = boot_heap_end = boot_heap_next = 0;
    boot_heap_live = 0;
}

heap_decoder::heap_decoder(uint32_t mode, uint32_t dict_max, size_t heap_size) : heap(heap_size) {
    crc32_table_init();
    d = xz_decoder_create(mode, dict_max);
    // If this throws, the heap member is already complete and its destructor still resets the
    // globals.
    if (!d) throw std::runtime_error("no decoder on the test heap");
}

heap_decoder::~heap_decoder() {
    // The body runs before the heap member is destroyed, so the decoder is released while its
    // memory is still mapped.
    xz_decoder_destroy(d);
}

decode_run run_decoder(const bytes &stream, const decode_setup &s) {
    uint64_t heap = s.heap_size;
    if (!heap) {
        heap = 64 * 1024;
        if (s.mode == XZ_MODE_PREALLOCATED) heap += s.dict_max;
        if (s.mode == XZ_MODE_DYNAMIC) heap += 4 * uint64_t(s.dict_max);
    }
    scoped_heap h(heap);
    crc32_table_init();
    decode_run run;
    xz_decoder_state *d = xz_decoder_create(s.mode, s.dict_max);
    if (!d) {
        run.result = XZ_RESULT_NO_MEMORY;
        return run;
    }
    xz_buffer b{};
    b.in = stream.data();
    if (s.mode == XZ_MODE_SINGLE_CALL) {
        bytes input(s.in_start, 0xA5);
        input.insert(input.end(), stream.begin(), stream.end());
        uint64_t size = s.out_start + s.out_size.value_or(uint64_t(64) << 20);
        big_buffer out(size);
        b.in = input.data();
        b.in_pos = s.in_start;
        b.in_size = input.size();
        b.out = out.data;
        b.out_pos = s.out_start;
        b.out_size = size;
        run.result = xz_decode_buffer(d, &b);
        // in_pos and out_pos are reported as the decoder leaves them, so in this mode they include
        // in_start and out_start.
        run.calls = 1;
        // Bytes written stay in the output area even on failure.
        uint64_t keep = run.result == XZ_RESULT_STREAM_END ? b.out_pos : s.out_start;
        run.out.assign(out.data + s.out_start, out.data + keep);
    } else {
        uint64_t in_chunk = s.in_chunk ? s.in_chunk : stream.size() + 1;
        uint64_t out_chunk = s.out_chunk ? s.out_chunk : 1 << 20;
        bytes window(out_chunk);
        // Stops a decoder that returns OK without end; the result then stays OK. A 100-byte stream
        // with 1 MiB windows gets 464 + 2048 = 2512 calls.
        uint64_t max_calls = 4 * (stream.size() + 16) + (uint64_t(1) << 31) / out_chunk;
        do {
            // The limit moves with what was consumed, so unread bytes are offered again and at
            // most in_chunk are visible per call.
            b.in_size = std::min<uint64_t>(stream.size(), b.in_pos + in_chunk);
            // The same window is reused on each call, so earlier output is gone from it and must
            // be appended to run.out first.
            b.out = window.data();
            b.out_pos = 0;
            b.out_size = out_chunk;
            run.result = xz_decode_buffer(d, &b);
            run.out.insert(run.out.end(), window.begin(), window.begin() + long(b.out_pos));
            run.calls++;
        } while (run.result == XZ_RESULT_OK && run.calls < max_calls);
        b.out_pos = run.out.size();
    }
    run.in_pos = b.in_pos;
    run.out_pos = b.out_pos;
    xz_decoder_destroy(d);
    // Read while h still exists, because its destructor sets the counter to zero.
    run.live_after_destroy = boot_heap_live;
    return run;
}

// Works backwards: the footer gives the index size, the index gives each block's size, and the
// blocks are then walked from offset 12. The 32-byte minimum is header 12, empty index 8 and
// footer 12.
stream_map map_stream(const bytes &s) {
    stream_map m;
    if (s.size() < 32) throw std::runtime_error("stream too short to map");
    m.footer = s.size() - 12;
    size_t index_size = (size_t(get_le32(s, m.footer + 4)) + 1) * 4;
    m.index = m.footer - index_size;
    uint32_t check_size = s[7] == 1 ? 4 : 0;
    size_t p = m.index + 1;
    auto read_varint = [&]() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = s[p++];
            v |= uint64_t(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    uint64_t count = read_varint();
    size_t at = 12;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t unpadded = read_varint();
        read_varint();
        stream_map::block b;
        b.header = at;
        b.header_size = (size_t(s[at]) + 1) * 4;
        b.data = at + b.header_size;
        b.data_size = unpadded - b.header_size - check_size;
        // With a 12-byte header, 13 data bytes and a 4-byte check, unpadded is 29 and padded 32,
        // so the check starts at offset 28 in the block.
        size_t padded = (unpadded + 3) & ~size_t(3);
        b.check = at + padded - check_size;
        m.blocks.push_back(b);
        at += padded;
    }
    return m;
}

void fix_stream_header_crc(bytes &s) {
    put_le32(s, 8, crc32_of(s.data() + 6, 2));
}

void fix_block_header_crc(bytes &s, size_t at) {
    // The size byte decides where the CRC goes, so it must already hold its final value.
    size_t size = (size_t(s[at]) + 1) * 4;
    put_le32(s, at + size - 4, crc32_of(s.data() + at, size - 4));
}

} // namespace xzt
