// Arbitrary bytes into the instruction decoder: it reads nothing outside the
// buffer it is given (the bytes sit at the end of an allocation of their own
// size), returns 0, -61 or -22, and a decoded instruction is exactly the sum
// of its fields. Asking for the stages in another order gives the same
// record.
//
// Input: a control byte (mode, buffer length), then the instruction bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "insn.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (insn_attr_tables_init(), true);
    (void)ready;
    if (size < 1) return 0;
    uint8_t control = data[0];
    int mode = control & 3; // 3 decodes 32-bit code, as any other value does
    size_t n = size - 1;
    // Usually the whole input; sometimes a length that overstates it is
    // clipped to the bytes there are, as callers must.
    int length = (control & 0x80) ? int(n < 15 ? n : 15) : int(n < 40 ? n : 40);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + 1, n);

    decoder_state s;
    int r = decode_instruction(&s, bytes.get(), length, mode);
    check(r == DECODE_OK || r == DECODE_NO_DATA || r == DECODE_INVALID);
    check(s.cursor >= s.start && s.cursor <= s.end && s.end - s.start <= INSN_MAX_LENGTH);
    if (r == DECODE_INVALID) check(s.attributes == 0);
    if (r != DECODE_OK) {
        check(s.length == 0);
        return 0;
    }
    int fields = s.emulate_prefix_length + s.prefixes.count + s.rex.count + s.vex.count +
                 s.opcode.count + s.modrm.count + s.sib.count + s.displacement.count +
                 s.immediate1.count + s.immediate2.count;
    check(s.length == fields && s.length == s.cursor - s.start && s.length >= 1);
    check(s.opcode.count >= 1 && s.opcode.count <= 3);
    check(s.operand_size == 2 || s.operand_size == 4 || s.operand_size == 8);
    check(s.address_size == 2 || s.address_size == 4 || s.address_size == 8);

    // The same bytes, stages asked for from the middle first.
    decoder_state t;
    decoder_init(&t, bytes.get(), length, mode == DECODE_MODE_64 || mode == DECODE_MODE_NATIVE);
    static int (*const stages[])(decoder_state *) = {decode_prefixes,     decode_opcode,
                                                     decode_modrm,        decode_sib,
                                                     decode_displacement, decode_immediate};
    check(stages[control % 6](&t) == DECODE_OK);
    check(decode_length(&t) == DECODE_OK);
    check(std::memcmp(&s, &t, sizeof(s)) == 0);
    return 0;
}
