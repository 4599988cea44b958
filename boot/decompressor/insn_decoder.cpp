// Table-driven x86 instruction decoder. It reads only the caller's buffer
// and writes only the caller's decoder_state, so the #VC handler can run it
// with interrupts off. Each stage runs the stages before it when they have
// not run yet.
#include "insn.h"

namespace {

// Marker sequences that hypervisor-aware code puts before an instruction.
constexpr uint8_t emulate_prefixes[2][5] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'q', 'd', 'a'},
};
constexpr int EMULATE_PREFIX_LENGTH = 5;

inline bool available(const decoder_state *s, long n) {
    return s->end - s->cursor >= n;
}

inline bool has_vex(const decoder_state *s) {
    return s->vex.value != 0;
}

// opcode_attr, without a call per byte on the prefix path.
inline uint32_t primary(uint8_t b) {
    return primary_attr_table[b];
}

// Mandatory-prefix selector: VEX pp, else the last legacy prefix if it is
// 0x66, 0xF3 or 0xF2.
inline int selected_prefix(const decoder_state *s) {
    if (has_vex(s)) return s->vex.bytes[0] == 0xc5 ? s->vex.bytes[1] & 3 : s->vex.bytes[2] & 3;
    if (s->prefixes.bytes[3]) {
        uint32_t id = attr_prefix(primary(s->prefixes.bytes[3]));
        return id <= PREFIX_REPNE ? int(id) : 0;
    }
    return 0;
}

inline int32_t read_signed(decoder_state *s, int n) {
    const uint8_t *p = s->cursor;
    s->cursor += n;
    if (n == 1) return int8_t(p[0]);
    if (n == 2) return int16_t(uint16_t(p[0] | p[1] << 8));
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// Takes n bytes (1, 2 or 4) into field, sign-extended.
inline int take(decoder_state *s, decoder_field *field, int n) {
    if (!available(s, n)) return DECODE_NO_DATA;
    field->value = read_signed(s, n);
    field->count = uint8_t(n);
    return DECODE_OK;
}

bool emulate_prefix_at(const decoder_state *s) {
    if (!available(s, EMULATE_PREFIX_LENGTH)) return false;
    for (const auto &marker : emulate_prefixes) {
        int i = 0;
        while (i < EMULATE_PREFIX_LENGTH && s->cursor[i] == marker[i])
            i++;
        if (i == EMULATE_PREFIX_LENGTH) return true;
    }
    return false;
}

} // namespace

extern "C" {

void decoder_init(decoder_state *state, const void *buffer, int length, int is64) {
    // Field stores, not a call: the image's memset goes a byte at a time.
    *state = decoder_state{};
    if (length > INSN_MAX_LENGTH) length = INSN_MAX_LENGTH;
    if (length < 0) length = 0;
    state->start = state->cursor = static_cast<const uint8_t *>(buffer);
    state->end = state->start + length;
    state->mode64 = is64 != 0;
    state->operand_size = 4;
    state->address_size = state->mode64 ? 8 : 4;
}

int decode_prefixes(decoder_state *s) {
    if (s->prefixes.decoded) return DECODE_OK;

    if (emulate_prefix_at(s)) {
        s->cursor += EMULATE_PREFIX_LENGTH;
        s->emulate_prefix_length = EMULATE_PREFIX_LENGTH;
    }

    if (!available(s, 1)) return DECODE_NO_DATA;
    int stored = 0;
    uint8_t last = 0;
    uint8_t b = *s->cursor;
    for (;;) {
        uint32_t id = attr_prefix(primary(b));
        if (id < PREFIX_OPERAND_SIZE || id > PREFIX_ADDRESS_SIZE) break;
        bool seen = false;
        for (int i = 0; i < stored; i++)
            seen |= s->prefixes.bytes[i] == b;
        if (!seen) {
            // A fifth distinct prefix is left for the opcode stage.
            if (stored == 4) break;
            s->prefixes.bytes[stored++] = b;
            if (id == PREFIX_ADDRESS_SIZE)
                s->address_size ^= s->mode64 ? 12 : 6;
            else if (id == PREFIX_OPERAND_SIZE)
                s->operand_size ^= 6;
        }
        s->prefixes.count++;
        s->cursor++;
        last = b;
        if (s->cursor == s->end) return DECODE_NO_DATA;
        b = *s->cursor;
    }

    // Byte 3 holds the last prefix read; its old value takes the last
    // prefix's place.
    if (s->prefixes.count && last != s->prefixes.bytes[3]) {
        uint8_t old = s->prefixes.bytes[3];
        if (old)
            for (int i = 0; i < stored; i++)
                if (s->prefixes.bytes[i] == last) s->prefixes.bytes[i] = old;
        s->prefixes.bytes[3] = last;
    }

    if (s->mode64) {
        if (!available(s, 1)) return DECODE_NO_DATA;
        b = *s->cursor;
        if (attr_prefix(primary(b)) == PREFIX_REX) {
            s->rex.bytes[0] = b;
            s->rex.count = 1;
            s->cursor++;
            if (b & 8) s->operand_size = 8;
        }
    }
    s->rex.decoded = 1;

    if (!available(s, 1)) return DECODE_NO_DATA;
    b = *s->cursor;
    uint32_t id = attr_prefix(primary(b));
    if (id >= PREFIX_VEX2) {
        if (!available(s, 2)) return DECODE_NO_DATA;
        uint8_t b2 = s->cursor[1];
        // Outside 64-bit mode these bytes are LDS, LES or BOUND unless the
        // next byte's top bits are both set.
        if (s->mode64 || (b2 & 0xc0) == 0xc0) {
            s->vex.bytes[0] = b;
            s->vex.bytes[1] = b2;
            if (id == PREFIX_EVEX || id == PREFIX_VEX3) {
                int n = id == PREFIX_EVEX ? 4 : 3;
                if (!available(s, 3)) return DECODE_NO_DATA;
                s->vex.bytes[2] = s->cursor[2];
                if (n == 4) {
                    if (!available(s, 4)) return DECODE_NO_DATA;
                    s->vex.bytes[3] = s->cursor[3];
                }
                s->vex.count = uint8_t(n);
                s->cursor += n;
                if (s->mode64 && (s->vex.bytes[2] & 0x80)) s->operand_size = 8;
            } else {
                s->vex.bytes[2] = b2 & 0x7f;
                s->vex.count = 2;
                s->cursor += 2;
            }
        }
    }
    s->vex.decoded = 1;
    s->prefixes.decoded = 1;
    return DECODE_OK;
}

int decode_opcode(decoder_state *s) {
    if (s->opcode.decoded) return DECODE_OK;
    if (!s->prefixes.decoded) {
        int r = decode_prefixes(s);
        if (r) return r;
    }
    if (!available(s, 1)) return DECODE_NO_DATA;
    uint8_t b = *s->cursor++;
    s->opcode.bytes[0] = b;
    s->opcode.count = 1;

    if (has_vex(s)) {
        uint8_t kind = s->vex.bytes[0];
        uint8_t map = kind == 0xc5   ? 1
                      : kind == 0xc4 ? s->vex.bytes[1] & 0x1f
                                     : s->vex.bytes[1] & 0x07;
        uint32_t w = avx_attr_lookup(b, map, uint8_t(selected_prefix(s)));
        if (((w & ATTR_EVEX_ONLY) && kind != 0x62) || (!(w & ATTR_VEX_OK) && !attr_group(w))) {
            s->attributes = 0;
            return DECODE_INVALID;
        }
        s->attributes = w;
        s->opcode.decoded = 1;
        return DECODE_OK;
    }

    uint32_t w = primary(b);
    if (attr_escape(w)) {
        int prefix = selected_prefix(s);
        do {
            if (!available(s, 1)) {
                s->attributes = w;
                return DECODE_NO_DATA;
            }
            b = *s->cursor++;
            s->opcode.bytes[s->opcode.count++ & 3] = b;
            w = escape_attr(b, prefix, w);
        } while (attr_escape(w));
    }
    if (w & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY)) {
        s->attributes = 0;
        return DECODE_INVALID;
    }
    s->attributes = w;
    s->opcode.decoded = 1;
    return DECODE_OK;
}

int decode_modrm(decoder_state *s) {
    if (s->modrm.decoded) return DECODE_OK;
    if (!s->opcode.decoded) {
        int r = decode_opcode(s);
        if (r) return r;
    }
    if (s->attributes & ATTR_MODRM) {
        if (!available(s, 1)) return DECODE_NO_DATA;
        uint8_t m = *s->cursor++;
        s->modrm.bytes[0] = m;
        s->modrm.count = 1;
        if (attr_group(s->attributes)) {
            uint32_t w = group_attr(m, selected_prefix(s), s->attributes);
            if (has_vex(s) && !(w & ATTR_VEX_OK)) {
                s->attributes = 0;
                return DECODE_INVALID;
            }
            s->attributes = w;
        }
    }
    if (s->mode64 && (s->attributes & ATTR_FORCE64)) s->operand_size = 8;
    s->modrm.decoded = 1;
    return DECODE_OK;
}

int decode_sib(decoder_state *s) {
    if (s->sib.decoded) return DECODE_OK;
    if (!s->modrm.decoded) {
        int r = decode_modrm(s);
        if (r) return r;
    }
    uint8_t m = s->modrm.bytes[0];
    if (s->modrm.count && s->address_size != 2 && (m >> 6) != 3 && (m & 7) == 4) {
        if (!available(s, 1)) return DECODE_NO_DATA;
        s->sib.bytes[0] = *s->cursor++;
        s->sib.count = 1;
    }
    s->sib.decoded = 1;
    return DECODE_OK;
}

int decode_displacement(decoder_state *s) {
    if (s->displacement.decoded) return DECODE_OK;
    if (!s->sib.decoded) {
        int r = decode_sib(s);
        if (r) return r;
    }
    if (s->modrm.count) {
        uint8_t m = s->modrm.bytes[0];
        unsigned mod = m >> 6, rm = m & 7;
        int n = 0;
        if (mod == 1)
            n = 1;
        else if (s->address_size == 2)
            n = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
        else if ((mod == 0 && rm == 5) || mod == 2 || (mod == 0 && (s->sib.bytes[0] & 7) == 5))
            n = 4;
        if (n) {
            int r = take(s, &s->displacement, n);
            if (r) return r;
        }
    }
    s->displacement.decoded = 1;
    return DECODE_OK;
}

int decode_immediate(decoder_state *s) {
    if (s->immediate1.decoded) return DECODE_OK;
    if (!s->displacement.decoded) {
        int r = decode_displacement(s);
        if (r) return r;
    }
    uint32_t w = s->attributes;
    decoder_field *i1 = &s->immediate1, *i2 = &s->immediate2;
    int r;

    if (w & ATTR_MOFFSET) {
        switch (s->address_size) {
        case 2: r = take(s, i1, 2); break;
        case 4: r = take(s, i1, 4); break;
        case 8:
            r = take(s, i1, 4);
            if (!r) r = take(s, i2, 4);
            break;
        default: r = DECODE_NO_DATA;
        }
        if (r) return r;
        i1->decoded = i2->decoded = 1;
        return DECODE_OK;
    }

    switch (attr_immediate(w)) {
    case 0: i1->decoded = 1; return DECODE_OK;
    case IMM_BYTE: r = take(s, i1, 1); break;
    case IMM_WORD: r = take(s, i1, 2); break;
    case IMM_DWORD: r = take(s, i1, 4); break;
    case IMM_QWORD:
        r = take(s, i1, 4);
        if (!r) r = take(s, i2, 4);
        break;
    case IMM_FAR:
        if (s->operand_size == 2)
            r = take(s, i1, 2);
        else if (s->operand_size == 4)
            r = take(s, i1, 4);
        else
            r = DECODE_NO_DATA;
        if (!r) {
            // The selector is unsigned.
            r = take(s, i2, 2);
            i2->value &= 0xffff;
        }
        if (r) return r;
        i1->decoded = i2->decoded = 1;
        return DECODE_OK;
    case IMM_WORD_DWORD:
        if (s->operand_size == 2)
            r = take(s, i1, 2);
        else if (s->operand_size == 4 || s->operand_size == 8)
            r = take(s, i1, 4);
        else
            r = DECODE_NO_DATA;
        break;
    case IMM_FULL:
        if (s->operand_size == 2)
            r = take(s, i1, 2);
        else if (s->operand_size == 4)
            r = take(s, i1, 4);
        else if (s->operand_size == 8) {
            r = take(s, i1, 4);
            if (!r) r = take(s, i2, 4);
        } else
            r = DECODE_NO_DATA;
        if (r) return r;
        i1->decoded = i2->decoded = 1;
        return DECODE_OK;
    default: r = DECODE_NO_DATA;
    }
    if (r) return r;
    if (w & ATTR_SECOND_IMMEDIATE) {
        r = take(s, i2, 1);
        if (r) return r;
    }
    i1->decoded = 1;
    return DECODE_OK;
}

int decode_length(decoder_state *s) {
    if (s->length) return DECODE_OK;
    if (!s->immediate1.decoded) {
        int r = decode_immediate(s);
        if (r) return r;
    }
    s->length = uint8_t(s->cursor - s->start);
    return DECODE_OK;
}

int decode_instruction(decoder_state *s, const void *buffer, int length, int mode) {
    decoder_init(s, buffer, length, mode == DECODE_MODE_NATIVE || mode == DECODE_MODE_64);
    int r = decode_length(s);
    if (r) return r;
    if (!s->opcode.decoded || !s->modrm.decoded || !s->sib.decoded || !s->displacement.decoded ||
        !s->immediate1.decoded)
        return DECODE_INVALID;
    return DECODE_OK;
}
}
