// Opcode attribute tables of the instruction decoder and their lookups.
#include "insn.h"

extern "C" {

#include "insn_attr_tables.inc"

// Filled by insn_attr_tables_init: initialised pointers would be run-time
// relocations in the image.
const uint32_t *escape_attr_tables[4][4];
const uint32_t *group_attr_tables[32][4];
const uint32_t *avx_attr_tables[32][4];

void insn_attr_tables_init(void) {
    for (int p = 0; p < 4; p++) {
        escape_attr_tables[ESCAPE_0F][p] = escape_0f_tables[p];
        escape_attr_tables[ESCAPE_0F38][p] = escape_0f38_tables[p];
        escape_attr_tables[ESCAPE_0F3A][p] = escape_0f3a_tables[p];
        avx_attr_tables[1][p] = escape_0f_tables[p];
        avx_attr_tables[2][p] = escape_0f38_tables[p];
        avx_attr_tables[3][p] = escape_0f3a_tables[p];
        avx_attr_tables[5][p] = evex_map5_tables[p];
        avx_attr_tables[6][p] = evex_map6_tables[p];
    }
    for (unsigned i = 0; i < sizeof(group_table_slots) / sizeof(group_table_slots[0]); i++)
        group_attr_tables[group_table_slots[i][0]][group_table_slots[i][1]] = group_word_tables[i];
}

uint32_t opcode_attr(uint8_t opcode) {
    return primary_attr_table[opcode];
}

int last_prefix_id(uint8_t byte) {
    uint32_t id = attr_prefix(primary_attr_table[byte]);
    return id <= PREFIX_REPNE ? int(id) : 0;
}

uint32_t escape_attr(uint8_t opcode, int last_prefix_id, uint32_t escape_word) {
    uint32_t e = attr_escape(escape_word);
    const uint32_t *t = escape_attr_tables[e][0];
    if (!t) return 0;
    uint32_t w = t[opcode];
    if ((w & ATTR_VARIANT) && last_prefix_id != 0) {
        t = escape_attr_tables[e][last_prefix_id & 3];
        if (!t) return 0;
        w = t[opcode];
    }
    return w;
}

uint32_t group_attr(uint8_t modrm, int last_prefix_id, uint32_t group_word) {
    uint32_t g = attr_group(group_word);
    uint32_t common = group_word & ~ATTR_GROUP_MASK;
    const uint32_t *t = group_attr_tables[g][0];
    if (!t) return common;
    unsigned reg = (modrm >> 3) & 7;
    uint32_t w = t[reg];
    if ((w & ATTR_VARIANT) && last_prefix_id != 0) {
        t = group_attr_tables[g][last_prefix_id & 3];
        if (!t) return common;
        w = t[reg];
    }
    return w | common;
}

uint32_t avx_attr_lookup(uint8_t opcode, uint8_t map, uint8_t pp) {
    if (map > 31 || pp > 3) return 0;
    const uint32_t *t = avx_attr_tables[map][0];
    if (!t) return 0;
    uint32_t w = t[opcode];
    if (!attr_group(w) && pp != 0) {
        t = avx_attr_tables[map][pp];
        if (!t) return 0;
        w = t[opcode];
    }
    return w;
}
}
