// zk-unxz: decodes one .xz stream with the boot image's decoder. See --help.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_heap.h"
#include "xz.h"
#include "tool_option.h"

#ifndef ZK_VERSION
#define ZK_VERSION "unknown"
#endif

namespace {

const char usage_text[] = "usage: zk-unxz [--mode single|preallocated|dynamic] [--dict-max BYTES]\n"
                          "               [--in-chunk N] [--out-chunk N] [FILE|-]\n";

const char help_text[] =
    "\n"
    "Decodes one .xz stream from FILE (standard input when FILE is - or absent)\n"
    "with the boot image's decoder and writes the result to standard output.\n"
    "\n"
    "The decoder takes what the image's payload is made of: one stream, check\n"
    "CRC32 or none, LZMA2 alone or behind the x86 filter (for instance\n"
    "xz --check=crc32 --x86 --lzma2=preset=9). Anything after the end of the\n"
    "first stream is an error: the decoder reads one stream.\n"
    "\n"
    "Modes:\n"
    "  single        one call with the whole input and an output buffer for the\n"
    "                whole output, as the image decodes its payload (default)\n"
    "  preallocated  repeated calls; a dictionary of --dict-max bytes is\n"
    "                allocated at the start\n"
    "  dynamic       repeated calls; the dictionary grows as the stream needs,\n"
    "                up to --dict-max bytes\n"
    "\n"
    "Options (numbers in decimal or 0x hexadecimal; --opt=VALUE works as well):\n"
    "  --mode MODE       the decoder's mode (above)\n"
    "  --dict-max BYTES  largest dictionary of the preallocated and dynamic modes,\n"
    "                    at most 0xffffffff (default 64 MiB); refused in single mode,\n"
    "                    whose dictionary is the output buffer itself\n"
    "  --in-chunk N      input bytes handed to each call; in single mode the input\n"
    "                    the one call gets (default: all of it)\n"
    "  --out-chunk N     output space of each call (default 1 MiB); in single mode\n"
    "                    the output space of the one call (default 64 GiB)\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 when the stream decoded, 1 for anything else: a usage error,\n"
    "an input that cannot be read or is empty, a stream the decoder refuses, data\n"
    "after the stream, or an output that cannot be written. A refusal is reported\n"
    "as \"zk-unxz: FILE: REASON\" followed by a line with the decoder's result\n"
    "name for scripts (XZ_RESULT_...): a truncated stream is XZ_RESULT_CORRUPT in\n"
    "every mode, data after the stream XZ_RESULT_STREAM_END. The multi-call modes\n"
    "write what they decoded before the failure; single mode writes nothing then.\n";

// Address space for the single-call output: pages are only backed once written.
constexpr uint64_t SINGLE_OUTPUT_SPACE = uint64_t(64) << 30;
constexpr uint64_t HEAP_RECORDS = 64 * 1024;
constexpr uint64_t DEFAULT_DICT_MAX = uint64_t(64) << 20;
constexpr uint64_t DEFAULT_OUT_CHUNK = 1 << 20;
// Output is written in blocks of at least this size.
constexpr uint64_t WRITE_BLOCK = 1 << 20;

std::string input_name = "standard input";

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "zk-unxz: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage(const std::string &message) {
    std::fprintf(stderr, "zk-unxz: %s\n%s", message.c_str(), usage_text);
    std::exit(1);
}

// A refusal of the stream: the reason in words, then the result's name.
[[noreturn]] void refuse(const std::string &reason, xz_result result) {
    std::fprintf(stderr, "zk-unxz: %s: %s\n%s\n", input_name.c_str(), reason.c_str(),
                 xz_result_name(result));
    std::exit(1);
}

uint64_t parse_count(const std::string &option, const std::string &text, uint64_t min,
                     uint64_t max) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || end == text.c_str() || *end != '\0' || text[0] == '-' || v < min || v > max)
        usage("bad value for " + option + ": " + text);
    return v;
}

void *reserve(uint64_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail("cannot reserve " + std::to_string(size) + " bytes of memory");
    return p;
}

struct input_bytes {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    std::vector<uint8_t> storage;
};

// A regular file is mapped whole; pipes and terminals are read to their end.
input_bytes read_input(const char *path) {
    int fd = 0;
    if (path) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open " + input_name + ": " + std::strerror(errno));
    }
    input_bytes in;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void *p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            in.data = static_cast<const uint8_t *>(p);
            in.size = uint64_t(st.st_size);
            if (path) close(fd);
            return in;
        }
    }
    size_t used = 0;
    in.storage.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? size_t(st.st_size) : 1 << 20);
    for (;;) {
        if (used == in.storage.size()) in.storage.resize(in.storage.size() * 2);
        ssize_t n = read(fd, in.storage.data() + used, in.storage.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + input_name + ": " + std::strerror(errno));
        if (n == 0) break;
        used += size_t(n);
    }
    if (path) close(fd);
    in.storage.resize(used);
    in.data = in.storage.data();
    in.size = used;
    return in;
}

void write_output(const uint8_t *data, uint64_t size) {
    while (size) {
        ssize_t n = write(1, data, std::min<uint64_t>(size, uint64_t(1) << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::string("cannot write standard output: ") + std::strerror(errno));
        data += n;
        size -= uint64_t(n);
    }
}

// Gives the boot heap a fresh area of size bytes.
void heap_setup(uint64_t size) {
    auto *heap = static_cast<uint8_t *>(reserve(size));
    boot_heap_start = reinterpret_cast<uintptr_t>(heap);
    boot_heap_end = boot_heap_start + size;
    boot_heap_next = 0;
    boot_heap_live = 0;
}

// The records fit the image's 64 KiB heap; a multi-call mode also needs its
// dictionary. The bump heap reuses nothing while the records live, so a
// growing dynamic dictionary leaves every smaller one behind: the sizes (2 or
// 3 times a power of two, each up to the maximum) add up to less than four
// times the maximum.
uint64_t heap_size_for(uint32_t mode, uint64_t dict_max) {
    if (mode == XZ_MODE_PREALLOCATED) return HEAP_RECORDS + dict_max;
    if (mode == XZ_MODE_DYNAMIC) return HEAP_RECORDS + 4 * dict_max;
    return HEAP_RECORDS;
}

struct outcome {
    xz_result result;
    uint64_t in_pos;  // input consumed when the decoder stopped
    bool input_ended; // the decoder wanted input beyond the end
};

// Runs a multi-call decoder over in[0, size); with write, its output goes to
// standard output in blocks of a multiple of out_chunk bytes, else nowhere.
outcome decode_multi(uint32_t mode, uint64_t dict_max, const uint8_t *in, uint64_t size,
                     uint64_t in_chunk, uint64_t out_chunk, bool write) {
    heap_setup(heap_size_for(mode, dict_max));
    xz_decoder_state *decoder = xz_decoder_create(mode, uint32_t(dict_max));
    if (!decoder) return {XZ_RESULT_NO_MEMORY, 0, false};
    if (!in_chunk) in_chunk = size ? size : 1;
    if (!out_chunk) out_chunk = DEFAULT_OUT_CHUNK;
    // Every call gets out_chunk bytes of room; the block is written when the
    // next call would not find that much.
    uint64_t capacity = out_chunk * std::max<uint64_t>(1, WRITE_BLOCK / out_chunk);
    std::vector<uint8_t> out(capacity);
    xz_buffer b = {};
    b.in = in;
    b.out = out.data();
    xz_result result;
    do {
        if (capacity - b.out_pos < out_chunk) {
            if (write) write_output(out.data(), b.out_pos);
            b.out_pos = 0;
        }
        b.in_size = std::min<uint64_t>(size, b.in_pos + in_chunk);
        b.out_size = b.out_pos + out_chunk;
        result = xz_decode_buffer(decoder, &b);
    } while (result == XZ_RESULT_OK);
    if (write) write_output(out.data(), b.out_pos);
    xz_decoder_destroy(decoder);
    // Room for output was always there: a stall with the whole input
    // consumed means the stream needs more of it.
    bool ended = result == XZ_RESULT_NO_PROGRESS && b.in_pos == size;
    return {result, b.in_pos, ended};
}

const uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Input too short for a stream header is still told apart from a stream.
bool starts_like_xz(const uint8_t *in, uint64_t size) {
    return std::memcmp(in, xz_magic, std::min<uint64_t>(size, sizeof(xz_magic))) == 0;
}

// The result scripts see: the decoder's, but a stream header cut short that
// is no stream header is no XZ format, as the decoder says of longer input.
xz_result reported_result(const outcome &o, const uint8_t *in, uint64_t size) {
    if (o.input_ended) return starts_like_xz(in, size) ? XZ_RESULT_CORRUPT : XZ_RESULT_BAD_FORMAT;
    return o.result;
}

std::string check_name(uint8_t id) {
    switch (id) {
    case 0x04: return "CRC64";
    case 0x0a: return "SHA-256";
    }
    return "with ID " + std::to_string(id);
}

// The reason, in words, for a result other than XZ_RESULT_STREAM_END.
std::string reason(const outcome &o, const uint8_t *in, uint64_t size, uint64_t dict_max,
                   uint64_t out_space) {
    const std::string at = " at offset " + std::to_string(o.in_pos);
    const char not_xz[] = "not an XZ stream (no XZ magic bytes at its start)";
    if (o.input_ended)
        return starts_like_xz(in, size) ? "truncated: the input ends" + at + ", inside the stream"
                                        : not_xz;
    switch (o.result) {
    case XZ_RESULT_BAD_FORMAT: return not_xz;
    case XZ_RESULT_BAD_OPTIONS:
        // The stream header passed its CRC32 and names a check the decoder lacks.
        if (size >= 12 && o.in_pos <= 12 && in[6] == 0 && in[7] > 0x01 && in[7] <= 0x0f)
            return "unsupported integrity check " + check_name(in[7]) + ": only CRC32 and none";
        if (o.in_pos <= 12) return "unsupported stream flags";
        return "unsupported filters or options" + at +
               ": only LZMA2, alone or behind the x86 filter";
    case XZ_RESULT_CORRUPT: return "corrupt data" + at;
    case XZ_RESULT_MEMORY_LIMIT:
        return "the stream needs a dictionary larger than --dict-max " + std::to_string(dict_max);
    case XZ_RESULT_NO_MEMORY:
        return "not enough memory for the decoder and a dictionary of up to " +
               std::to_string(dict_max) + " bytes";
    case XZ_RESULT_NO_PROGRESS:
        if (out_space) return "the output does not fit in " + std::to_string(out_space) + " bytes";
        return "the decoder made no progress" + at;
    default: return "refused" + at;
    }
}

[[noreturn]] void refuse_trailing(uint64_t end, uint64_t size) {
    refuse("data after the end of the stream at offset " + std::to_string(end) + " (" +
               std::to_string(size - end) + " bytes): only one stream is decoded",
           XZ_RESULT_STREAM_END);
}

} // namespace

int main(int argc, char **argv) {
    uint32_t mode = XZ_MODE_SINGLE_CALL;
    uint64_t dict_max = DEFAULT_DICT_MAX;
    bool dict_max_given = false;
    uint64_t in_chunk = 0;
    uint64_t out_chunk = 0;
    const char *path = nullptr;
    bool path_given = false;
    bool options_end = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_end || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            if (path_given) usage("only one FILE may be given");
            path_given = true;
            if (arg != "-") path = argv[i];
            continue;
        }
        if (arg == "--") {
            options_end = true;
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
        if (name == "--mode") {
            std::string m = value();
            if (m == "single")
                mode = XZ_MODE_SINGLE_CALL;
            else if (m == "preallocated")
                mode = XZ_MODE_PREALLOCATED;
            else if (m == "dynamic")
                mode = XZ_MODE_DYNAMIC;
            else
                usage("unknown mode: " + m);
        } else if (name == "--dict-max") {
            dict_max = parse_count(name, value(), 0, 0xFFFFFFFFu);
            dict_max_given = true;
        } else if (name == "--in-chunk") {
            in_chunk = parse_count(name, value(), 1, ~uint64_t(0));
        } else if (name == "--out-chunk") {
            out_chunk = parse_count(name, value(), 1, ~uint64_t(0));
        } else if (has_inline && (name == "--help" || name == "--version")) {
            usage(name + " takes no value");
        } else if (name == "-h" || name == "--help") {
            std::printf("%s%s", usage_text, help_text);
            return 0;
        } else if (name == "--version") {
            std::printf("zk-unxz (Zarku boot image) %s\n", ZK_VERSION);
            return 0;
        } else {
            usage("unknown option: " + arg);
        }
    }
    if (dict_max_given && mode == XZ_MODE_SINGLE_CALL)
        usage("--dict-max applies to the preallocated and dynamic modes only");
    if (path) input_name = path;

    input_bytes input = read_input(path);
    if (input.size == 0) fail(input_name + ": empty input, not an XZ stream");
    crc32_table_init();

    if (mode != XZ_MODE_SINGLE_CALL) {
        outcome o = decode_multi(mode, dict_max, input.data, input.size, in_chunk, out_chunk, true);
        if (o.result != XZ_RESULT_STREAM_END)
            refuse(reason(o, input.data, input.size, dict_max, 0),
                   reported_result(o, input.data, input.size));
        if (o.in_pos != input.size) refuse_trailing(o.in_pos, input.size);
        return 0;
    }

    // One call: the chunk options, when given, bound the input and the output
    // space of that call.
    heap_setup(HEAP_RECORDS);
    xz_decoder_state *decoder = xz_decoder_create(mode, 0);
    if (!decoder)
        refuse(reason({XZ_RESULT_NO_MEMORY, 0, false}, nullptr, 0, 0, 0), XZ_RESULT_NO_MEMORY);
    xz_buffer b = {};
    b.in = input.data;
    b.in_size = in_chunk ? std::min<uint64_t>(in_chunk, input.size) : input.size;
    b.out_size = out_chunk ? out_chunk : SINGLE_OUTPUT_SPACE;
    b.out = static_cast<uint8_t *>(reserve(b.out_size));
    // Large pages for the output cut the faults of writing it once.
    madvise(b.out, b.out_size, MADV_HUGEPAGE);
    xz_result result = xz_decode_buffer(decoder, &b);
    xz_decoder_destroy(decoder);
    if (result == XZ_RESULT_STREAM_END) {
        write_output(b.out, b.out_pos);
        if (b.in_pos != input.size) refuse_trailing(b.in_pos, input.size);
        return 0;
    }
    // The single call tells neither where it stopped nor whether the input
    // ran out: a multi-call run over the same input finds out.
    outcome o{result, 0, false};
    if (result == XZ_RESULT_CORRUPT || result == XZ_RESULT_BAD_OPTIONS) {
        outcome again =
            decode_multi(XZ_MODE_DYNAMIC, 0xFFFFFFFFu, input.data, b.in_size, 0, 0, false);
        if (again.result == result || (result == XZ_RESULT_CORRUPT && again.input_ended)) o = again;
    }
    refuse(reason(o, input.data, input.size, 0, b.out_size),
           reported_result(o, input.data, input.size));
}
