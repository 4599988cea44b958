/*
 * Checks how a compressed kernel payload becomes a runnable image: result texts, ELF segment
 * loading, relocation, the whole unpacking path and the output size. The fixtures build on
 * unpack_env, whose area stands for the output memory, and test images come from kernel_image.
 * Loading and relocation tests write straight into that area and call one stage. Payload tests
 * install a compressed stream first, and unpack_kernel_payload then decodes, loads and relocates
 * in that order. Decoder errors reach the reporter and return UNPACK_FAILED, while bad ELF images
 * and bad relocations halt, which shows up here as a boot_halted exception.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_dir.h"
#include "unpack_env.h"

namespace {

// Result 1 is the one code without a text, so it yields nullptr. Codes 0, 2 and 4 share the bug
// text with values past 8, such as 9 and 0xffffffff, so an unknown code still gets a message.
TEST(xz_messages, every_result_maps_to_its_text) {
    const struct {
        uint32_t result;
        const char *message;
    } cases[] = {
        {1, nullptr},
        {0, "Bug in the XZ decompressor"},
        {2, "Bug in the XZ decompressor"},
        {3, "XZ decompressor ran out of memory"},
        {4, "Bug in the XZ decompressor"},
        {5, "Input is not in the XZ format (wrong magic bytes)"},
        {6, "Input was encoded with settings that are not supported by this XZ decoder"},
        {7, "XZ-compressed data is corrupt"},
        {8, "XZ-compressed data is corrupt"},
        {9, "Bug in the XZ decompressor"},
        {0xffffffff, "Bug in the XZ decompressor"},
    };
    for (const auto &c : cases) {
        const char *m = xz_result_message(c.result);
        if (c.message)
            EXPECT_STREQ(m, c.message) << c.result;
        else
            EXPECT_EQ(m, nullptr);
    }
}

class elf_loading : public unpack_env {
  protected:
    // These tests call load_kernel_segments directly. unpack_kernel_payload sets up the heap on
    // its way, so here the fixture has to do it before the loader allocates its copy of the
    // program headers.
    void SetUp() override {
        unpack_env::SetUp();
        use_heap();
    }
    // Returns the halt message, or an empty string when loading finishes. The image is placed
    // again on each call because a load moves the first segment over the ELF header and so
    // destroys the previous image.
    std::string fatal_of(const kernel_image &k) {
        place(k.decompressed());
        try {
            load_kernel_segments(output());
        } catch (const boot_halted &h) {
            return h.message;
        }
        return "";
    }
};

// Places are physical addresses relative to 0x1000000: text at 0x1000000 lands at offset 0 and
// data at 0x1200000 lands at 0x200000. The data segment holds 0x100 bytes, so 0x200100 is the
// first byte that must keep its fill.
TEST_F(elf_loading, segments_land_at_their_places) {
    kernel_image k = sample_kernel();
    place(k.decompressed());
    EXPECT_EQ(load_kernel_segments(output()), 0x40u);
    EXPECT_EQ(area[0], 0x90) << "first segment moved over the header";
    EXPECT_EQ(area[0x40], 0xf4);
    EXPECT_EQ(area[0x2ff], 0x90);
    EXPECT_EQ(u32_at(0x200010), 0x81000040u);
    EXPECT_EQ(u64_at(0x200030), 0xffffffff81200000ull);
    EXPECT_EQ(area[0x200100], fill) << "bytes past p_filesz untouched";
    EXPECT_EQ(boot_heap_live, 0) << "the header copy is released";
    // Besides the live count, the next free position must be back at the start, so the
    // decompressor's work leaves no gap in the heap.
    EXPECT_EQ(boot_heap_next, boot_heap_start);
}

TEST_F(elf_loading, other_segment_types_are_skipped) {
    kernel_image k = sample_kernel();
    elf_segment note;
    note.type = 4;
    note.align = 4; // would be refused if it were loadable
    note.offset = 0x1000;
    note.paddr = 0x1100000;
    note.bytes.assign(0x10, 0x55);
    k.segments.push_back(note);
    place(k.decompressed());
    EXPECT_EQ(load_kernel_segments(output()), 0x40u);
    // 0x1100000 - 0x1000000 = 0x100000 is where the note would have landed had it been loaded.
    EXPECT_EQ(area[0x100000], fill);
}

// The result is the entry point relative to 0x1000000, whether or not a segment was copied:
// 0x1234567 - 0x1000000 = 0x234567.
TEST_F(elf_loading, no_program_headers_loads_nothing) {
    kernel_image k;
    k.entry = 0x1234567;
    k.size = 0x100;
    place(k.decompressed());
    EXPECT_EQ(load_kernel_segments(output()), 0x234567u);
    EXPECT_EQ(boot_heap_live, 0);
    EXPECT_EQ(boot_heap_next, boot_heap_start);
}

// Zero counts as a multiple of 2 MiB, so a segment that states no alignment is accepted.
TEST_F(elf_loading, alignment_multiples_of_2mb_pass) {
    for (uint64_t align : {uint64_t(0), uint64_t(0x200000), uint64_t(0x400000)}) {
        kernel_image k = sample_kernel();
        k.segments[1].align = align;
        EXPECT_EQ(fatal_of(k), "") << align;
    }
}

TEST_F(elf_loading, bad_images_stop_with_their_message) {
    kernel_image bad_magic = sample_kernel();
    bad_magic.bad_magic = true;
    kernel_image small_align = sample_kernel();
    small_align.segments[1].align = 0x1000;
    kernel_image mib_align = sample_kernel();
    // 0x100000 is 1 MiB, a power of two but only half the required step, so it must be refused
    // just like 0x1000.
    mib_align.segments[0].align = 0x100000;
    kernel_image many = sample_kernel();
    many.segments.resize(1200); // 1200 headers do not fit the 64 KiB heap
    for (size_t i = 2; i < many.segments.size(); i++)
        many.segments[i].type = 0;
    many.size = 0x12000;
    // 1200 ELF64 program headers of 56 bytes take 67200 (0x10680) bytes, which would run over the
    // segments at their usual offsets 0x1000 and 0x2000. Moving both to 0x11000 keeps the table
    // intact.
    many.segments[0].offset = many.segments[1].offset = 0x11000;

    // The cases hold references, so the four images above have to outlive the loop.
    const struct {
        const kernel_image &k;
        const char *message;
    } cases[] = {
        {bad_magic, "Kernel is not a valid ELF file"},
        {small_align, "Alignment of LOAD segment isn't multiple of 2MB"},
        {mib_align, "Alignment of LOAD segment isn't multiple of 2MB"},
        {many, "Failed to allocate space for phdrs"},
    };
    for (const auto &c : cases) {
        // The previous case left the loader by an exception, possibly with its allocation still
        // counted, so both values go back to zero before the next one.
        boot_heap_next = 0;
        boot_heap_live = 0;
        EXPECT_EQ(fatal_of(c.k), c.message);
    }
}

class relocations : public unpack_env {
  protected:
    // Output 64 KiB into the area so that places below it exist.
    static constexpr uint64_t base = 0x10000;
    // The relocation target is this address, not the start of the area; the offsets given to the
    // set and get helpers below count from it as well.
    uint64_t out() const { return output() + base; }

    void SetUp() override {
        unpack_env::SetUp();
        // Offsets up to 0x1000 count as inside the kernel. The lists sit at 0x100000, far beyond
        // that, so patching a field cannot alter the items still to be read.
        test_image::window() = 0x1000;
    }

    // Writes the lists of k to the area's end region and applies them.
    void apply(const kernel_image &lists, uint64_t delta) {
        kernel_image k = lists;
        std::vector<uint8_t> v = k.decompressed();
        // Only the lists matter here: put them at 0x100000 past output.
        uint64_t elf_size = k.elf().size();
        // decompressed() gives the ELF image followed by the lists, so skipping elf_size bytes
        // leaves just the lists.
        std::memcpy(area + base + 0x100000, v.data() + elf_size, v.size() - elf_size);
        // The second argument is the address just past the lists, because they are read backwards
        // from their end.
        apply_relocation_lists(out(), out() + 0x100000 + (v.size() - elf_size), delta);
    }
    std::string fatal_of(const kernel_image &k, uint64_t delta) {
        try {
            apply(k, delta);
        } catch (const boot_halted &h) {
            return h.message;
        }
        return "";
    }
    // Copies with memcpy because tests use odd offsets such as 0x21 and 0x33, where a direct
    // integer store would be misaligned.
    void set32(uint64_t off, uint32_t v) { std::memcpy(area + base + off, &v, 4); }
    void set64(uint64_t off, uint64_t v) { std::memcpy(area + base + off, &v, 8); }
    uint32_t get32(uint64_t off) { return u32_at(base + off); }
    uint64_t get64(uint64_t off) { return u64_at(base + off); }
    // An image without segments, just large enough for the 64-byte ELF64 header. Tests fill in the
    // lists they need, and the others stay empty.
    kernel_image lists_only() {
        kernel_image k;
        k.size = 0x40;
        return k;
    }
};

TEST_F(relocations, each_list_patches_its_width) {
    kernel_image k = lists_only();
    set32(0x10, 0x81000100);
    set32(0x14, 0x81000200);
    set32(0x21, 0x40000000); // unaligned
    set64(0x33, 0xffffffff81000300ull);
    k.list32 = {item_at(0x10), item_at(0x14)};
    k.inverse32 = {item_at(0x21)};
    k.list64 = {item_at(0x33)};
    // Ordinary fields gain the delta and inverse ones lose it: 0x81000100 + 0x3e000000 =
    // 0xbf000100, while 0x40000000 - 0x3e000000 = 0x02000000.
    uint64_t delta = 0x3e000000;
    EXPECT_EQ(fatal_of(k, delta), "");
    EXPECT_EQ(get32(0x10), 0xbf000100u);
    EXPECT_EQ(get32(0x14), 0xbf000200u);
    EXPECT_EQ(get32(0x21), 0x02000000u);
    EXPECT_EQ(get64(0x33), 0xffffffffbf000300ull);
}

TEST_F(relocations, low_half_of_delta_for_32_bit_fields) {
    kernel_image k = lists_only();
    set32(0x10, 0xffffff00);
    set32(0x20, 0x00000010);
    set64(0x30, 0);
    k.list32 = {item_at(0x10)};
    k.inverse32 = {item_at(0x20)};
    k.list64 = {item_at(0x30)};
    // The delta needs 33 bits, so 32-bit fields see only 0x200. 0xffffff00 + 0x200 wraps to 0x100,
    // and 0x10 - 0x200 wraps to 0xfffffe10, while the 64-bit field takes the full value.
    uint64_t delta = 0x100000200ull;
    EXPECT_EQ(fatal_of(k, delta), "");
    EXPECT_EQ(get32(0x10), 0x00000100u) << "wraps in 32 bits";
    EXPECT_EQ(get32(0x20), 0xfffffe10u);
    EXPECT_EQ(get64(0x30), 0x100000200ull);
}

// An empty list must not make the reader lose its place: the inverse item is still found and 100 -
// 10 gives 90. With three empty lists nothing changes.
TEST_F(relocations, empty_lists_are_skipped) {
    kernel_image k = lists_only();
    set32(0x20, 100);
    k.inverse32 = {item_at(0x20)}; // behind an empty 32-bit list
    EXPECT_EQ(fatal_of(k, 10), "");
    EXPECT_EQ(get32(0x20), 90u);

    kernel_image none = lists_only();
    set64(0x40, 7);
    EXPECT_EQ(fatal_of(none, 10), "");
    EXPECT_EQ(get64(0x40), 7u);
}

TEST_F(relocations, window_is_inclusive_at_both_ends) {
    const uint64_t window = test_image::window();
    const struct {
        int64_t offset;
        // With a window of 0x1000 the accepted offsets run from 0 to 0x1000, and -1 and 0x1001 are
        // the nearest refused ones. The check concerns where a field starts, so a field at 0x1000
        // is accepted although its bytes extend past the window.
        bool inside;
    } places[] = {{-1, false}, {0, true}, {int64_t(window), true}, {int64_t(window) + 1, false}};
    const char *messages[3] = {"32-bit relocation outside of kernel!\n",
                               "inverse 32-bit relocation outside of kernel!\n",
                               "64-bit relocation outside of kernel!\n"};
    for (int list = 0; list < 3; list++) {
        for (const auto &p : places) {
            kernel_image k = lists_only();
            uint32_t item = item_at(uint64_t(p.offset));
            (list == 0 ? k.list32 : list == 1 ? k.inverse32 : k.list64) = {item};
            std::memset(area, fill, base + window + 16);
            EXPECT_EQ(fatal_of(k, 0x200000), p.inside ? "" : messages[list])
                << "list " << list << " offset " << p.offset;
            if (!p.inside) {
                EXPECT_EQ(area[base + p.offset], fill) << "nothing patched outside";
            }
        }
    }
}

TEST_F(relocations, items_far_outside_wrap_and_are_refused) {
    // Raw items are used instead of item_at, with the top bit both clear and set, so that neither
    // half of the 32-bit range can wrap back into the window.
    for (uint32_t item : {0x00000001u, 0x7fffffffu, 0x80000000u, 0xc0000000u}) {
        kernel_image k = lists_only();
        k.list64 = {item};
        EXPECT_EQ(fatal_of(k, 0x200000), "64-bit relocation outside of kernel!\n") << item;
    }
}

TEST_F(relocations, lists_run_in_order_from_their_last_item) {
    kernel_image k = lists_only();
    set32(0x10, 1);
    set32(0x20, 1);
    // Offset 0x5000 lies past the 0x1000 window. As the last item it halts the run before 0x10 is
    // reached, so that field keeps its 1.
    k.list32 = {item_at(0x10), item_at(0x5000)}; // the bad one is read first
    k.inverse32 = {item_at(0x20)};
    EXPECT_EQ(fatal_of(k, 4), "32-bit relocation outside of kernel!\n");
    EXPECT_EQ(get32(0x10), 1u);
    EXPECT_EQ(get32(0x20), 1u) << "the inverse list comes after the 32-bit list";

    // A halt does not undo earlier work: the 32-bit list has already turned 1 into 1 + 4 = 5 when
    // the 64-bit list fails.
    kernel_image late = lists_only();
    set32(0x10, 1);
    late.list32 = {item_at(0x10)};
    late.list64 = {item_at(0x9000)};
    EXPECT_EQ(fatal_of(late, 4), "64-bit relocation outside of kernel!\n");
    EXPECT_EQ(get32(0x10), 5u) << "the 32-bit list was applied before";
}

// Leaves the heap unset on purpose, since unpack_kernel_payload is expected to set it up. A test
// that wants a special heap sets the bounds itself before the call.
class payload_unpacking : public unpack_env {};

TEST_F(payload_unpacking, decodes_loads_and_stays_at_link_address) {
    kernel_image k = sample_kernel();
    // This item would halt if it were read, as the relocation tests show, so returning normally
    // proves that the lists are ignored when the virtual address equals the link address
    // 0x1000000.
    k.list64.push_back(0x7fffffff); // never read without a move
    install_kernel(k);
    EXPECT_EQ(unpack_kernel_payload(output(), 0x1000000, record_error), 0x40u);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(area[0x40], 0xf4);
    EXPECT_EQ(u32_at(0x200010), 0x81000040u);
    EXPECT_EQ(u64_at(0x200030), 0xffffffff81200000ull);
    // The heap was set up on the way (as under UEFI) and is empty again.
    EXPECT_EQ(boot_heap_start, reinterpret_cast<uintptr_t>(boot_heap));
    EXPECT_EQ(boot_heap_end, boot_heap_start + BOOT_HEAP_SIZE);
    EXPECT_EQ(boot_heap_live, 0);
}

TEST_F(payload_unpacking, moved_kernel_gets_its_relocations) {
    install_kernel(sample_kernel());
    // The delta is 0x3000000 - 0x1000000 = 0x2000000, taken from the virtual address and not from
    // where the output lies. So 0x81000040 becomes 0x83000040 and the inverse field 0x11111111
    // becomes 0x0f111111.
    uint64_t virt = 0x3000000;
    EXPECT_EQ(unpack_kernel_payload(output(), virt, record_error), 0x40u);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(u32_at(0x200010), 0x83000040u);
    EXPECT_EQ(u32_at(0x200021), 0x0f111111u);
    EXPECT_EQ(u64_at(0x200030), 0xffffffff83200000ull);
}

TEST_F(payload_unpacking, decoder_failures_are_reported_once) {
    kernel_image k = sample_kernel();
    std::vector<uint8_t> data = k.decompressed();
    std::vector<uint8_t> good = xz_compress(data);

    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] ^= 0xff;
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0x40;
    std::vector<uint8_t> sha256 = xz_compress(data, LZMA_CHECK_SHA256);

    const struct {
        const std::vector<uint8_t> &stream;
        // The compressed length also counts the 4 length bytes after the stream. The truncated
        // case takes off those 4 and half the stream, so the decoder meets the end of its input
        // too early.
        int64_t length_change; // of the compressed length
        const char *message;
    } cases[] = {
        {bad_magic, 0, "Input is not in the XZ format (wrong magic bytes)"},
        {flipped, 0, "XZ-compressed data is corrupt"},
        {good, -int64_t(good.size() / 2) - 4, "XZ-compressed data is corrupt"}, // truncated
        {sha256, 0, "Input was encoded with settings that are not supported by this XZ decoder"},
    };
    for (const auto &c : cases) {
        // record_error appends to a shared vector, so it is emptied per case to make the count of
        // exactly one message meaningful.
        errors.clear();
        install_payload(c.stream, uint32_t(data.size()));
        // Has to follow install_payload, which sets the compressed length afresh for each stream.
        test_image::constants().compressed_length += int32_t(c.length_change);
        EXPECT_EQ(unpack_kernel_payload(output(), 0x3000000, record_error), UNPACK_FAILED);
        ASSERT_EQ(errors.size(), 1u) << c.message;
        EXPECT_EQ(errors[0], c.message);
    }
}

TEST_F(payload_unpacking, small_heap_runs_out_of_memory) {
    install_kernel(sample_kernel());
    // Bounds set beforehand are kept by the unpacking code, so these 4096 bytes are all the
    // decoder gets.
    boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap);
    boot_heap_end = boot_heap_start + 4096;
    EXPECT_EQ(unpack_kernel_payload(output(), 0x1000000, record_error), UNPACK_FAILED);
    EXPECT_EQ(errors, std::vector<std::string>{"XZ decompressor ran out of memory"});
    EXPECT_EQ(boot_heap_live, 0) << "a failed creation keeps nothing";
}

// A stream that decodes longer than the payload may produce stops at that
// length, even though a larger area is reserved.
TEST_F(payload_unpacking, overlong_stream_is_corrupt_and_bounded) {
    kernel_image k = sample_kernel();
    std::vector<uint8_t> data = k.decompressed();
    // Declares 16 bytes fewer than the stream really produces.
    uint32_t declared = uint32_t(data.size() - 16);
    install_payload(xz_compress(data), declared);
    test_image::constants().kernel_memory_size = 0x200000; // rounded area: 2 MiB
    // Makes sure there was room for the excess, so the failure comes from the declared length and
    // not from a full output area.
    ASSERT_GT(kernel_output_size(), data.size());
    EXPECT_EQ(unpack_kernel_payload(output(), 0x1000000, record_error), UNPACK_FAILED);
    EXPECT_EQ(errors, std::vector<std::string>{"XZ-compressed data is corrupt"});
    // The 64 bytes checked cover the 16 surplus bytes and 48 more behind them.
    for (uint64_t i = declared; i < declared + 64; i++)
        ASSERT_EQ(area[i], fill) << "wrote past the decompressed length at " << i;
}

// Decoding succeeds here, so the reporter stays unused; the loader then halts instead of returning
// UNPACK_FAILED.
TEST_F(payload_unpacking, bad_elf_after_decoding_is_fatal_whatever_the_reporter) {
    kernel_image k = sample_kernel();
    k.segments[1].align = 0x1000;
    install_kernel(k);
    try {
        unpack_kernel_payload(output(), 0x1000000, record_error);
        FAIL() << "returned";
    } catch (const boot_halted &h) {
        EXPECT_EQ(h.message, "Alignment of LOAD segment isn't multiple of 2MB");
    }
    EXPECT_TRUE(errors.empty());
}

// The xz program with the image builder's settings (CRC32, x86 filter,
// LZMA2 preset 9) makes the stream.
std::vector<uint8_t> xz_program_compress(const std::vector<uint8_t> &data) {
    std::string name = zk_test::tmp_path("payload.XXXXXX");
    // mkstemp replaces the X characters in place, so path points into name, which must stay alive
    // and unresized until the unlink.
    char *path = name.data();
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE *raw = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), raw);
    // Flushes the buffered data and closes fd along with the stream; xz must not start before
    // this, or it could read a partial file.
    fclose(raw);
    std::string command = std::string(ZK_TEST_XZ) +
                          " --format=xz --check=crc32 --x86 --lzma2=preset=9 --threads=1"
                          " --stdout -- " +
                          path;
    std::vector<uint8_t> out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        uint8_t chunk[65536];
        size_t n;
        // Reads to the end of the output before pclose, so xz can finish writing and its exit
        // status is meaningful.
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.insert(out.end(), chunk, chunk + n);
        // A failed run may have produced part of a stream. Clearing it makes an empty vector the
        // one sign of failure the caller has to test.
        if (pclose(pipe) != 0) out.clear();
    }
    unlink(path);
    return out;
}

// A kernel laid out like a linked one: segments far into the file that move
// down to their places, text full of near calls and jumps (what the x86
// filter rewrites), and relocated fields of all three kinds.
kernel_image linked_style_kernel() {
    kernel_image k;
    elf_segment text, data;
    // Data goes to offset 0x200000, exactly where the text bytes start in the file. Text must
    // therefore be moved first, or its source would be overwritten.
    text.offset = 0x200000;
    text.paddr = 0x1000000;
    text.bytes.resize(0x40000);
    // A fixed seed gives the same bytes on every run, and the unsigned arithmetic wraps by
    // definition.
    uint32_t seed = 12345;
    for (size_t i = 0; i < text.bytes.size(); i++) {
        seed = seed * 1103515245 + 12345;
        // Every seventh byte is 0xe8 or 0xe9, the x86 opcodes for a near call and a near jump; the
        // rest come from the top bits of the seed.
        text.bytes[i] = (i % 7 == 0) ? uint8_t(0xe8 | ((seed >> 20) & 1)) : uint8_t(seed >> 24);
    }
    data.offset = 0x240000;
    data.paddr = 0x1200000;
    data.bytes.assign(0x1000, 0);
    k.entry = 0x1000000;
    k.segments = {text, data};
    k.size = 0x241000;
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t v32 = 0x81000000u + i * 0x100;
        uint64_t v64 = 0xffffffff81000000ull + i * 0x1000;
        std::memcpy(data.bytes.data() + i * 4, &v32, 4);
        std::memcpy(data.bytes.data() + 0x100 + i * 8, &v64, 8);
        k.list32.push_back(item_at(0x200000 + i * 4));
        k.list64.push_back(item_at(0x200100 + i * 8));
    }
    uint32_t inverse = 0x40000000;
    std::memcpy(data.bytes.data() + 0x200, &inverse, 4);
    k.inverse32 = {item_at(0x200200)};
    // The segment list above took a copy of data while it was still all zeros, so the filled
    // version has to be stored again.
    k.segments[1] = data;
    return k;
}

TEST_F(payload_unpacking, xz_program_payload_unpacks_and_relocates) {
    kernel_image k = linked_style_kernel();
    std::vector<uint8_t> data = k.decompressed();
    std::vector<uint8_t> stream = xz_program_compress(data);
    ASSERT_FALSE(stream.empty()) << "xz failed";
    install_payload(stream, uint32_t(data.size()));

    const uint64_t delta = 0x2e00000;
    // The entry equals the link address, so the offset returned is 0.
    EXPECT_EQ(unpack_kernel_payload(output(), 0x1000000 + delta, record_error), 0u);
    EXPECT_TRUE(errors.empty());
    // The relocated fields all lie at 0x200000 and above, so the text must match its source
    // exactly even after the move.
    EXPECT_EQ(std::memcmp(area, k.segments[0].bytes.data(), k.segments[0].bytes.size()), 0)
        << "text decoded byte for byte and moved to its place";
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(u32_at(0x200000 + i * 4), 0x81000000u + i * 0x100 + uint32_t(delta));
        EXPECT_EQ(u64_at(0x200100 + i * 8), 0xffffffff81000000ull + i * 0x1000 + delta);
    }
    // 0x40000000 - 0x2e00000 = 0x3d200000, the opposite direction from the fields checked in the
    // loop.
    EXPECT_EQ(u32_at(0x200200), 0x40000000u - uint32_t(delta));
    EXPECT_EQ(area[data.size()], fill) << "nothing written past the decompressed length";
    EXPECT_EQ(boot_heap_live, 0);
}

// The larger of the two lengths decides: 0x3ad8608 rounds up to 0x3c00000, and 0x3030000 to
// 0x3200000. An exact multiple stays as it is, while one byte more, 0x200001, costs another 2 MiB.
TEST(output_size, larger_of_lengths_rounded_to_2mb) {
    const struct {
        uint32_t decompressed;
        uint64_t memory;
        uint64_t size;
    } cases[] = {
        {0x3ad8608, 0x3030000, 0x3c00000},
        {0x100, 0x3030000, 0x3200000},
        {0x200000, 0x200000, 0x200000},
        {0x200001, 0, 0x400000},
    };
    for (const auto &c : cases) {
        test_image::constants().decompressed_length = c.decompressed;
        test_image::constants().kernel_memory_size = c.memory;
        EXPECT_EQ(kernel_output_size(), c.size);
    }
}

} // namespace
