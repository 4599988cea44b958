// The attribute lookups and the shape of the tables behind them.
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "insn.h"

namespace {

void clear_pointer_arrays() {
    std::memset(escape_attr_tables, 0, sizeof(escape_attr_tables));
    std::memset(group_attr_tables, 0, sizeof(group_attr_tables));
    std::memset(avx_attr_tables, 0, sizeof(avx_attr_tables));
}

struct lookup_case {
    const char *what;
    uint32_t (*lookup)();
    uint32_t want;
};

const lookup_case lookup_cases[] = {
    {"0F 10 with 0x66", [] { return escape_attr(0x10, 1, 0x10); }, 0x84000},
    {"0F 10 without prefix", [] { return escape_attr(0x10, 0, 0x10); }, 0xc4000},
    {"0F 6F with 0xF2", [] { return escape_attr(0x6f, 3, 0x10); }, 0x284000},
    {"0F 38 escape", [] { return escape_attr(0x38, 1, 0x10); }, 0x20},
    {"0F 3A escape", [] { return escape_attr(0x3a, 3, 0x10); }, 0x30},
    {"0F 38 F0 with 0xF2", [] { return escape_attr(0xf0, 3, 0x20); }, 0x4000},
    {"0F A2 CPUID", [] { return escape_attr(0xa2, 0, 0x10); }, 0},
    {"0F 31 RDTSC under 0x66", [] { return escape_attr(0x31, 1, 0x10); }, 0},
    {"FF /2 CALL", [] { return group_attr(0xd0, 0, 0x4240); }, 0xc000},
    {"83 group without a table", [] { return group_attr(0xc8, 0, 0x4840); }, 0x4800},
    {"0F 01 F9 RDTSCP", [] { return group_attr(0xf9, 0, escape_attr(0x01, 0, 0x10)); }, 0x4000},
    {"0F C7 /6 with 0x66 (VMCLEAR)", [] { return group_attr(0x30, 1, 0x4600); }, 0x4000},
    {"0F C7 /6 with 0xF2 (no table)", [] { return group_attr(0x30, 3, 0x4600); }, 0x4600 & ~0x7c0u},
    {"0F 72 /1 with 0x66", [] { return group_attr(0xc8, 1, 0x4440); }, 0x284800},
    {"VEX 0F 38 18 with 66", [] { return avx_attr_lookup(0x18, 2, 1); }, 0x184000},
    {"VEX map 4", [] { return avx_attr_lookup(0x10, 4, 0); }, 0},
    {"VEX map 32", [] { return avx_attr_lookup(0x10, 32, 0); }, 0},
    {"VEX pp 4", [] { return avx_attr_lookup(0x10, 1, 4); }, 0},
    {"VEX group opcode keeps its group", [] { return avx_attr_lookup(0x72, 1, 1); }, 0x4440},
    {"EVEX map 5 58", [] { return avx_attr_lookup(0x58, 5, 0); }, 0x2c4000},
    {"EVEX map 6 D6 with F2", [] { return avx_attr_lookup(0xd6, 6, 3); }, 0x284000},
};

class attr_lookup : public ::testing::TestWithParam<lookup_case> {
  protected:
    static void SetUpTestSuite() { insn_attr_tables_init(); }
};

TEST_P(attr_lookup, word) {
    EXPECT_EQ(GetParam().lookup(), GetParam().want) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(cases, attr_lookup, ::testing::ValuesIn(lookup_cases),
                         [](const auto &info) {
                             std::string name;
                             for (const char *c = info.param.what; *c; c++)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name + "_" + std::to_string(info.index);
                         });

TEST(attr_prefix_ids, last_prefix_ids) {
    const std::pair<uint8_t, int> cases[] = {{0xf0, 0}, {0xf2, 3}, {0xf3, 2}, {0x66, 1},
                                             {0x67, 0}, {0x2e, 0}, {0x48, 0}, {0x90, 0}};
    for (auto [byte, id] : cases) {
        EXPECT_EQ(last_prefix_id(byte), id) << int(byte);
    }
    EXPECT_EQ(opcode_attr(0x0f), 0x10u);
}

TEST(attr_init, lookups_before_the_tables_are_set) {
    clear_pointer_arrays();
    EXPECT_EQ(escape_attr(0x10, 0, 0x10), 0u);
    EXPECT_EQ(escape_attr(0x10, 1, 0x10), 0u);
    EXPECT_EQ(group_attr(0xd0, 0, 0x4240), 0x4000u) << "the common attributes";
    EXPECT_EQ(avx_attr_lookup(0x58, 1, 0), 0u);
    const uint8_t cpuid[] = {0x0f, 0xa2};
    decoder_state s;
    EXPECT_EQ(decode_instruction(&s, cpuid, 2, DECODE_MODE_64), DECODE_OK);
    EXPECT_EQ(s.length, 2);
    insn_attr_tables_init();
    EXPECT_EQ(escape_attr(0x10, 0, 0x10), 0xc4000u);
}

TEST(attr_init, named_slots_only) {
    clear_pointer_arrays();
    insn_attr_tables_init();
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(escape_attr_tables[0][p], nullptr);
        for (int e = 1; e < 4; e++) {
            ASSERT_NE(escape_attr_tables[e][p], nullptr);
            EXPECT_EQ(avx_attr_tables[e][p], escape_attr_tables[e][p])
                << "map " << e << " is escape " << e;
        }
        for (int map = 0; map < 32; map++) {
            bool named = (map >= 1 && map <= 3) || map == 5 || map == 6;
            EXPECT_EQ(avx_attr_tables[map][p] != nullptr, named) << "map " << map;
        }
    }
    // Groups of the one-byte map and 0F that have tables; the rest stay null.
    const std::set<std::pair<int, int>> with_tables = {
        {4, 0},  {5, 0},  {6, 0},  {7, 0},  {8, 0},  {9, 0},  {10, 0}, {11, 0},
        {11, 2}, {13, 0}, {14, 0}, {15, 0}, {15, 2}, {16, 0}, {16, 1}, {17, 0},
        {17, 1}, {18, 0}, {18, 1}, {21, 0}, {21, 1}, {21, 2}, {21, 3}, {24, 0},
        {24, 1}, {24, 2}, {25, 0}, {25, 1}, {26, 0}, {26, 1}, {27, 0}};
    for (int g = 0; g < 32; g++)
        for (int p = 0; p < 4; p++)
            EXPECT_EQ(group_attr_tables[g][p] != nullptr, with_tables.count({g, p}) == 1)
                << "group " << g << " variant " << p;
}

// Every table, with where it sits.
struct table_ref {
    std::string name;
    const uint32_t *words;
    int size;
    bool primary, no_prefix, group;
};

std::vector<table_ref> all_tables() {
    insn_attr_tables_init();
    std::vector<table_ref> out = {{"primary", primary_attr_table, 256, true, true, false}};
    for (int map : {1, 2, 3, 5, 6})
        for (int p = 0; p < 4; p++)
            out.push_back({"map " + std::to_string(map) + " variant " + std::to_string(p),
                           avx_attr_tables[map][p], 256, false, p == 0, false});
    for (int g = 0; g < 32; g++)
        for (int p = 0; p < 4; p++)
            if (group_attr_tables[g][p])
                out.push_back({"group " + std::to_string(g) + " variant " + std::to_string(p),
                               group_attr_tables[g][p], 8, false, p == 0, true});
    return out;
}

TEST(attr_tables, escape_ids_only_on_the_escapes) {
    for (const auto &t : all_tables())
        for (int i = 0; i < t.size; i++) {
            uint32_t e = attr_escape(t.words[i]);
            if (t.primary)
                EXPECT_EQ(e, i == 0x0f ? 1u : 0u) << t.name << " " << i;
            else if (t.name == "map 1 variant 0")
                EXPECT_EQ(e, i == 0x38 ? 2u : i == 0x3a ? 3u : 0u) << t.name << " " << i;
            else
                EXPECT_EQ(e, 0u) << t.name << " " << i;
        }
}

TEST(attr_tables, word_fields_in_range) {
    for (const auto &t : all_tables())
        for (int i = 0; i < t.size; i++) {
            uint32_t w = t.words[i];
            EXPECT_EQ(w >> 22, 0u) << t.name << " " << i;
            if (!t.primary) {
                EXPECT_EQ(attr_prefix(w), 0u) << t.name << " " << i << ": prefix ids are one-byte";
            }
            if (t.group) {
                EXPECT_EQ(attr_group(w), 0u) << t.name << " " << i << ": groups do not nest";
            }
            if (!t.no_prefix) {
                EXPECT_EQ(w & ATTR_VARIANT, 0u) << t.name << " " << i << ": variants do not nest";
            }
            EXPECT_LE(attr_group(w), 27u);
            EXPECT_NE(attr_immediate(w), IMM_QWORD) << "no opcode has a fixed 8-byte immediate";
            if (w & ATTR_MOFFSET) {
                EXPECT_EQ(w & (ATTR_MODRM | ATTR_IMMEDIATE_MASK), 0u);
            }
            if (w & (ATTR_VEX_ONLY | ATTR_EVEX_ONLY)) {
                EXPECT_TRUE(w & ATTR_VEX_OK) << t.name << " " << i;
            }
        }
}

// A group id names the same group wherever it appears, and each group's
// opcode carries the ModRM flag.
TEST(attr_tables, group_ids_unique_per_opcode) {
    std::set<uint32_t> seen;
    for (const auto &t : all_tables()) {
        if (t.group || !t.no_prefix) continue;
        for (int i = 0; i < t.size; i++) {
            uint32_t g = attr_group(t.words[i]);
            if (!g) continue;
            EXPECT_TRUE(t.words[i] & ATTR_MODRM) << t.name << " " << i;
            if (t.name.rfind("map", 0) == 0 && t.name != "map 1 variant 0" &&
                t.name != "map 2 variant 0")
                ADD_FAILURE() << "group in " << t.name;
            EXPECT_TRUE(seen.insert(g).second || (t.primary && (g == 1 || g == 3)))
                << "group " << g << " at " << t.name << " " << i;
        }
    }
    EXPECT_EQ(seen.size(), 27u);
}

} // namespace
