// zk-unxz: decodes one .xz stream with the boot image's decoder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "boot_heap.h"
#include "xz.h"

namespace {

const char usage_text[] = "usage: zk-unxz [--mode single|preallocated|dynamic] [--dict-max BYTES] "
                          "[--in-chunk N] [--out-chunk N] [FILE]\n";

// Address space for the single-call output: pages are only backed once written.
constexpr uint64_t SINGLE_OUTPUT_SPACE = uint64_t(64) << 30;
constexpr uint64_t HEAP_RECORDS = 64 * 1024;

[[noreturn]] void fail(const char *message) {
    std::fprintf(stderr, "zk-unxz: %s\n", message);
    std::exit(1);
}

[[noreturn]] void usage(const char *message) {
    std::fprintf(stderr, "zk-unxz: %s\n%s", message, usage_text);
    std::exit(1);
}

uint64_t parse_count(const char *option, const char *text, uint64_t min, uint64_t max) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || end == text || *end != '\0' || text[0] == '-' || v < min || v > max)
        usage((std::string("bad value for ") + option + ": " + text).c_str());
    return v;
}

void *reserve(uint64_t size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail("cannot reserve memory");
    return p;
}

std::vector<uint8_t> read_input(const char *path) {
    FILE *f = path ? std::fopen(path, "rb") : stdin;
    if (!f) fail((std::string("cannot open ") + path + ": " + std::strerror(errno)).c_str());
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    if (std::ferror(f)) fail("read error");
    if (path) std::fclose(f);
    return data;
}

void write_output(const uint8_t *data, uint64_t size) {
    if (size && std::fwrite(data, 1, size, stdout) != size) fail("write error");
}

} // namespace

int main(int argc, char **argv) {
    uint32_t mode = XZ_MODE_SINGLE_CALL;
    uint64_t dict_max = uint64_t(64) << 20;
    uint64_t in_chunk = 0;
    uint64_t out_chunk = 0;
    const char *path = nullptr;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--mode") {
            std::string m = value();
            if (m == "single")
                mode = XZ_MODE_SINGLE_CALL;
            else if (m == "preallocated")
                mode = XZ_MODE_PREALLOCATED;
            else if (m == "dynamic")
                mode = XZ_MODE_DYNAMIC;
            else
                usage(("unknown mode: " + m).c_str());
        } else if (arg == "--dict-max") {
            dict_max = parse_count("--dict-max", value(), 0, 0xFFFFFFFFu);
        } else if (arg == "--in-chunk") {
            in_chunk = parse_count("--in-chunk", value(), 1, ~uint64_t(0));
        } else if (arg == "--out-chunk") {
            out_chunk = parse_count("--out-chunk", value(), 1, ~uint64_t(0));
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage(("unknown option: " + arg).c_str());
        } else if (path) {
            usage("only one FILE may be given");
        } else {
            path = argv[i];
        }
    }

    std::vector<uint8_t> input = read_input(path);

    // The records fit the image's 64 KiB heap; a multi-call mode also needs
    // its dictionary. The bump heap reuses nothing while the records live,
    // so a growing dynamic dictionary leaves every smaller one behind: the
    // sizes (2 or 3 times a power of two, each up to the maximum) add up to
    // less than four times the maximum.
    uint64_t heap_size = HEAP_RECORDS;
    if (mode == XZ_MODE_PREALLOCATED)
        heap_size += dict_max;
    else if (mode == XZ_MODE_DYNAMIC)
        heap_size += 4 * dict_max;
    auto *heap = static_cast<uint8_t *>(reserve(heap_size));
    boot_heap_start = reinterpret_cast<uintptr_t>(heap);
    boot_heap_end = boot_heap_start + heap_size;
    boot_heap_next = 0;
    boot_heap_live = 0;

    crc32_table_init();
    xz_decoder_state *decoder = xz_decoder_create(mode, uint32_t(dict_max));
    if (!decoder) {
        std::fprintf(stderr, "%s\n", xz_result_name(XZ_RESULT_NO_MEMORY));
        return 1;
    }

    xz_result result;
    xz_buffer b = {};
    b.in = input.data();
    if (mode == XZ_MODE_SINGLE_CALL) {
        // One call: the chunk options, when given, bound the input and the
        // output space of that call.
        b.in_size = in_chunk ? std::min<uint64_t>(in_chunk, input.size()) : input.size();
        b.out_size = out_chunk ? out_chunk : SINGLE_OUTPUT_SPACE;
        b.out = static_cast<uint8_t *>(reserve(b.out_size));
        result = xz_decode_buffer(decoder, &b);
        if (result == XZ_RESULT_STREAM_END) write_output(b.out, b.out_pos);
    } else {
        if (!in_chunk) in_chunk = input.size() ? input.size() : 1;
        if (!out_chunk) out_chunk = 1 << 20;
        std::vector<uint8_t> out(out_chunk);
        do {
            b.in_size = std::min<uint64_t>(input.size(), b.in_pos + in_chunk);
            b.out = out.data();
            b.out_pos = 0;
            b.out_size = out_chunk;
            result = xz_decode_buffer(decoder, &b);
            write_output(out.data(), b.out_pos);
        } while (result == XZ_RESULT_OK);
    }
    xz_decoder_destroy(decoder);

    if (std::fflush(stdout) != 0) fail("write error");
    if (result != XZ_RESULT_STREAM_END) {
        std::fprintf(stderr, "%s\n", xz_result_name(result));
        return 1;
    }
    return 0;
}
