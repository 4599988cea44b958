// Output area, payload installation and error capture for unpacking tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "boot_env.h"
#include "image_layout.h"
#include "kernel_image.h"
#include "unpack.h"

class unpack_env : public boot_env {
  protected:
    static constexpr uint64_t area_size = 0x400000;
    static constexpr uint8_t fill = 0xcc;
    uint8_t *area = nullptr; // 2 MiB aligned, filled with 0xcc
    static inline std::vector<std::string> errors;

    static void record_error(const char *message) { errors.push_back(message); }

    void SetUp() override {
        boot_env::SetUp();
        errors.clear();
        area = static_cast<uint8_t *>(std::aligned_alloc(0x200000, area_size));
        std::memset(area, fill, area_size);
    }
    void TearDown() override {
        std::free(area);
        boot_env::TearDown();
    }

    uint64_t output() const { return reinterpret_cast<uint64_t>(area); }

    void use_heap() {
        boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap);
        boot_heap_end = boot_heap_start + BOOT_HEAP_SIZE;
    }

    // Puts decompressed data straight into the output area.
    void place(const std::vector<uint8_t> &data) { std::memcpy(area, data.data(), data.size()); }

    // The payload as the image builder lays it out: the stream, then the
    // decompressed length; the layout constants to match.
    void install_payload(const std::vector<uint8_t> &stream, uint32_t decompressed_length) {
        ASSERT_LE(stream.size() + 4, test_image::PAYLOAD_CAPACITY);
        std::memcpy(test_image::payload(), stream.data(), stream.size());
        std::memcpy(test_image::payload() + stream.size(), &decompressed_length, 4);
        auto &c = test_image::constants();
        c.compressed_length = uint32_t(stream.size() + 4);
        c.decompressed_length = decompressed_length;
        c.kernel_memory_size = 0x10000;
        c.kernel_text_size = 0x1000;
    }

    std::vector<uint8_t> install_kernel(const kernel_image &k) {
        std::vector<uint8_t> data = k.decompressed();
        install_payload(xz_compress(data), uint32_t(data.size()));
        return data;
    }

    uint32_t u32_at(uint64_t off) const {
        uint32_t v;
        std::memcpy(&v, area + off, 4);
        return v;
    }
    uint64_t u64_at(uint64_t off) const {
        uint64_t v;
        std::memcpy(&v, area + off, 8);
        return v;
    }
};

// A two-segment kernel whose first segment moves down over the ELF header and
// whose second carries one field of each relocation kind.
inline kernel_image sample_kernel() {
    kernel_image k;
    elf_segment text, data;
    text.offset = 0x1000;
    text.paddr = 0x1000000;
    text.bytes.assign(0x300, 0x90);
    text.bytes[0x40] = 0xf4; // the entry
    data.offset = 0x2000;
    data.paddr = 0x1200000;
    data.bytes.assign(0x100, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(data.bytes.data() + at, &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { std::memcpy(data.bytes.data() + at, &v, 8); };
    put32(0x10, 0x81000040);            // 32-bit absolute
    put32(0x21, 0x11111111);            // inverse, unaligned
    put64(0x30, 0xffffffff81200000ull); // 64-bit absolute
    k.segments = {text, data};
    k.size = 0x2100;
    k.list32 = {item_at(0x200010)};
    k.inverse32 = {item_at(0x200021)};
    k.list64 = {item_at(0x200030)};
    return k;
}
