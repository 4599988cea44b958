// zk-insn: decodes a file's bytes one instruction after another with the
// boot image's instruction decoder, to show how the #VC handler reads them.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "insn.h"
#include "tool_option.h"

namespace {

const char usage_text[] = "usage: zk-insn [--bits 64|32] [--offset N] [--length N] FILE\n";
const char help_text[] =
    "Decodes FILE with the boot image's instruction decoder, one instruction after\n"
    "another, and prints one line per instruction: its offset in the file (hex),\n"
    "its length, then its fields in hex: emulate prefix, legacy prefixes, REX,\n"
    "VEX or EVEX bytes, opcode bytes, ModRM, SIB, then displacement and immediates\n"
    "as VALUE/SIZE-IN-BYTES, and the operand and address size. A position that\n"
    "does not decode prints \"OFFSET error CODE\" (-61: the bytes end inside the\n"
    "instruction, -22: invalid) and decoding goes on at the next byte.\n"
    "\n"
    "Options (numbers in decimal or 0x hexadecimal; --opt=VALUE works as well):\n"
    "  --bits 64|32   decode 64-bit (default) or 32-bit code\n"
    "  --offset N     start at byte N of FILE (default 0)\n"
    "  --length N     decode at most N bytes (default: to the end of FILE)\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 when the file was read and decoded, 1 for a usage error or a\n"
    "file that cannot be read.\n";

[[noreturn]] void usage(const std::string &message) {
    std::fprintf(stderr, "zk-insn: %s\n%s", message.c_str(), usage_text);
    std::exit(1);
}

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "zk-insn: %s\n", message.c_str());
    std::exit(1);
}

uint64_t parse_count(const std::string &option, const std::string &value) {
    const char *text = value.c_str();
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || end == text || *end != '\0' || text[0] == '-')
        usage("bad value for " + option + ": " + text);
    return v;
}

std::vector<uint8_t> read_file(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f) fail(std::string(path) + ": " + std::strerror(errno));
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    if (std::ferror(f)) fail(std::string(path) + ": " + std::strerror(errno ? errno : EIO));
    std::fclose(f);
    return data;
}

void hex_bytes(std::string &out, const char *name, const uint8_t *p, int n) {
    if (n <= 0) return;
    out += ' ';
    out += name;
    out += '=';
    char b[4];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
}

void sized_value(std::string &out, const char *name, const decoder_field &f) {
    if (!f.count) return;
    uint32_t v = uint32_t(f.value);
    if (f.count < 4) v &= (1u << (8 * f.count)) - 1;
    char b[48];
    std::snprintf(b, sizeof(b), " %s=%0*" PRIx32 "/%d", name, 2 * f.count, v, f.count);
    out += b;
}

std::string describe(const decoder_state &s) {
    std::string out;
    const uint8_t *p = s.start;
    if (s.emulate_prefix_length) {
        hex_bytes(out, "emulate", p, s.emulate_prefix_length);
        p += s.emulate_prefix_length;
    }
    hex_bytes(out, "prefixes", p, s.prefixes.count);
    p += s.prefixes.count;
    hex_bytes(out, "rex", s.rex.bytes, s.rex.count);
    p += s.rex.count;
    if (s.vex.count) hex_bytes(out, s.vex.count == 4 ? "evex" : "vex", p, s.vex.count);
    p += s.vex.count;
    hex_bytes(out, "opcode", s.opcode.bytes, s.opcode.count);
    hex_bytes(out, "modrm", s.modrm.bytes, s.modrm.count);
    hex_bytes(out, "sib", s.sib.bytes, s.sib.count);
    sized_value(out, "disp", s.displacement);
    sized_value(out, "imm1", s.immediate1);
    sized_value(out, "imm2", s.immediate2);
    char b[32];
    std::snprintf(b, sizeof(b), " osize=%d asize=%d", s.operand_size, s.address_size);
    out += b;
    return out;
}

} // namespace

int main(int argc, char **argv) {
    int mode = DECODE_MODE_64;
    uint64_t offset = 0, length = UINT64_MAX;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            if (path) usage("only one FILE may be given");
            path = argv[i];
            continue;
        }
        const tool_option opt(arg);
        const std::string &name = opt.name, &inline_value = opt.inline_value;
        const bool has_inline = opt.has_inline;
        auto value = [&]() -> std::string {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) usage(name + " needs a value");
            return argv[++i];
        };
        if (name == "--bits") {
            std::string b = value();
            if (b == "64")
                mode = DECODE_MODE_64;
            else if (b == "32")
                mode = DECODE_MODE_32;
            else
                usage("--bits takes 64 or 32, not " + b);
        } else if (name == "--offset") {
            offset = parse_count(name, value());
        } else if (name == "--length") {
            length = parse_count(name, value());
        } else if (has_inline && (name == "--help" || name == "--version")) {
            usage(name + " takes no value");
        } else if (name == "-h" || name == "--help") {
            std::printf("%s%s", usage_text, help_text);
            return 0;
        } else if (name == "--version") {
            std::printf("zk-insn (Zarku boot image) %s\n", ZK_VERSION);
            return 0;
        } else {
            usage("unknown option: " + arg);
        }
    }
    if (!path) usage("no FILE given");

    std::vector<uint8_t> data = read_file(path);
    if (offset > data.size())
        fail(std::string(path) + ": offset " + std::to_string(offset) + " is beyond the end (" +
             std::to_string(data.size()) + " bytes)");
    uint64_t end = data.size() - offset < length ? data.size() : offset + length;

    insn_attr_tables_init();
    for (uint64_t pos = offset; pos < end;) {
        uint64_t left = end - pos;
        int n = left < uint64_t(INSN_MAX_LENGTH) ? int(left) : INSN_MAX_LENGTH;
        decoder_state s;
        int r = decode_instruction(&s, data.data() + pos, n, mode);
        if (r) {
            std::printf("%08" PRIx64 " error %d\n", pos, r);
            pos++;
            continue;
        }
        std::printf("%08" PRIx64 " %d%s\n", pos, s.length, describe(s).c_str());
        pos += s.length;
    }
    if (std::fflush(stdout) || std::ferror(stdout)) fail("write error on standard output");
    return 0;
}
