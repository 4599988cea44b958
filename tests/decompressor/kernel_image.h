// Synthetic kernel payloads: an ELF64 image with program headers and
// segment bytes, followed by the three relocation lists, and its XZ
// compression made by liblzma with the build's settings.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <lzma.h>

struct elf_segment {
    uint32_t type = 1;
    uint64_t offset = 0; // in the file image
    uint64_t paddr = 0x1000000;
    uint64_t align = 0x200000;
    std::vector<uint8_t> bytes;
};

struct kernel_image {
    uint64_t entry = 0x1000040;
    uint64_t phoff = 0x40;
    std::vector<elf_segment> segments;
    uint64_t size = 0; // file image size before the lists (at least the segments' end)
    std::vector<uint32_t> list64, inverse32, list32; // items in ascending memory order
    bool bad_magic = false;

    template <typename T> static void put(std::vector<uint8_t> &v, uint64_t at, T value) {
        if (v.size() < at + sizeof(T)) v.resize(at + sizeof(T));
        std::memcpy(v.data() + at, &value, sizeof(T));
    }

    std::vector<uint8_t> elf() const {
        std::vector<uint8_t> v(size);
        const uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
        std::memcpy(v.data(), magic, 4);
        if (bad_magic) v[1] = 'X';
        v[4] = 2; // 64-bit
        v[5] = 1; // little-endian
        put<uint64_t>(v, 0x18, entry);
        put<uint64_t>(v, 0x20, phoff);
        put<uint16_t>(v, 0x38, uint16_t(segments.size()));
        for (size_t i = 0; i < segments.size(); i++) {
            const elf_segment &s = segments[i];
            uint64_t ph = phoff + i * 56;
            put<uint32_t>(v, ph, s.type);
            put<uint64_t>(v, ph + 0x08, s.offset);
            put<uint64_t>(v, ph + 0x10, 0xffffffff80000000ull + s.paddr);
            put<uint64_t>(v, ph + 0x18, s.paddr);
            put<uint64_t>(v, ph + 0x20, s.bytes.size());
            put<uint64_t>(v, ph + 0x28, s.bytes.size());
            put<uint64_t>(v, ph + 0x30, s.align);
            if (v.size() < s.offset + s.bytes.size()) v.resize(s.offset + s.bytes.size());
            if (!s.bytes.empty()) std::memcpy(v.data() + s.offset, s.bytes.data(), s.bytes.size());
        }
        return v;
    }

    // ELF image, then a zero, the 64-bit items, a zero, the inverse items,
    // a zero and the 32-bit items up to the end.
    std::vector<uint8_t> decompressed() const {
        std::vector<uint8_t> v = elf();
        auto append = [&](uint32_t item) { put<uint32_t>(v, v.size(), item); };
        append(0);
        for (uint32_t i : list64)
            append(i);
        append(0);
        for (uint32_t i : inverse32)
            append(i);
        append(0);
        for (uint32_t i : list32)
            append(i);
        return v;
    }
};

// The relocation item naming byte offset off of the output area.
inline uint32_t item_at(uint64_t off) {
    return uint32_t(0x81000000u + off);
}

inline std::vector<uint8_t> xz_compress(const std::vector<uint8_t> &data,
                                        lzma_check check = LZMA_CHECK_CRC32) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
    lzma_filter filters[] = {
        {LZMA_FILTER_X86, nullptr},
        {LZMA_FILTER_LZMA2, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    if (lzma_stream_buffer_encode(filters, check, nullptr, data.data(), data.size(), out.data(),
                                  &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma encode");
    out.resize(pos);
    return out;
}
