#include "xz_private.h"

using namespace xz;

namespace {

constexpr uint32_t PROB_BITS = 11;
constexpr uint32_t PROB_INIT = 1u << (PROB_BITS - 1);
constexpr uint32_t PROB_MOVE_BITS = 5;
constexpr uint32_t RANGE_TOP = 1u << 24;

// The range coder lives in locals of the symbol loop; the compiler keeps
// this small aggregate in registers.
struct rc_local {
    uint32_t range;
    uint32_t code;
    const uint8_t *in;

    // With a branch, for bits where it predicts well; the staging keeps
    // the next input byte readable either way.
    XZ_INLINE void normalize() {
        if (range < RANGE_TOP) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }

    // Without a branch, for the tree bits, where the branch fails often.
    // The next input byte is read whether it is needed or not: it lies
    // within the bytes that a symbol may read.
    XZ_INLINE void normalize_flat() {
        uint32_t r = range << 8;
        uint32_t c = (code << 8) | *in;
        asm("cmpl %[top], %[range]\n\t"
            "cmovbl %[r], %[range]\n\t"
            "cmovbl %[c], %[code]\n\t"
            "adcq $0, %[in]"
            : [range] "+r"(range), [code] "+r"(code), [in] "+r"(in)
            : [r] "r"(r), [c] "r"(c), [top] "i"(RANGE_TOP)
            : "cc");
    }

    // For the decisions between symbol kinds, which predict well. Their
    // probabilities are skewed, so the range seldom needs normalising and
    // that branch predicts well too (cheaper here than normalize_flat).
    XZ_INLINE uint32_t bit(uint16_t *p) {
        normalize();
        uint32_t prob = *p;
        uint32_t bound = (range >> PROB_BITS) * prob;
        if (code < bound) {
            range = bound;
            *p = uint16_t(prob + (((1u << PROB_BITS) - prob) >> PROB_MOVE_BITS));
            return 0;
        }
        range -= bound;
        code -= bound;
        *p = uint16_t(prob - (prob >> PROB_MOVE_BITS));
        return 1;
    }

    // A bit without a branch on its value, for the bits inside trees
    // (literals, lengths, distances), which predict badly. prob is *p,
    // loaded by the caller. With NEXT, *next holds the next bit's
    // probability after a 1 bit and becomes if0 for a 0 bit. Returns all
    // ones for a 0 bit, 0 for a 1.
    // The compiler turns selects this unpredictable into branches, so the
    // comparison feeds conditional moves here: the next multiplication
    // waits for one move after the comparison, not for a mask.
    // Probabilities stay within [31, 2017], so for a 0 bit
    // p + ((2048 - p) >> 5) equals p - ((p - 2017) >> 5) with an arithmetic
    // shift; a 1 bit is p - (p >> 5): one formula for both.
    template <bool NEXT>
    XZ_INLINE uint32_t bit_flat(uint16_t *p, uint32_t prob, uint32_t if0, uint32_t *next) {
        normalize_flat();
        uint32_t bound = range >> PROB_BITS;
        uint32_t c, m;
#define XZ_BIT_STEP                                                                                \
    "imull %[prob], %[bound]\n\t"                                                                  \
    "subl %[bound], %[range]\n\t"                                                                  \
    "movl %[code], %[c]\n\t"                                                                       \
    "subl %[bound], %[c]\n\t"                                                                      \
    "cmovbl %[bound], %[range]\n\t"                                                                \
    "cmovael %[c], %[code]\n\t"
        if constexpr (NEXT) {
            asm(XZ_BIT_STEP "cmovbl %[if0], %[if1]\n\t"
                            "sbbl %[m], %[m]"
                : [range] "+r"(range), [code] "+r"(code), [if1] "+r"(*next), [bound] "+r"(bound),
                  [c] "=&r"(c), [m] "=&r"(m)
                : [prob] "r"(prob), [if0] "r"(if0)
                : "cc");
        } else {
            asm(XZ_BIT_STEP "sbbl %[m], %[m]"
                : [range] "+r"(range), [code] "+r"(code), [bound] "+r"(bound), [c] "=&r"(c),
                  [m] "=&r"(m)
                : [prob] "r"(prob)
                : "cc");
        }
#undef XZ_BIT_STEP
        *p = uint16_t(prob - uint32_t(int32_t(prob - (m & 2017u)) >> PROB_MOVE_BITS));
        return m;
    }

    XZ_INLINE uint32_t bit_next(uint16_t *p, uint32_t prob, uint32_t if0, uint32_t if1,
                                uint32_t *next) {
        *next = if1;
        return bit_flat<true>(p, prob, if0, next);
    }

    // The same without a next probability (the last bit of a tree).
    XZ_INLINE uint32_t bit_mask(uint16_t *p, uint32_t prob) {
        return bit_flat<false>(p, prob, 0, nullptr);
    }

    // In the trees both children's probabilities are loaded before the bit
    // is known, so the next bit waits for a select instead of a load. The
    // last level loads nothing ahead: its children lie outside the tree.
    // Returns the node reached, 1 << bits included. Node numbers are
    // address-sized, so that both children are loaded from one address.
    template <uint32_t BITS> XZ_INLINE uint32_t tree(uint16_t *probs) {
        uintptr_t s = 1;
        uint32_t prob = probs[1];
#pragma GCC unroll 8
        for (uint32_t i = 1; i < BITS; i++) {
            const uint16_t *child = probs + 2 * s;
            uint32_t m = bit_next(probs + s, prob, child[0], child[1], &prob);
            s = 2 * s + uint32_t(m + 1);
        }
        return uint32_t(2 * s) + uint32_t(bit_mask(probs + s, prob) + 1);
    }

    // A literal coded against the byte at the last match distance: while
    // its bits agree with the decoded ones, the tree is the one offset by
    // 0x100 or 0x200. Returns the byte with 0x100 added.
    XZ_INLINE uint32_t matched_literal(uint16_t *probs, uint32_t match_byte) {
        uintptr_t s = 1;
        uintptr_t offset = 0x100;
        uintptr_t mb = uintptr_t(match_byte) << 1;
        uintptr_t match_bit = mb & offset;
        mb <<= 1;
        uintptr_t node = offset + match_bit + s;
        uint32_t prob = probs[node];
#pragma GCC unroll 8
        for (int i = 1; i < 8; i++) {
            uintptr_t off0 = offset & ~match_bit;
            uintptr_t off1 = offset & match_bit;
            const uint16_t *child = probs + 2 * s;
            uint32_t p0 = child[off0 + (mb & off0)];
            uint32_t p1 = child[off1 + (mb & off1) + 1];
            uint32_t m = bit_next(probs + node, prob, p0, p1, &prob);
            s = 2 * s + uint32_t(m + 1);
            offset &= match_bit ^ uintptr_t(int32_t(m));
            match_bit = mb & offset;
            mb <<= 1;
            node = offset + match_bit + s;
        }
        return uint32_t(2 * s) + uint32_t(bit_mask(probs + node, prob) + 1);
    }

    // Node s uses probs[base + s]; base may be -1 (as u32), so the index is
    // formed before the pointer, never a pointer before the array.
    XZ_INLINE uint32_t tree_reversed(uint16_t *probs, uint32_t base, uint32_t count) {
        uint32_t s = 1;
        uint32_t value = 0;
        uint32_t prob = probs[uint32_t(base + 1)];
        for (uint32_t i = 1; i < count; i++) {
            uint32_t p0 = probs[uint32_t(base + 2 * s)];
            uint32_t p1 = probs[uint32_t(base + 2 * s + 1)];
            uint32_t m = bit_next(probs + uint32_t(base + s), prob, p0, p1, &prob);
            value += (m + 1) << (i - 1);
            s = 2 * s + 1 + m;
        }
        uint32_t m = bit_mask(probs + uint32_t(base + s), prob);
        return value + ((m + 1) << (count - 1));
    }

    XZ_INLINE uint32_t direct(uint32_t count) {
        uint32_t value = 0;
        do {
            normalize_flat();
            range >>= 1;
            code -= range;
            uint32_t mask = 0u - (code >> 31);
            code += range & mask;
            value = (value << 1) + (mask + 1);
        } while (--count);
        return value;
    }

    XZ_INLINE uint32_t length(length_coder *c, uint32_t ps) {
        if (!bit(&c->choice)) return 2 - 8 + tree<3>(c->low[ps]);
        if (!bit(&c->choice2)) return 10 - 8 + tree<3>(c->mid[ps]);
        return 18 - 256 + tree<8>(c->high);
    }
};

// Copies one unit and returns it, so that the caller has the last byte of a
// match without reading it back through the store.
template <typename T> XZ_INLINE T copy_unit(uint8_t *d, const uint8_t *s) {
    typedef T __attribute__((may_alias, aligned(1))) unaligned;
    T v = *reinterpret_cast<const unaligned *>(s);
    *reinterpret_cast<unaligned *>(d) = v;
    return v;
}

// Copies n (at least 1) bytes from distance + 1 back and returns the last
// byte; source and destination may overlap (that repeats the bytes), and
// nothing past the n bytes is written: during in-place decoding the bytes
// beyond are still unread input. With the source at least 8 bytes back,
// whole words are copied and the tail is one more word (or pair of halves)
// ending at the last byte: every byte it reads is already final.
XZ_INLINE uint32_t copy_match(uint8_t *buf, uint64_t pos, uint64_t end, uint32_t distance,
                              uint64_t n) {
    uint64_t src = pos - distance - 1;
    if (distance >= pos) src += end;
    uint8_t *dp = buf + pos;
    if (src + n <= end) {
        const uint8_t *sp = buf + src;
        // In a full circular dictionary the source can lie just ahead of
        // the destination; the tail words would then reread bytes already
        // overwritten, so words are used only when that cannot happen.
        if (distance >= 7 && (src < pos || src - pos >= n)) {
            if (n >= 8) {
                uint64_t v;
                do {
                    v = copy_unit<uint64_t>(dp, sp);
                    dp += 8;
                    sp += 8;
                    n -= 8;
                } while (n >= 8);
                if (n) v = copy_unit<uint64_t>(dp + n - 8, sp + n - 8);
                return uint32_t(v >> 56);
            }
            if (n >= 4) {
                copy_unit<uint32_t>(dp, sp);
                return copy_unit<uint32_t>(dp + n - 4, sp + n - 4) >> 24;
            }
            if (n >= 2) {
                copy_unit<uint16_t>(dp, sp);
                return copy_unit<uint16_t>(dp + n - 2, sp + n - 2) >> 8;
            }
            return *dp = *sp;
        }
        if (distance == 0 && n >= 8) {
            // a run of one byte
            uint32_t c = *sp;
            uint64_t v = uint64_t(c) * 0x0101010101010101ull;
            typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned;
            do {
                *reinterpret_cast<unaligned *>(dp) = v;
                dp += 8;
                n -= 8;
            } while (n >= 8);
            if (n) *reinterpret_cast<unaligned *>(dp + n - 8) = v;
            return c;
        }
        uint8_t c;
        do
            *dp++ = c = *sp++;
        while (--n);
        return c;
    }
    uint8_t c;
    do {
        *dp++ = c = buf[src++];
        if (src == end) src = 0;
    } while (--n);
    return c;
}

// The state after a literal, looked up: as a comparison it compiled to
// branches, which the alternation of symbol kinds defeats. The new state
// is not needed before the literal's bits are decoded.
const uint8_t state_after_literal[LZMA_STATES] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// Far sources are rarely in the cache, and the literal after a match waits
// for the last byte copied. Once the distance is known but for its lowest
// bits, the loading of its source can begin.
XZ_INLINE void prefetch_source(const uint8_t *buf, uint64_t pos, uint64_t end, uint32_t distance) {
    uint64_t at = pos - distance - 1;
    if (distance >= pos) at += end;
    if (at < end) __builtin_prefetch(buf + at);
}

} // namespace

namespace xz {

void range_reset(range_decoder *rc) {
    rc->range = 0xFFFFFFFF;
    rc->code = 0;
    rc->init_bytes_left = 5;
}

void lzma_reset(lzma2_decoder_state *s) {
    s->lzma_state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
    s->match_len = 0;
    uint16_t *p = reinterpret_cast<uint16_t *>(&s->probs);
    for (size_t i = 0; i < sizeof(s->probs) / sizeof(uint16_t); i++)
        p[i] = PROB_INIT;
    range_reset(&s->rc);
}

bool lzma_decode_symbols(lzma2_decoder_state *s) {
    lz_dictionary *d = &s->dict;
    uint8_t *const buf = d->buffer;
    const uint64_t limit = d->limit;
    const uint64_t end = d->end;
    const uint32_t dict_size = d->size;
    uint64_t pos = d->pos;
    uint64_t full = d->full;

    rc_local rc{s->rc.range, s->rc.code, s->rc.input + s->rc.input_pos};
    const uint8_t *const in_limit = s->rc.input + s->rc.input_limit;

    lzma_probabilities *const p = &s->probs;
    // The literal coder is the top lc bits of the previous byte below the
    // low lp bits of pos: ((pos << 8 | prev) & lit_mask) >> (8 - lc).
    const uint32_t lit_mask = (s->literal_pos_mask << 8) | 0xFF;
    const uint32_t lit_shift = 8 - s->lc;
    const uint32_t pos_mask = s->pos_mask;
    uint32_t state = s->lzma_state;
    uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
    uint32_t len = s->match_len;
    bool ok = true;

    // A match cut short by the limit of the previous call; its distance
    // was checked when it was decoded.
    if (pos < limit && len > 0) {
        uint64_t n = min_of(limit - pos, uint64_t(len));
        copy_match(buf, pos, end, rep0, n);
        pos += n;
        len -= uint32_t(n);
        if (full < pos) full = pos;
    }

    // The byte before pos, kept in a register from here on.
    uint32_t prev = 0;
    if (full != 0) prev = buf[pos != 0 ? pos - 1 : end - 1];
    // pos only grows within a call, so the filled part of the dictionary
    // is the larger of full and pos; full is brought up to date at the end.

    while (pos < limit && rc.in <= in_limit) {
        const uint32_t ps = uint32_t(pos) & pos_mask;
        if (!rc.bit(&p->is_match[state][ps])) {
            uint16_t *lit = p->literal[(((uint32_t(pos) << 8) | prev) & lit_mask) >> lit_shift];
            uint32_t sym;
            if (state < 7) {
                sym = rc.tree<8>(lit);
            } else {
                uint64_t at = pos - rep0 - 1;
                if (rep0 >= pos) at += end;
                sym = rc.matched_literal(lit, buf[at]);
            }
            prev = sym & 0xFF;
            buf[pos++] = uint8_t(sym);
            state = state_after_literal[state];
            continue;
        }

        if (!rc.bit(&p->is_rep[state])) {
            state = state < 7 ? 7 : 10;
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = rc.length(&p->match_len_coder, ps);
            uint32_t slot = rc.tree<6>(p->dist_slot[len < 5 ? len - 2 : 3]) - 64;
            if (slot < 4) {
                rep0 = slot;
            } else {
                uint32_t k = (slot >> 1) - 1;
                rep0 = (2 + (slot & 1)) << k;
                if (slot < 14) {
                    rep0 += rc.tree_reversed(p->dist_special, rep0 - slot - 1, k);
                } else {
                    rep0 += rc.direct(k - 4) << 4;
                    prefetch_source(buf, pos, end, rep0);
                    rep0 += rc.tree_reversed(p->dist_align, 0, 4);
                }
            }
        } else if (!rc.bit(&p->is_rep0[state])) {
            if (!rc.bit(&p->is_rep0_long[state][ps])) {
                state = state < 7 ? 9 : 11;
                len = 1;
            } else {
                state = state < 7 ? 8 : 11;
                len = rc.length(&p->rep_len_coder, ps);
            }
        } else {
            uint32_t distance;
            if (!rc.bit(&p->is_rep1[state])) {
                distance = rep1;
            } else {
                if (!rc.bit(&p->is_rep2[state])) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
            state = state < 7 ? 8 : 11;
            len = rc.length(&p->rep_len_coder, ps);
        }

        if ((rep0 >= full && rep0 >= pos) || rep0 >= dict_size) {
            ok = false;
            break;
        }
        uint64_t n = min_of(limit - pos, uint64_t(len));
        prev = copy_match(buf, pos, end, rep0, n);
        pos += n;
        len -= uint32_t(n);
    }

    if (ok) rc.normalize();
    s->rc.range = rc.range;
    s->rc.code = rc.code;
    s->rc.input_pos = uint64_t(rc.in - s->rc.input);
    s->lzma_state = state;
    s->rep0 = rep0;
    s->rep1 = rep1;
    s->rep2 = rep2;
    s->rep3 = rep3;
    s->match_len = len;
    d->pos = pos;
    d->full = full < pos ? pos : full;
    return ok;
}

} // namespace xz
