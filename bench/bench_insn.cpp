// The boot image's instruction decoder against Zydis in minimal mode (no
// operands): both decode the same offsets of the same real code, the
// instruction starts of the .text of the machine's programs and libraries.
#include <benchmark/benchmark.h>
#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "elf_text.h"
#include "insn.h"

namespace {

// Collection stops at the first file that brings the total to 4 MiB. Whole .text sections are
// appended, so the total can run past this; a machine with less code is measured on what it has.
constexpr size_t CODE_MIN = size_t(4) << 20;

// Filled once by make_input() and only read afterwards. Each offset indexes code, so the two
// vectors belong together.
std::vector<uint8_t> code;
std::vector<uint32_t> offsets;
ZydisDecoder zydis_minimal;

void make_input() {
    std::vector<std::string> files;
    for (const char *dir : {"/usr/bin", "/usr/lib"}) {
        std::error_code ec;
        auto opts = std::filesystem::directory_options::skip_permission_denied;
        for (auto it = std::filesystem::recursive_directory_iterator(dir, opts, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // A separate error code for the per-file queries: sharing ec would let one file that
            // can't be examined end the walk of the whole directory.
            std::error_code fec;
            if (it->is_regular_file(fec) && !it->is_symlink(fec) && it->file_size(fec) > 4096)
                files.push_back(it->path());
        }
    }
    // Directory iteration has no defined order; sorting makes repeated runs on an unchanged
    // machine pick the same files.
    std::sort(files.begin(), files.end());
    std::vector<uint8_t> text;
    for (auto &path : files) {
        if (elf_text::read(path, 64, text)) code.insert(code.end(), text.begin(), text.end());
        if (code.size() >= CODE_MIN) break;
    }
    // Instruction starts as a full decoder finds them.
    ZydisDecoder full;
    ZydisDecoderInit(&full, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction in;
    ZydisDecoderContext ctx;
    // Linear sweep: a decoded instruction is recorded and skipped by its length, while a failure
    // moves on one byte without recording anything. A 3-byte instruction at 100 gives offset 100
    // and the next attempt at 103; a failure at 103 leads to 104.
    for (size_t pos = 0; pos < code.size();) {
        size_t n = std::min<size_t>(15, code.size() - pos);
        if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&full, &ctx, code.data() + pos, n, &in))) {
            offsets.push_back(uint32_t(pos));
            pos += in.length;
        } else {
            pos++;
        }
    }
    std::printf("input: %zu bytes of code, %zu instructions\n", code.size(), offsets.size());
}

// An x86 instruction is at most 15 bytes long. Near the end of code the limit shrinks, so that
// neither decoder is told it may read past the buffer: with 4 bytes left it returns 4.
size_t available(uint32_t at) {
    return std::min<size_t>(15, code.size() - at);
}

// Summing the lengths gives the timing loop a result that depends on each decode, and gives main()
// a figure to compare with Zydis. Offsets that fail to decode add nothing.
uint64_t decode_all_zk() {
    uint64_t total = 0;
    decoder_state s;
    for (uint32_t at : offsets)
        if (decode_instruction(&s, code.data() + at, int(available(at)), DECODE_MODE_64) == 0)
            total += s.length;
    return total;
}

uint64_t decode_all_zydis() {
    uint64_t total = 0;
    ZydisDecodedInstruction in;
    ZydisDecoderContext ctx;
    for (uint32_t at : offsets)
        if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&zydis_minimal, &ctx, code.data() + at,
                                                       available(at), &in)))
            total += in.length;
    return total;
}

// One iteration is a full pass over offsets, hence items = iterations times offsets. The pass is a
// template argument, so both benchmarks share the same loop.
template <uint64_t (*decode)()> void bm_decode(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(decode());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(offsets.size()));
}

BENCHMARK_TEMPLATE(bm_decode, decode_all_zk)
    ->Name("zk_insn_decode")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(bm_decode, decode_all_zydis)
    ->Name("zydis_minimal_decode")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps the median time of each benchmark while still printing the usual table. The key is the
// string given to Name(), which main() must repeat exactly.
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
    insn_attr_tables_init();
    ZydisDecoderInit(&zydis_minimal, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    // Must follow ZydisDecoderInit, which sets the decoder modes to their defaults.
    ZydisDecoderEnableMode(&zydis_minimal, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE);
    make_input();
    if (offsets.empty()) {
        std::fprintf(stderr, "bench: no 64-bit x86 code found under /usr/bin and /usr/lib\n");
        return 1;
    }
    // Both decoders must see the same instructions: their lengths agree
    // except where the boot decoder's rules part from the processor's.
    uint64_t ours = decode_all_zk(), theirs = decode_all_zydis();
    std::printf("bytes decoded: boot decoder %llu, Zydis %llu\n", (unsigned long long)ours,
                (unsigned long long)theirs);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that did not run, for instance because a filter excluded it, reads as 0 here,
    // and the closing figures are then left out.
    double zk = reporter.median_ms["zk_insn_decode"],
           zy = reporter.median_ms["zydis_minimal_decode"];
    if (zk > 0 && zy > 0) {
        // Millions of instructions per pass; the medians are milliseconds per pass. 1.2 million in
        // 10 ms gives 1.2 / 0.01 = 120 M/s.
        double m = double(offsets.size()) / 1e6;
        std::printf("boot decoder:  %8.1f M instructions/s\n", m / (zk / 1000));
        std::printf("Zydis minimal: %8.1f M instructions/s\n", m / (zy / 1000));
        // Throughput is the inverse of time, so the times are divided the other way round: 10 ms
        // here against 8 ms for Zydis gives 0.8.
        std::printf("throughput ratio (boot decoder / Zydis minimal): %.3f\n", zy / zk);
    }
    benchmark::Shutdown();
    return 0;
}
