// Single-call decoding of a kernel-like x86 stream: this decoder against
// liblzma's single-call buffer decoder, in one process.
#include <benchmark/benchmark.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "boot_heap.h"
#include "xz.h"

namespace {

// The least input make_input() accepts, 32 MiB. It is also where collection stops, after the file
// that crosses it.
constexpr size_t INPUT_MIN = size_t(32) << 20;

// raw is both the data that gets compressed and the expected output; its size also sets the size
// of the output buffers. packed must be the .xz stream of exactly these bytes.
std::vector<uint8_t> raw;
std::vector<uint8_t> packed;

// A file that can't be opened gives an empty vector and no error; main() relies on this to detect
// a missing corpus.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Machine code and data much like a kernel's: the machine's own programs
// and libraries, every regular ELF file under /usr/lib and /usr/bin, in
// path order.
void make_input() {
    std::vector<std::string> files;
    for (const char *dir : {"/usr/lib", "/usr/bin"}) {
        std::error_code ec;
        auto opts = std::filesystem::directory_options::skip_permission_denied;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, opts, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Kept apart from ec, which controls the loop: a file that can't be examined is passed
            // over and the walk goes on.
            std::error_code fec;
            if (it->is_regular_file(fec) && !it->is_symlink(fec) && it->file_size(fec) > 4096)
                files.push_back(it->path());
        }
    }
    // Gives a stable choice of files, since directory iteration order is unspecified.
    std::sort(files.begin(), files.end());
    for (auto &path : files) {
        std::ifstream f(path, std::ios::binary);
        char magic[4] = {};
        // Files shorter than four bytes fail the read and are skipped too. The literal is split
        // because E is a hex digit and would otherwise become part of the \x7f escape.
        if (!f.read(magic, 4) || std::memcmp(magic,
                                             "\x7f"
                                             "ELF",
                                             4) != 0)
            continue;
        std::vector<uint8_t> bytes = read_file(path);
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        if (raw.size() >= INPUT_MIN) break;
    }
    if (raw.size() < INPUT_MIN) {
        std::fprintf(stderr, "bench: found only %zu bytes of binaries\n", raw.size());
        std::exit(1);
    }
    std::string dir = std::filesystem::temp_directory_path() / "zk-bench-xz-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the directory, so dir holds the real
    // name only after this call.
    if (!mkdtemp(dir.data())) std::exit(1);
    std::string in = dir + "/input", out = dir + "/input.xz";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xz reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<char *>(raw.data()), raw.size());
    // The x86 branch filter runs ahead of LZMA2, so both decoders have to undo the filter as well
    // as decompress.
    std::string cmd = "xz --x86 --lzma2 --check=crc32 -T1 -c '" + in + "' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench: xz failed\n");
        std::exit(1);
    }
    packed = read_file(out);
    std::filesystem::remove_all(dir);
    std::printf("input: %zu bytes, stream: %zu bytes\n", raw.size(), packed.size());
}

// Backing store for the boot heap, allocated once and reused by each decode_zk() call.
std::vector<uint8_t> heap(64 * 1024);

bool decode_zk(std::vector<uint8_t> &out) {
    // The heap globals go back to the same starting values on each call, so that an iteration does
    // not depend on the one before. This and the CRC table setup are part of the measured time.
    boot_heap_start = reinterpret_cast<uintptr_t>(heap.data());
    boot_heap_end = boot_heap_start + heap.size();
    boot_heap_next = 0;
    boot_heap_live = 0;
    crc32_table_init();
    xz_decoder_state *s = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
    xz_buffer b = {packed.data(), 0, packed.size(), out.data(), 0, out.size()};
    xz_result r = s ? xz_decode_buffer(s, &b) : XZ_RESULT_NO_MEMORY;
    if (s) xz_decoder_destroy(s);
    // Reaching the end of the stream is not enough: the output must also have exactly the size of
    // raw.
    return r == XZ_RESULT_STREAM_END && b.out_pos == raw.size();
}

bool decode_liblzma(std::vector<uint8_t> &out) {
    // The largest value amounts to no memory limit, so liblzma can't refuse the stream for its
    // dictionary size.
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &in_pos,
                                           packed.size(), out.data(), &out_pos, out.size());
    return r == LZMA_OK && out_pos == raw.size();
}

template <bool (*decode)(std::vector<uint8_t> &)> void bm_decode(benchmark::State &state) {
    // Allocated and zeroed outside the loop, so neither cost is timed.
    std::vector<uint8_t> out(raw.size());
    for (auto _ : state) {
        // A failed decode ends the benchmark with an error instead of reporting a time for partial
        // work.
        if (!decode(out)) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counts decompressed bytes, not the size of the stream.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

BENCHMARK_TEMPLATE(bm_decode, decode_zk)
    ->Name("zk_xz_single_call")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(bm_decode, decode_liblzma)
    ->Name("liblzma_buffer_decode")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median time of each benchmark for the closing ratio.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> median_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.aggregate_name == "median")
                median_ms[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // --corpus=FILE: FILE and FILE.xz (bench/whole_process.py makes them),
    // so that both benchmarks decode the same stream.
    std::string corpus;
    // Runs after benchmark::Initialize, which takes its own flags out of argv. 9 is the length of
    // "--corpus="; if the option is repeated, the last one wins.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--corpus=", 9) == 0) corpus = argv[i] + 9;
    if (corpus.empty()) {
        make_input();
    } else {
        raw = read_file(corpus);
        packed = read_file(corpus + ".xz");
        if (raw.empty() || packed.empty()) {
            std::fprintf(stderr, "bench: cannot read %s or %s.xz\n", corpus.c_str(),
                         corpus.c_str());
            return 1;
        }
        std::printf("input: %zu bytes, stream: %zu bytes (%s.xz)\n", raw.size(), packed.size(),
                    corpus.c_str());
    }
    // Each decoder must reproduce raw byte for byte before anything is timed.
    std::vector<uint8_t> check(raw.size());
    if (!decode_zk(check) || check != raw) {
        std::fprintf(stderr, "bench: this decoder's output differs from the input\n");
        return 1;
    }
    // Clears the first decoder's output; otherwise the comparison below could succeed on bytes
    // that liblzma never wrote.
    std::fill(check.begin(), check.end(), 0);
    if (!decode_liblzma(check) || check != raw) {
        std::fprintf(stderr, "bench: liblzma's output differs from the input\n");
        return 1;
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ours = reporter.median_ms["zk_xz_single_call"];
    double theirs = reporter.median_ms["liblzma_buffer_decode"];
    if (ours > 0 && theirs > 0) {
        // The medians are in milliseconds per full decode: 32 MiB in 400 ms gives 32 / 0.4 = 80
        // MiB/s.
        double mib = double(raw.size()) / (1 << 20);
        std::printf("zk_xz single call:     %8.1f MiB/s\n", mib / (ours / 1000));
        std::printf("liblzma buffer decode: %8.1f MiB/s\n", mib / (theirs / 1000));
        // The ratio of times is inverted to give a ratio of speeds; above 1 means this decoder is
        // faster.
        std::printf("throughput ratio (zk_xz / liblzma): %.3f\n", theirs / ours);
    }
    benchmark::Shutdown();
    return 0;
}
