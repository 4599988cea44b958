/*
 * Runs the same bytes through the boot decoder, Zydis and Capstone and sorts the outcome into
 * failures, forced classes and unjudged cases. The constructor sets up both references for one
 * mode, and compare then handles one instruction per call. It first takes out cases that cannot or
 * should not be judged, and the order of those early returns matters, because later code relies on
 * what they ruled out. What remains is compared field by field, and the differences of one
 * instruction are gathered into one message. Results add up in the object's public members across
 * calls until summary prints them.
 */
#include "insn_peers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "insn.h"

namespace {

// Asks the decoder's own attribute table instead of keeping a byte list here. The range test
// relies on the prefix ids between these two constants being consecutive.
bool legacy_prefix(uint8_t b) {
    uint32_t id = attr_prefix(opcode_attr(b));
    return id >= PREFIX_OPERAND_SIZE && id <= PREFIX_ADDRESS_SIZE;
}

// Covers 0x40 to 0x4f. In 32-bit mode these bytes are INC and DEC opcodes, so callers must check
// for 64-bit mode themselves.
bool is_rex(uint8_t b) {
    return (b & 0xf0) == 0x40;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string byte_key(const char *what, unsigned b) {
    char k[64];
    std::snprintf(k, sizeof(k), "%s %02x", what, b);
    return k;
}

// Cuts sign extension down to the field's width, so -8 in 8 bits becomes 0xf8 on either side.
// Shifting a 64-bit value by 64 is undefined, hence the separate case.
uint64_t masked(uint64_t v, int bits) {
    return bits >= 64 ? v : v & ((uint64_t(1) << bits) - 1);
}

// One reference's view of a field: absent when the reference does not
// expose it.
struct view {
    bool known = false;
    uint64_t value = 0;
};

view of(uint64_t v) {
    return {true, v};
}

// The opcode as map number and last byte, in Zydis' map numbering.
uint64_t our_opcode(const decoder_state &s) {
    unsigned map;
    if (s.vex.value) {
        uint8_t k = s.vex.bytes[0];
        // C5 has no map field and implies map 1. C4 keeps the map in the low five bits of its
        // second byte, EVEX in the low three.
        map = k == 0xc5 ? 1 : k == 0xc4 ? s.vex.bytes[1] & 0x1f : s.vex.bytes[1] & 7;
    } else if (s.opcode.count == 1) {
        map = 0;
    } else if (s.opcode.count == 2) {
        map = 1;
    } else {
        map = s.opcode.bytes[1] == 0x38 ? 2 : 3;
    }
    return map << 8 | s.opcode.bytes[s.opcode.count - 1];
}

uint64_t zydis_map(ZydisOpcodeMap m) {
    switch (m) {
    case ZYDIS_OPCODE_MAP_DEFAULT: return 0;
    case ZYDIS_OPCODE_MAP_0F: return 1;
    case ZYDIS_OPCODE_MAP_0F38: return 2;
    case ZYDIS_OPCODE_MAP_0F3A: return 3;
    case ZYDIS_OPCODE_MAP_MAP5: return 5;
    case ZYDIS_OPCODE_MAP_MAP6: return 6;
    // Stays above 0x1f, the largest map our_opcode can produce, so an opcode from a map not listed
    // here can never match by accident.
    default: return 0x80 + m;
    }
}

// Opcodes whose rows (the one-byte map and the ModRM.reg groups) carry no
// force-64 flag although they run with a 64-bit operand size in 64-bit mode.
bool default64_without_flag(const decoder_state &s) {
    if (s.vex.value) return false;
    // Accepts every one-byte opcode without VEX. The caller narrows this by also requiring that
    // Zydis reports a 64-bit width.
    if (s.opcode.count == 1) return true;
    uint32_t escape_word = s.opcode.count == 2 ? 0x10 : s.opcode.bytes[1] == 0x38 ? 0x20 : 0x30;
    return attr_group(escape_attr(s.opcode.bytes[s.opcode.count - 1], 0, escape_word)) != 0;
}

} // namespace

insn_peers::insn_peers(int bits) : bits_(bits) {
    insn_attr_tables_init();
    if (cs_open(CS_ARCH_X86, bits == 64 ? CS_MODE_64 : CS_MODE_32, &cs_) != CS_ERR_OK)
        throw std::runtime_error("cs_open failed");
    // compare reads ci->detail, which Capstone leaves null unless this option is on.
    cs_option(cs_, CS_OPT_DETAIL, CS_OPT_ON);
    ZyanStatus st =
        bits == 64
            ? ZydisDecoderInit(&zydis_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64)
            : ZydisDecoderInit(&zydis_, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
    if (!ZYAN_SUCCESS(st)) throw std::runtime_error("ZydisDecoderInit failed");
}

insn_peers::~insn_peers() {
    cs_close(&cs_);
}

int insn_peers::compare(const uint8_t *p, size_t n) {
    // Callers may pass all the code that is left, so this also keeps the byte dump in failure
    // messages to one instruction's length.
    if (n > INSN_MAX_LENGTH) n = INSN_MAX_LENGTH;
    ZydisDecodedInstruction zi;
    ZydisDecoderContext ctx;
    bool z_ok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis_, &ctx, p, n, &zi));
    cs_insn *ci = nullptr;
    bool c_ok = cs_disasm(cs_, p, n, 0x100000, 1, &ci) == 1;
    // Frees Capstone's instruction on each of the many returns below. The pointer stays null when
    // nothing was decoded.
    struct cs_guard {
        cs_insn *i;
        ~cs_guard() {
            if (i) cs_free(i, 1);
        }
    } guard{ci};
    int step = z_ok ? zi.length : c_ok ? ci->size : 1;

    decoder_state s;
    int r = decode_instruction(&s, p, int(n), bits_ == 64 ? DECODE_MODE_64 : DECODE_MODE_32);
    // A result code outside these three is a failure whatever the references say. NO_DATA and
    // INVALID go on, since the references may refuse the bytes too or a forced class may explain
    // the refusal.
    if (r != DECODE_OK && r != DECODE_NO_DATA && r != DECODE_INVALID) {
        failures.push_back(hex(p, n) + ": result " + std::to_string(r));
        return step;
    }

    auto tally = [this](const std::string &key) {
        classes[key]++;
        return true;
    };

    // Classes where the decoder's rules part from the references on purpose.
    if (s.emulate_prefix_length) {
        tally(byte_key("emulate-prefix", p[2]));
        return step;
    }
    {
        size_t i = 0;
        std::set<uint8_t> distinct;
        // Repeats do not count: 66 66 f2 has two distinct prefixes. 66 67 f2 f0 2e reaches five
        // and is tallied as "fifth-prefix 2e". The decoder state has only four prefix slots.
        while (i < n && legacy_prefix(p[i])) {
            distinct.insert(p[i]);
            if (distinct.size() == 5) {
                tally(byte_key("fifth-prefix", p[i]));
                return step;
            }
            i++;
        }
        // The processor honours REX only directly before the opcode. 48 66 90 is tallied as
        // "rex-then-prefix 66".
        if (bits_ == 64 && i + 1 < n && is_rex(p[i]) &&
            (legacy_prefix(p[i + 1]) || is_rex(p[i + 1]))) {
            tally(byte_key("rex-then-prefix", p[i + 1]));
            return step;
        }
    }
    if (!z_ok && !c_ok) {
        unjudged["both references refuse"]++;
        return step;
    }
    if (z_ok != c_ok) {
        unjudged[z_ok ? "only Zydis decodes" : "only Capstone decodes"]++;
        return step;
    }
    // Both references have decoded the bytes from here on, so zi and ci can be read without
    // further checks.
    if (zi.length != ci->size) {
        unjudged["references differ in length"]++;
        return step;
    }
    if (z_ok && zi.encoding == ZYDIS_INSTRUCTION_ENCODING_XOP) {
        // The byte after the XOP escape holds the map in its low five bits, so the tally is by
        // map, not by opcode.
        tally(byte_key("xop", p[zi.raw.xop.offset + 1] & 0x1f));
        return step;
    }
    // Moves to and from control and debug registers are register forms whatever the mod bits say.
    // 0f 20 00 has mod 0 and is tallied as "crdr-memory-form 0f 20".
    if (s.modrm.count && !s.vex.value && s.opcode.count == 2 && s.opcode.bytes[0] == 0x0f &&
        s.opcode.bytes[1] >= 0x20 && s.opcode.bytes[1] <= 0x23 && (s.modrm.bytes[0] >> 6) != 3) {
        tally(byte_key("crdr-memory-form 0f", s.opcode.bytes[1]));
        return step;
    }

    // The last legacy prefix read selects a mandatory-prefix variant; the
    // processor takes 0xF2/0xF3 before 0x66 wherever they stand. Differences
    // where the two choices part are put down to that rule.
    std::string last_prefix_class;
    if (!s.vex.value && s.opcode.count >= 2) {
        int processor = 0;
        // F2 or F3 overwrites any earlier choice, while 66 counts only if nothing was chosen
        // before. For f3 66 0f 10 this yields PREFIX_REP, whereas the decoder goes by the 66 it
        // read last, so the class becomes "last-prefix-variant 0f10".
        for (size_t i = 0; i < size_t(s.prefixes.count) && i < n; i++) {
            uint8_t b = p[s.emulate_prefix_length + i];
            if (b == 0xf2 || b == 0xf3)
                processor = b == 0xf3 ? PREFIX_REP : PREFIX_REPNE;
            else if (b == 0x66 && !processor)
                processor = PREFIX_OPERAND_SIZE;
        }
        int ours = s.prefixes.bytes[3] ? last_prefix_id(s.prefixes.bytes[3]) : 0;
        if (ours != processor)
            last_prefix_class = "last-prefix-variant " + hex(s.opcode.bytes, s.opcode.count);
    }
    // Differences found, and what they are put down to.
    auto judge = [&](const std::string &what) {
        if (!last_prefix_class.empty())
            tally(last_prefix_class);
        else
            failures.push_back(what);
    };

    // 66/F2 0F 78 are EVEX conversions in the tables; the SSE4a forms with
    // two immediates in the same slots do not fit one attribute word.
    if (!s.vex.value && s.opcode.count == 2 && s.opcode.bytes[0] == 0x0f &&
        s.opcode.bytes[1] == 0x78 && (s.prefixes.bytes[3] == 0x66 || s.prefixes.bytes[3] == 0xf2)) {
        tally("sse4a-immediates 0f78");
        return step;
    }

    // Counts only instructions that get as far as judging, including those the decoder refuses
    // although both references accept them.
    compared++;
    std::string why;
    // A disagreement between the references ends the check even if our value matches one of them.
    // Otherwise Zydis is preferred and Capstone fills in where Zydis has no view. kinds grows once
    // per differing field but failures once per instruction, so the kinds can add up to more than
    // the failures.
    auto field = [&](const char *name, view ours, view z, view c) {
        if (z.known && c.known && z.value != c.value) {
            unjudged[std::string("references differ on ") + name]++;
            return;
        }
        view want = z.known ? z : c;
        if (!want.known || ours.value == want.value) return;
        if (last_prefix_class.empty())
            kinds[std::string(name) + " " + hex(s.opcode.bytes, s.opcode.count)]++;
        char b[160];
        std::snprintf(b, sizeof(b), " %s: ours %llx, %s %llx;", name,
                      (unsigned long long)ours.value, z.known ? "Zydis" : "Capstone",
                      (unsigned long long)want.value);
        why += b;
    };

    // Both references decoded the bytes, so a refusal is itself the difference. The decoder's
    // opcode may be incomplete here, so the key uses up to four raw bytes instead.
    if (r != DECODE_OK) {
        if (last_prefix_class.empty())
            kinds["result " + std::to_string(r) + " " + hex(p, std::min<size_t>(n, 4))]++;
        judge(hex(p, n) + ": result " + std::to_string(r) + ", references length " +
              std::to_string(zi.length) + " (" + ci->mnemonic + " " + ci->op_str + ")");
        return step;
    }

    const cs_x86 &cx = ci->detail->x86;
    field("length", of(s.length), of(zi.length), of(ci->size));

    // Legacy prefixes: Zydis lists every byte, REX included.
    std::set<uint8_t> z_prefixes;
    uint64_t z_prefix_count = 0;
    for (int i = 0; i < zi.raw.prefix_count; i++) {
        uint8_t v = zi.raw.prefixes[i].value;
        if (bits_ == 64 && is_rex(v)) continue;
        // The set drops repeats and the counter keeps them: 66 66 90 gives one byte in the set and
        // a count of 2. That is why both are compared.
        z_prefixes.insert(v);
        z_prefix_count++;
    }
    std::set<uint8_t> our_prefixes;
    for (int i = 0; i < 4; i++)
        if (s.prefixes.bytes[i]) our_prefixes.insert(s.prefixes.bytes[i]);
    field("prefix count", of(s.prefixes.count), of(z_prefix_count), {});
    // Equality is passed as a number, so a mismatch reads "ours 0, Zydis 1".
    field("prefix bytes", of(our_prefixes == z_prefixes), of(1), {});
    // Checked in one direction only: what Capstone lists must be among our prefixes, but it need
    // not list all of them.
    for (uint8_t cp : cx.prefix)
        if (cp) field("Capstone prefix byte", of(our_prefixes.count(cp)), {}, of(1));

    // Zero stands for no REX, which is unambiguous because a REX byte is at least 0x40.
    uint64_t z_rex = (zi.attributes & ZYDIS_ATTRIB_HAS_REX) ? p[zi.raw.rex.offset] : 0;
    field("REX", of(s.rex.count ? s.rex.bytes[0] : 0), of(z_rex), of(cx.rex));

    std::string z_vex;
    if (zi.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX)
        z_vex = hex(p + zi.raw.vex.offset, zi.raw.vex.size);
    else if (zi.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX)
        z_vex = hex(p + zi.raw.evex.offset, 4);
    std::string o_vex = s.vex.count ? hex(s.vex.bytes, s.vex.count) : "";
    field("VEX/EVEX bytes", of(o_vex == z_vex), of(1), {});

    // 3DNow! instructions carry their real opcode as a trailing byte where an immediate would
    // stand, so neither opcode nor immediates can be compared directly.
    bool three_dnow = zi.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW;
    if (!three_dnow)
        field("opcode", of(our_opcode(s)), of(zydis_map(zi.opcode_map) << 8 | zi.opcode), {});

    // The 0x100 bit tells a ModRM byte of 00 (0x100) from no ModRM at all (0). A zero offset from
    // Capstone is taken as not exposed.
    field("ModRM", of(s.modrm.count ? 0x100 | s.modrm.bytes[0] : 0),
          of((zi.attributes & ZYDIS_ATTRIB_HAS_MODRM) ? 0x100 | p[zi.raw.modrm.offset] : 0),
          cx.encoding.modrm_offset ? of(0x100 | p[cx.encoding.modrm_offset]) : view{});
    field("SIB", of(s.sib.count ? 0x100 | s.sib.bytes[0] : 0),
          of((zi.attributes & ZYDIS_ATTRIB_HAS_SIB) ? 0x100 | p[zi.raw.sib.offset] : 0), {});

    // A memory offset is an immediate here, a displacement to the references.
    bool moffset = s.attributes & ATTR_MOFFSET;
    uint64_t o_disp_bits, o_disp;
    if (moffset) {
        o_disp_bits = 8 * (s.immediate1.count + s.immediate2.count);
        o_disp = uint32_t(s.immediate1.value);
        // The halves go through uint32_t so that a set top bit in the low half does not spread
        // ones over the high half.
        if (s.immediate2.count) o_disp |= uint64_t(uint32_t(s.immediate2.value)) << 32;
    } else {
        o_disp_bits = 8 * s.displacement.count;
        o_disp = uint64_t(int64_t(s.displacement.value));
    }
    field("displacement size", of(o_disp_bits), of(zi.raw.disp.size),
          cx.encoding.disp_offset ? of(8 * cx.encoding.disp_size) : view{});
    if (o_disp_bits)
        field("displacement", of(masked(o_disp, int(o_disp_bits))),
              of(masked(uint64_t(zi.raw.disp.value), int(o_disp_bits))), {});

    if (!three_dnow) {
        // Our immediates as the references count them: an 8-byte immediate is
        // one value.
        uint64_t o_imm[2] = {0, 0}, o_imm_bits[2] = {0, 0};
        // A memory offset was already compared as a displacement, so both immediate sizes stay
        // zero for it.
        if (!moffset) {
            if (s.immediate1.count == 4 && s.immediate2.count == 4) {
                o_imm_bits[0] = 64;
                o_imm[0] = uint32_t(s.immediate1.value) | uint64_t(uint32_t(s.immediate2.value))
                                                              << 32;
            } else {
                // Counts of 2 and 1, as in ENTER, give sizes of 16 and 8 bits. A missing immediate
                // has size 0, and only its size is compared.
                o_imm_bits[0] = 8 * s.immediate1.count;
                o_imm[0] = masked(uint64_t(int64_t(s.immediate1.value)), int(o_imm_bits[0]));
                o_imm_bits[1] = 8 * s.immediate2.count;
                o_imm[1] = masked(uint64_t(int64_t(s.immediate2.value)), int(o_imm_bits[1]));
            }
        }
        for (int i = 0; i < 2; i++) {
            std::string name = "immediate " + std::to_string(i + 1);
            // Capstone's encoding describes a single immediate, so it is consulted for the first
            // one only.
            view c_size = i == 0 && cx.encoding.imm_offset ? of(8 * cx.encoding.imm_size) : view{};
            field((name + " size").c_str(), of(o_imm_bits[i]), of(zi.raw.imm[i].size), c_size);
            if (o_imm_bits[i])
                field(name.c_str(), of(o_imm[i]),
                      of(masked(zi.raw.imm[i].value.u, int(o_imm_bits[i]))), {});
        }
    }

    field("address size", of(8 * s.address_size), of(zi.address_width), of(8 * cx.addr_size));

    // The operand size is the one the prefixes give. Where 0x66 selects the
    // instruction, or VEX/EVEX carry it, the references' operand width says
    // nothing about that size.
    bool mandatory = false;
    for (int i = 0; i < zi.raw.prefix_count; i++)
        mandatory |= zi.raw.prefixes[i].type == ZYDIS_PREFIX_TYPE_MANDATORY;
    uint8_t zw = zi.operand_width;
    // Width 8 is left out because byte instructions have it whatever the operand size is. The
    // decoder's size is in bytes, the reference's in bits.
    if ((zw == 16 || zw == 32 || zw == 64) && !mandatory &&
        zi.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY && zw != 8 * s.operand_size) {
        bool opsize = our_prefixes.count(0x66);
        bool rex_w = s.rex.bytes[0] & 8;
        uint8_t last = s.opcode.bytes[s.opcode.count - 1];
        // The first matching class wins. With one-byte opcode 50 in 64-bit mode, a decoder size of
        // 4 against a width of 64 falls into the second. None of these branches returns, so
        // differences in other fields of the same instruction are still judged.
        if (bits_ == 64 && (s.attributes & ATTR_FORCE64) && opsize && s.operand_size == 8)
            tally(byte_key("force64-with-66", last));
        else if (bits_ == 64 && default64_without_flag(s) && zw == 64)
            tally(byte_key("default64-row-without-flag", last));
        else if (bits_ == 64 && rex_w && zw != 64)
            tally(byte_key("rex-w-ignored", last));
        else if (opsize && s.operand_size == 2 && zw != 16)
            tally(byte_key("66-without-effect", last));
        else
            field("operand size", of(8 * s.operand_size), of(zw), {});
    }

    if (!why.empty()) judge(hex(p, n) + " (" + ci->mnemonic + " " + ci->op_str + "):" + why);
    return step;
}

// Lists at most per_kind lines under each title and then states how many were left out.
std::string insn_peers::summary(size_t per_kind) const {
    std::string out;
    char line[200];
    std::snprintf(line, sizeof(line), "%d-bit: %llu compared, %zu failures\n", bits_,
                  (unsigned long long)compared, failures.size());
    out += line;
    auto list = [&](const char *title, const std::map<std::string, uint64_t> &m) {
        std::vector<std::pair<uint64_t, std::string>> v;
        // The count comes first in the pair so that the reverse sort puts the largest counts on
        // top, with ties in descending key order.
        for (const auto &[k, c] : m)
            v.push_back({c, k});
        std::sort(v.rbegin(), v.rend());
        out += std::string("  ") + title + ":\n";
        for (size_t i = 0; i < v.size() && i < per_kind; i++) {
            std::snprintf(line, sizeof(line), "    %-44s %llu\n", v[i].second.c_str(),
                          (unsigned long long)v[i].first);
            out += line;
        }
        if (v.size() > per_kind)
            out += "    ... " + std::to_string(v.size() - per_kind) + " more\n";
    };
    list("forced classes (class opcode)", classes);
    list("not judged", unjudged);
    if (!kinds.empty()) list("failures (field opcode)", kinds);
    return out;
}
