// The decoder on instructions whose split is known, field by field.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "insn.h"

namespace {

constexpr int ANY = -1000;

struct decode_case {
    const char *name;
    std::vector<uint8_t> bytes;
    int mode = DECODE_MODE_64;
    int buffer_length = ANY; // default: all the bytes
    int result = DECODE_OK;
    int length = ANY;
    int operand_size = ANY;
    int address_size = ANY;
    int prefix_count = ANY;
    std::vector<uint8_t> prefix_bytes = {}; // bytes 0-3 when given
    int rex = ANY;
    int vex_count = ANY;
    int opcode_count = ANY;
    int modrm_count = ANY;
    int sib_count = ANY;
    int displacement_count = ANY;
    int displacement = ANY;
    int immediate1_count = ANY;
    int64_t immediate1 = ANY;
    int immediate2_count = ANY;
    int64_t immediate2 = ANY;
    int emulate = ANY;
};

std::vector<uint8_t> with(std::vector<uint8_t> head, size_t n, uint8_t fill) {
    head.insert(head.end(), n, fill);
    return head;
}

const decode_case decode_cases[] = {
    {.name = "cpuid", .bytes = {0x0f, 0xa2}, .length = 2, .opcode_count = 2, .modrm_count = 0},
    {.name = "in_al_dx", .bytes = {0xec}, .length = 1, .operand_size = 4, .address_size = 8},
    {.name = "in_ax_dx", .bytes = {0x66, 0xed}, .length = 2, .operand_size = 2},
    {.name = "out_dx_ax_addr32",
     .bytes = {0x67, 0x66, 0xef},
     .length = 3,
     .operand_size = 2,
     .address_size = 4},
    {.name = "in_al_imm",
     .bytes = {0xe4, 0x71},
     .length = 2,
     .immediate1_count = 1,
     .immediate1 = 0x71},
    {.name = "in_al_imm_cut", .bytes = {0xe4, 0x71}, .buffer_length = 1, .result = DECODE_NO_DATA},
    {.name = "rep_outsb",
     .bytes = {0xf3, 0x6e},
     .length = 2,
     .prefix_count = 1,
     .prefix_bytes = {0xf3, 0, 0, 0xf3}},
    {.name = "repeated_opsize",
     .bytes = {0x66, 0x66, 0x66, 0x90},
     .length = 4,
     .operand_size = 2,
     .prefix_count = 3,
     .prefix_bytes = {0x66, 0, 0, 0x66}},
    // The fifth distinct prefix is the opcode.
    {.name = "fifth_prefix",
     .bytes = {0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90},
     .length = 5,
     .prefix_count = 4,
     .prefix_bytes = {0x66, 0x67, 0xf3, 0x2e},
     .opcode_count = 1},
    // The last prefix read moves to byte 3; the byte it replaces moves to its slot.
    {.name = "last_prefix_swap",
     .bytes = {0x66, 0xf3, 0x2e, 0x3e, 0xf3, 0xa4},
     .length = 6,
     .prefix_count = 5,
     .prefix_bytes = {0x66, 0x3e, 0x2e, 0xf3}},
    {.name = "mov_rax_imm64",
     .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 0x88},
     .length = 10,
     .operand_size = 8,
     .rex = 0x48,
     .immediate1_count = 4,
     .immediate1 = 0x04030201,
     .immediate2_count = 4,
     .immediate2 = int32_t(0x88070605)},
    {.name = "emulate_xen_cpuid",
     .bytes = {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2},
     .length = 7,
     .opcode_count = 2,
     .emulate = 5},
    {.name = "emulate_qda_in",
     .bytes = {0x0f, 0x0b, 'q', 'd', 'a', 0x66, 0xed},
     .length = 7,
     .operand_size = 2,
     .emulate = 5},
    {.name = "ud2_not_emulate", .bytes = {0x0f, 0x0b, 'x', 'e', 'o'}, .length = 2, .emulate = 0},
    {.name = "les_in_32bit",
     .bytes = {0xc4, 0x45, 0x08},
     .mode = DECODE_MODE_32,
     .length = 3,
     .vex_count = 0,
     .opcode_count = 1,
     .modrm_count = 1,
     .displacement_count = 1,
     .displacement = 8},
    {.name = "vex_in_32bit",
     .bytes = {0xc5, 0xf8, 0x77},
     .mode = DECODE_MODE_32,
     .length = 3,
     .vex_count = 2},
    {.name = "bound_in_32bit",
     .bytes = {0x62, 0x05, 1, 2, 3, 4},
     .mode = DECODE_MODE_32,
     .length = 6,
     .vex_count = 0,
     .displacement_count = 4},
    {.name = "moffs64",
     .bytes = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8},
     .length = 9,
     .immediate1_count = 4,
     .immediate2_count = 4},
    {.name = "moffs32_67", .bytes = {0x67, 0xa1, 1, 2, 3, 4}, .length = 6, .address_size = 4},
    {.name = "moffs16_32bit",
     .bytes = {0x67, 0xa2, 0xfe, 0xff},
     .mode = DECODE_MODE_32,
     .length = 4,
     .address_size = 2,
     .immediate1_count = 2,
     .immediate1 = -2},
    {.name = "fifteen_limit", .bytes = with(with({}, 16, 0x66), 1, 0x90), .result = DECODE_NO_DATA},
    {.name = "fifteen_fits",
     .bytes = with(with({}, 14, 0x66), 1, 0x90),
     .length = 15,
     .prefix_count = 14},
    {.name = "sib_disp32",
     .bytes = {0x8b, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12},
     .length = 7,
     .sib_count = 1,
     .displacement_count = 4,
     .displacement = 0x12345678},
    {.name = "rip_relative",
     .bytes = {0x48, 0x8b, 0x05, 0xfc, 0xff, 0xff, 0xff},
     .length = 7,
     .sib_count = 0,
     .displacement = -4},
    {.name = "sib_no_base_disp8",
     .bytes = {0x8b, 0x44, 0x24, 0xf0},
     .length = 4,
     .displacement_count = 1,
     .displacement = -16},
    {.name = "addr16_bp_disp",
     .bytes = {0x67, 0x8b, 0x46, 0x10},
     .mode = DECODE_MODE_32,
     .length = 4,
     .sib_count = 0,
     .displacement_count = 1},
    {.name = "addr16_direct",
     .bytes = {0x67, 0x8b, 0x06, 0x34, 0x12},
     .mode = DECODE_MODE_32,
     .length = 5,
     .displacement_count = 2,
     .displacement = 0x1234},
    {.name = "addr16_rm4_no_sib",
     .bytes = {0x67, 0x8b, 0x04},
     .mode = DECODE_MODE_32,
     .length = 3,
     .sib_count = 0},
    {.name = "far_call_32bit",
     .bytes = {0x9a, 1, 2, 3, 4, 0x34, 0x92},
     .mode = DECODE_MODE_32,
     .length = 7,
     .immediate1_count = 4,
     .immediate2_count = 2,
     .immediate2 = 0x9234},
    {.name = "far_jmp_16bit",
     .bytes = {0x66, 0xea, 1, 2, 0x34, 0x92},
     .mode = DECODE_MODE_32,
     .length = 6,
     .immediate1_count = 2,
     .immediate2 = 0x9234},
    {.name = "enter",
     .bytes = {0xc8, 0x10, 0x00, 0x02},
     .length = 4,
     .immediate1_count = 2,
     .immediate1 = 0x10,
     .immediate2_count = 1,
     .immediate2 = 2},
    {.name = "test_imm_group", .bytes = {0xf6, 0xc0, 0x12}, .length = 3, .immediate1_count = 1},
    {.name = "not_group", .bytes = {0xf6, 0xd0}, .length = 2, .immediate1_count = 0},
    {.name = "test_imm32", .bytes = {0xf7, 0xc0, 1, 2, 3, 4}, .length = 6},
    {.name = "test_imm16", .bytes = {0x66, 0xf7, 0xc0, 1, 2}, .length = 5},
    {.name = "call_indirect_force64", .bytes = {0xff, 0xd0}, .length = 2, .operand_size = 8},
    {.name = "inc_indirect", .bytes = {0xff, 0xc0}, .length = 2, .operand_size = 4},
    {.name = "call_rel_opsize_64",
     .bytes = {0x66, 0xe8, 1, 2, 3, 4},
     .length = 6,
     .operand_size = 8,
     .immediate1_count = 4},
    {.name = "call_rel16_32bit",
     .bytes = {0x66, 0xe8, 1, 2},
     .mode = DECODE_MODE_32,
     .length = 4,
     .operand_size = 2},
    {.name = "push_imm8_force64",
     .bytes = {0x6a, 0xff},
     .length = 2,
     .operand_size = 8,
     .immediate1 = -1},
    {.name = "mov_imm_rex_w",
     .bytes = {0x48, 0xc7, 0xc0, 1, 2, 3, 4},
     .length = 7,
     .operand_size = 8,
     .immediate1_count = 4},
    {.name = "jcc_rel32", .bytes = {0x0f, 0x84, 1, 2, 3, 4}, .length = 6, .opcode_count = 2},
    {.name = "rdtscp", .bytes = {0x0f, 0x01, 0xf9}, .length = 3, .modrm_count = 1},
    {.name = "rdtsc", .bytes = {0x0f, 0x31}, .length = 2, .modrm_count = 0},
    {.name = "rep_insd_rex",
     .bytes = {0xf3, 0x48, 0x6d},
     .length = 3,
     .operand_size = 8,
     .prefix_count = 1,
     .rex = 0x48},
    {.name = "three_byte",
     .bytes = {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08},
     .length = 6,
     .opcode_count = 3,
     .immediate1_count = 1},
    {.name = "mandatory_f3", .bytes = {0xf3, 0x0f, 0xb8, 0xc0}, .length = 4, .modrm_count = 1},
    {.name = "evex_f2_0f78",
     .bytes = {0x62, 0xf1, 0xff, 0x08, 0x78, 0xc8},
     .length = 6,
     .operand_size = 8},
    {.name = "sse4a_insertq_reg", .bytes = {0xf2, 0x0f, 0x79, 0xc1}, .length = 4},
    {.name = "vzeroupper",
     .bytes = {0xc5, 0xf8, 0x77},
     .length = 3,
     .vex_count = 2,
     .opcode_count = 1,
     .modrm_count = 0},
    {.name = "vex3_w_sets_size",
     .bytes = {0xc4, 0xe2, 0xf8, 0xf2, 0xc0},
     .length = 5,
     .operand_size = 8,
     .vex_count = 3},
    {.name = "vex3_w_ignored_32bit",
     .bytes = {0xc4, 0xe2, 0xf8, 0xf2, 0xc0},
     .mode = DECODE_MODE_32,
     .length = 5,
     .operand_size = 4},
    {.name = "vex_map3_imm",
     .bytes = {0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x05},
     .length = 6,
     .immediate1_count = 1},
    {.name = "evex", .bytes = {0x62, 0xf1, 0x7f, 0x48, 0x6f, 0xc0}, .length = 6, .vex_count = 4},
    {.name = "evex_map5",
     .bytes = {0x62, 0xf5, 0x7c, 0x48, 0x58, 0xc1},
     .length = 6,
     .vex_count = 4},
    {.name = "evex_group", .bytes = {0x62, 0xf1, 0x7d, 0x48, 0x72, 0xc8, 0x03}, .length = 7},
    // Opcodes that need a VEX or EVEX prefix, or that VEX cannot carry.
    {.name = "vex_only_without_vex",
     .bytes = {0x66, 0x0f, 0x38, 0x18, 0x00},
     .result = DECODE_INVALID},
    {.name = "evex_only_under_vex", .bytes = {0xc5, 0xfb, 0x6f, 0xc0}, .result = DECODE_INVALID},
    {.name = "evex_only_without_evex", .bytes = {0xf2, 0x0f, 0x6f, 0xc0}, .result = DECODE_INVALID},
    {.name = "mmx_under_vex", .bytes = {0xc5, 0xf8, 0x60, 0xc0}, .result = DECODE_INVALID},
    {.name = "vex_map_without_table",
     .bytes = {0xc4, 0xe4, 0x78, 0x10, 0xc0},
     .result = DECODE_INVALID},
    {.name = "vex_group_reg_not_allowed",
     .bytes = {0xc5, 0xf9, 0x71, 0xc8, 0x01},
     .result = DECODE_INVALID},
    {.name = "vex_group_reg_allowed", .bytes = {0xc5, 0xf9, 0x71, 0xd0, 0x01}, .length = 5},
    {.name = "rex_then_prefix",
     .bytes = {0x48, 0x66, 0x90},
     .length = 2,
     .rex = 0x48,
     .opcode_count = 1},
    {.name = "no_bytes", .bytes = {}, .result = DECODE_NO_DATA},
    {.name = "prefix_only", .bytes = {0xf3}, .result = DECODE_NO_DATA},
    {.name = "escape_cut", .bytes = {0x0f}, .result = DECODE_NO_DATA},
    {.name = "modrm_cut", .bytes = {0x89}, .result = DECODE_NO_DATA},
    {.name = "disp_cut", .bytes = {0x89, 0x80, 1, 2, 3}, .result = DECODE_NO_DATA},
    {.name = "evex_cut", .bytes = {0x62, 0xf1, 0x7f}, .result = DECODE_NO_DATA},
    {.name = "imm64_cut", .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7}, .result = DECODE_NO_DATA},
};

class decode : public ::testing::TestWithParam<decode_case> {
  protected:
    static void SetUpTestSuite() { insn_attr_tables_init(); }
};

TEST_P(decode, fields) {
    const decode_case &c = GetParam();
    // The bytes at the end of an allocation of their own size, so that ASan
    // sees any read past the given length.
    int n = c.buffer_length == ANY ? int(c.bytes.size()) : c.buffer_length;
    std::vector<uint8_t> copy(c.bytes);
    copy.resize(std::max<size_t>(copy.size(), size_t(std::max(n, 0))));
    auto *buffer = new uint8_t[copy.size() ? copy.size() : 1];
    if (!copy.empty()) std::memcpy(buffer, copy.data(), copy.size());
    decoder_state s;
    int r = decode_instruction(&s, buffer, n, c.mode);
    delete[] buffer;
    ASSERT_EQ(r, c.result);
    if (r) {
        EXPECT_EQ(s.length, 0);
        if (r == DECODE_INVALID) {
            EXPECT_EQ(s.attributes, 0u);
        }
        return;
    }
    auto check = [](int want, int have, const char *what) {
        if (want != ANY) {
            EXPECT_EQ(have, want) << what;
        }
    };
    check(c.length, s.length, "length");
    check(c.operand_size, s.operand_size, "operand size");
    check(c.address_size, s.address_size, "address size");
    check(c.prefix_count, s.prefixes.count, "prefix count");
    for (size_t i = 0; i < c.prefix_bytes.size(); i++)
        EXPECT_EQ(s.prefixes.bytes[i], c.prefix_bytes[i]) << "prefix byte " << i;
    if (c.rex != ANY) {
        EXPECT_EQ(s.rex.bytes[0], c.rex);
        EXPECT_EQ(s.rex.count, 1);
    }
    check(c.vex_count, s.vex.count, "vex count");
    check(c.opcode_count, s.opcode.count, "opcode count");
    check(c.modrm_count, s.modrm.count, "modrm count");
    check(c.sib_count, s.sib.count, "sib count");
    check(c.displacement_count, s.displacement.count, "displacement count");
    check(c.displacement, s.displacement.value, "displacement");
    check(c.immediate1_count, s.immediate1.count, "immediate1 count");
    if (c.immediate1 != ANY) {
        EXPECT_EQ(s.immediate1.value, c.immediate1);
    }
    check(c.immediate2_count, s.immediate2.count, "immediate2 count");
    if (c.immediate2 != ANY) {
        EXPECT_EQ(s.immediate2.value, c.immediate2);
    }
    check(c.emulate, s.emulate_prefix_length, "emulate prefix length");
    int sum = s.emulate_prefix_length + s.prefixes.count + s.rex.count + s.vex.count +
              s.opcode.count + s.modrm.count + s.sib.count + s.displacement.count +
              s.immediate1.count + s.immediate2.count;
    EXPECT_EQ(sum, s.length) << "every byte belongs to one field";
}

INSTANTIATE_TEST_SUITE_P(cases, decode, ::testing::ValuesIn(decode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(decode_modes, native_is_64_bit) {
    insn_attr_tables_init();
    const std::vector<std::vector<uint8_t>> inputs = {{0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
                                                      {0xc4, 0x45, 0x08},
                                                      {0x40, 0x90},
                                                      {0xa0, 1, 2, 3, 4, 5, 6, 7, 8},
                                                      {0x67, 0x66, 0xef},
                                                      {0x62, 0xf1, 0x7f, 0x48, 0x6f, 0xc0},
                                                      {0xff, 0xd0}};
    for (const auto &bytes : inputs) {
        decoder_state a, b;
        int ra = decode_instruction(&a, bytes.data(), int(bytes.size()), DECODE_MODE_NATIVE);
        int rb = decode_instruction(&b, bytes.data(), int(bytes.size()), DECODE_MODE_64);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    }
    // Mode values other than 1 and 2 decode 32-bit code.
    decoder_state s;
    const uint8_t inc[] = {0x40, 0x90};
    ASSERT_EQ(decode_instruction(&s, inc, 2, 7), DECODE_OK);
    EXPECT_EQ(s.length, 1);
    EXPECT_EQ(s.mode64, 0);
}

// Any stage may be asked for first; each runs what it needs and no more.
TEST(decode_stages, each_runs_the_stages_before_it) {
    insn_attr_tables_init();
    const uint8_t bytes[] = {0x66, 0x48, 0x8b, 0x84, 0x24, 1, 2, 3, 4};
    decoder_state s;
    decoder_init(&s, bytes, sizeof(bytes), 1);
    ASSERT_EQ(decode_sib(&s), DECODE_OK);
    EXPECT_TRUE(s.prefixes.decoded && s.opcode.decoded && s.modrm.decoded && s.sib.decoded);
    EXPECT_FALSE(s.displacement.decoded);
    EXPECT_EQ(s.sib.bytes[0], 0x24);
    EXPECT_EQ(s.length, 0);
    const uint8_t *at = s.cursor;
    ASSERT_EQ(decode_sib(&s), DECODE_OK) << "a decoded stage returns at once";
    EXPECT_EQ(s.cursor, at);
    ASSERT_EQ(decode_length(&s), DECODE_OK);
    EXPECT_EQ(s.length, 9);
    EXPECT_EQ(s.operand_size, 8);

    decoder_init(&s, bytes, sizeof(bytes), 1);
    ASSERT_EQ(decode_immediate(&s), DECODE_OK);
    EXPECT_EQ(s.displacement.value, 0x04030201);
    ASSERT_EQ(decode_prefixes(&s), DECODE_OK);
    EXPECT_EQ(s.cursor, bytes + 9);
}

TEST(decoder_init, limits_and_sizes) {
    uint8_t bytes[32] = {};
    decoder_state s;
    std::memset(&s, 0xa5, sizeof(s));
    decoder_init(&s, bytes, 32, 1);
    EXPECT_EQ(s.end - s.start, 15);
    EXPECT_EQ(s.cursor, bytes);
    EXPECT_EQ(s.operand_size, 4);
    EXPECT_EQ(s.address_size, 8);
    EXPECT_EQ(s.prefixes.value, 0);
    EXPECT_EQ(s.attributes, 0u);
    decoder_init(&s, bytes, 3, 0);
    EXPECT_EQ(s.end - s.start, 3);
    EXPECT_EQ(s.address_size, 4);
    decoder_init(&s, bytes, -5, 1);
    EXPECT_EQ(s.end, s.start) << "a negative length reads nothing";
    EXPECT_EQ(decode_length(&s), DECODE_NO_DATA);
}

// The instructions the #VC handler emulates, behind every kind of prefix it
// may meet.
struct vc_case {
    std::vector<uint8_t> bytes;
    int length;
    uint8_t opcode0;
    int operand_size;
    int address_size;
};

TEST(decode_vc, emulated_instructions) {
    insn_attr_tables_init();
    const vc_case cases[] = {
        {{0x0f, 0xa2}, 2, 0x0f, 4, 8},
        {{0x0f, 0x31}, 2, 0x0f, 4, 8},
        {{0x0f, 0x01, 0xf9}, 3, 0x0f, 4, 8},
        {{0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, 7, 0x0f, 4, 8},
        {{0xe5, 0x60}, 2, 0xe5, 4, 8},
        {{0x66, 0xe7, 0x60}, 3, 0xe7, 2, 8},
        {{0xee}, 1, 0xee, 4, 8},
        {{0x66, 0xef}, 2, 0xef, 2, 8},
        {{0xf3, 0x6c}, 2, 0x6c, 4, 8},
        {{0xf3, 0x66, 0x6d}, 3, 0x6d, 2, 8},
        {{0xf2, 0x67, 0x6f}, 3, 0x6f, 4, 4},
        {{0x3e, 0xf3, 0x48, 0x6e}, 4, 0x6e, 8, 8},
        {{0x0f, 0x0b, 'q', 'd', 'a', 0xf3, 0x67, 0x41, 0x6f}, 9, 0x6f, 4, 4},
    };
    for (const auto &c : cases) {
        decoder_state s;
        ASSERT_EQ(decode_instruction(&s, c.bytes.data(), int(c.bytes.size()), DECODE_MODE_64),
                  DECODE_OK);
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.opcode.bytes[0], c.opcode0);
        EXPECT_EQ(s.operand_size, c.operand_size);
        EXPECT_EQ(s.address_size, c.address_size);
        EXPECT_EQ(s.modrm.count, c.bytes.size() == 3 && c.bytes[1] == 0x01 ? 1 : 0);
    }
}

} // namespace
