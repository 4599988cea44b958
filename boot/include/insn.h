// x86 instruction decoder of the boot image and its opcode attribute tables.
//
// The #VC handler decodes the instruction that trapped from a copy of its
// bytes: prefixes, REX, VEX/EVEX, opcode, ModRM, SIB, displacement,
// immediates and length. Everything the decoder knows about opcodes comes
// from one 32-bit attribute word per opcode. The word tables are read-only
// data; the pointer arrays that index them hold addresses, so they are
// filled at run time (the image links without run-time relocations).
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Attribute word fields; bits 22-31 are always 0.
enum : uint32_t {
    ATTR_PREFIX_MASK = 0xf,
    ATTR_ESCAPE_SHIFT = 4,
    ATTR_ESCAPE_MASK = 0x3u << ATTR_ESCAPE_SHIFT,
    ATTR_GROUP_SHIFT = 6,
    ATTR_GROUP_MASK = 0x1fu << ATTR_GROUP_SHIFT,
    ATTR_IMMEDIATE_SHIFT = 11,
    ATTR_IMMEDIATE_MASK = 0x7u << ATTR_IMMEDIATE_SHIFT,
    ATTR_MODRM = 1u << 14,
    ATTR_FORCE64 = 1u << 15,
    ATTR_SECOND_IMMEDIATE = 1u << 16,
    ATTR_MOFFSET = 1u << 17,
    ATTR_VARIANT = 1u << 18,
    ATTR_VEX_OK = 1u << 19,
    ATTR_VEX_ONLY = 1u << 20,
    ATTR_EVEX_ONLY = 1u << 21,
};

// Prefix ids of ATTR_PREFIX; 1-3 double as last-prefix ids.
enum : uint32_t {
    PREFIX_OPERAND_SIZE = 1, // 0x66
    PREFIX_REP = 2,          // 0xF3
    PREFIX_REPNE = 3,        // 0xF2
    PREFIX_LOCK = 4,
    PREFIX_CS = 5,
    PREFIX_DS = 6,
    PREFIX_ES = 7,
    PREFIX_FS = 8,
    PREFIX_GS = 9,
    PREFIX_SS = 10,
    PREFIX_ADDRESS_SIZE = 11, // 0x67
    PREFIX_REX = 12,
    PREFIX_VEX2 = 13,
    PREFIX_VEX3 = 14,
    PREFIX_EVEX = 15,
};

// Immediate kinds of ATTR_IMMEDIATE.
enum : uint32_t {
    IMM_BYTE = 1,
    IMM_WORD = 2,
    IMM_DWORD = 3,
    IMM_QWORD = 4,      // two halves
    IMM_FAR = 5,        // offset by operand size, then a 2-byte selector
    IMM_WORD_DWORD = 6, // 2 or 4 bytes by operand size (4 for size 8)
    IMM_FULL = 7,       // 2, 4 or 8 bytes by operand size
};

enum {
    ESCAPE_0F = 1,
    ESCAPE_0F38 = 2,
    ESCAPE_0F3A = 3,
};

static inline uint32_t attr_prefix(uint32_t w) {
    return w & ATTR_PREFIX_MASK;
}
static inline uint32_t attr_escape(uint32_t w) {
    return (w & ATTR_ESCAPE_MASK) >> ATTR_ESCAPE_SHIFT;
}
static inline uint32_t attr_group(uint32_t w) {
    return (w & ATTR_GROUP_MASK) >> ATTR_GROUP_SHIFT;
}
static inline uint32_t attr_immediate(uint32_t w) {
    return (w & ATTR_IMMEDIATE_MASK) >> ATTR_IMMEDIATE_SHIFT;
}

// The read-only word tables.
extern const uint32_t primary_attr_table[256];

// [escape id][last-prefix id], [group id][last-prefix id], [map][pp]: null
// until insn_attr_tables_init has run; slots without a table stay null.
extern const uint32_t *escape_attr_tables[4][4];
extern const uint32_t *group_attr_tables[32][4];
extern const uint32_t *avx_attr_tables[32][4];

// Points the arrays at the tables. Must run before the first instruction is
// decoded; the lookups yield 0 (or a group's common bits) until then.
void insn_attr_tables_init(void);

uint32_t opcode_attr(uint8_t opcode);
int last_prefix_id(uint8_t byte);
uint32_t escape_attr(uint8_t opcode, int last_prefix_id, uint32_t escape_word);
uint32_t group_attr(uint8_t modrm, int last_prefix_id, uint32_t group_word);
uint32_t avx_attr_lookup(uint8_t opcode, uint8_t map, uint8_t pp);

struct decoder_field {
    union {
        int32_t value;
        uint8_t bytes[4];
    };
    uint8_t decoded; // 1 once the stage that fills the field has run
    uint8_t count;   // instruction bytes the field took
    uint8_t reserved[2];
};
static_assert(sizeof(decoder_field) == 8, "decoder_field is 8 bytes");

struct decoder_state {
    decoder_field prefixes; // distinct legacy prefixes; byte 3 the last one read
    decoder_field rex;
    decoder_field vex; // VEX/EVEX bytes; value != 0 when present
    decoder_field opcode;
    decoder_field modrm;
    decoder_field sib;
    decoder_field displacement;
    decoder_field immediate1;
    decoder_field immediate2;
    int32_t emulate_prefix_length;
    uint32_t attributes;
    uint8_t operand_size;
    uint8_t address_size;
    uint8_t length;
    uint8_t mode64;
    const uint8_t *start;
    const uint8_t *end;
    const uint8_t *cursor;
};

enum {
    DECODE_MODE_32 = 0,
    DECODE_MODE_64 = 1,
    DECODE_MODE_NATIVE = 2,
};

enum {
    DECODE_OK = 0,
    DECODE_NO_DATA = -61,
    DECODE_INVALID = -22,
};

// The longest x86 instruction.
constexpr int INSN_MAX_LENGTH = 15;

void decoder_init(decoder_state *state, const void *buffer, int length, int is64);
int decode_prefixes(decoder_state *state);
int decode_opcode(decoder_state *state);
int decode_modrm(decoder_state *state);
int decode_sib(decoder_state *state);
int decode_displacement(decoder_state *state);
int decode_immediate(decoder_state *state);
int decode_length(decoder_state *state);
int decode_instruction(decoder_state *state, const void *buffer, int length, int mode);
}
