// The boot decoder against Capstone and Zydis on structured random bytes or
// on the code of ELF files.
//
//   zk_insn_peers --bits 64|32 --random COUNT [--seed N]
//   zk_insn_peers --bits 64|32 --elf [--per-file BYTES] [--total BYTES] DIR...
// --list N shows N lines of each tally (12).
//
// Exits 1 when a difference falls outside the forced classes, 77 when no ELF
// file of the mode was found.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "elf_text.h"
#include "insn_peers.h"

namespace fs = std::filesystem;

namespace {

const uint8_t legacy_prefixes[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e,
                                   0x3e, 0x26, 0x64, 0x65, 0x36};

// One instruction-shaped sequence: a prefix run, maybe REX, then an opcode of
// one of the maps (legacy escapes, VEX2, VEX3, EVEX), then random bytes.
size_t structured(std::mt19937_64 &rng, int bits, uint8_t *out) {
    auto u = [&](unsigned n) { return unsigned(rng() % n); };
    size_t k = 0;
    unsigned prefixes = u(10) < 5 ? 0 : u(7);
    for (unsigned i = 0; i < prefixes; i++)
        out[k++] = legacy_prefixes[u(sizeof(legacy_prefixes))];
    if (bits == 64 && u(10) < 4) out[k++] = uint8_t(0x40 | u(16));
    static const uint8_t vex_maps[] = {1, 2, 3, 1, 2, 3, 5, 6, 0, 4, 7, 8};
    switch (u(10)) {
    case 0:
    case 1:
    case 2: out[k++] = uint8_t(rng()); break;
    case 3:
    case 4:
        out[k++] = 0x0f;
        out[k++] = uint8_t(rng());
        break;
    case 5:
        out[k++] = 0x0f;
        out[k++] = u(2) ? 0x38 : 0x3a;
        out[k++] = uint8_t(rng());
        break;
    case 6:
        out[k++] = 0xc5;
        out[k++] = uint8_t(u(8) ? 0xc0 | rng() : rng());
        out[k++] = uint8_t(rng());
        break;
    case 7:
        out[k++] = 0xc4;
        out[k++] = uint8_t((u(8) ? 0xe0 : rng() & 0xe0) | (u(8) ? vex_maps[u(4)] : u(32)));
        out[k++] = uint8_t(rng());
        out[k++] = uint8_t(rng());
        break;
    default:
        out[k++] = 0x62;
        out[k++] = uint8_t((u(8) ? 0xf0 : rng() & 0xf0) | vex_maps[u(sizeof(vex_maps))]);
        out[k++] = uint8_t(rng() | (u(8) ? 0x04 : 0));
        out[k++] = uint8_t(rng());
        out[k++] = uint8_t(rng());
        break;
    }
    while (k < 15)
        out[k++] = uint8_t(rng());
    // Now and then the buffer ends inside the instruction.
    return u(16) ? 15 : 1 + u(15);
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: zk_insn_peers --bits 64|32 (--random COUNT [--seed N] | --elf [--per-file BYTES] "
        "[--total BYTES] DIR...)\n",
        stderr);
    std::exit(2);
}

size_t list_lines = 12;

int report(const insn_peers &peers, const char *what) {
    std::printf("%s\n%s", what, peers.summary(list_lines).c_str());
    for (size_t i = 0; i < peers.failures.size() && i < 40; i++)
        std::printf("FAIL %s\n", peers.failures[i].c_str());
    return peers.failures.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    int bits = 0;
    uint64_t random_count = 0, seed = 2026, per_file = 16 << 10, total = 8 << 20;
    bool elf = false;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto num = [&]() {
            if (i + 1 >= argc) usage();
            return std::strtoull(argv[++i], nullptr, 0);
        };
        if (a == "--bits")
            bits = int(num());
        else if (a == "--random")
            random_count = num();
        else if (a == "--seed")
            seed = num();
        else if (a == "--per-file")
            per_file = num();
        else if (a == "--total")
            total = num();
        else if (a == "--list")
            list_lines = num();
        else if (a == "--elf")
            elf = true;
        else if (a[0] == '-')
            usage();
        else
            dirs.push_back(a);
    }
    if ((bits != 64 && bits != 32) || (elf == (random_count != 0))) usage();

    insn_peers peers(bits);
    if (!elf) {
        std::mt19937_64 rng(seed);
        uint8_t buf[16];
        for (uint64_t i = 0; i < random_count; i++) {
            size_t n = structured(rng, bits, buf);
            peers.compare(buf, n);
        }
        return report(peers, ("structured random bytes, seed " + std::to_string(seed)).c_str());
    }

    // Every regular file, in a fixed order; a window from the middle of each
    // .text, so that many programs and libraries contribute.
    std::vector<fs::path> files;
    for (const auto &d : dirs) {
        std::error_code ec;
        if (!fs::is_directory(d, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(
                 d, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    uint64_t used = 0, nfiles = 0;
    std::vector<uint8_t> text;
    for (const auto &path : files) {
        if (used >= total) break;
        text.clear();
        if (!elf_text::read(path, bits, text) || text.empty()) continue;
        nfiles++;
        size_t from = text.size() > per_file ? (text.size() - per_file) / 2 : 0;
        size_t to = std::min(text.size(), size_t(from + per_file));
        size_t before = peers.failures.size();
        for (size_t pos = from; pos < to;)
            pos += size_t(peers.compare(text.data() + pos, text.size() - pos));
        if (peers.failures.size() != before)
            std::printf("%zu failures in %s\n", peers.failures.size() - before, path.c_str());
        used += to - from;
    }
    if (!nfiles) {
        std::printf("no %d-bit x86 ELF file under the given directories\n", bits);
        return 77;
    }
    std::string what =
        ".text of " + std::to_string(nfiles) + " ELF files, " + std::to_string(used) + " bytes";
    return report(peers, what.c_str());
}
