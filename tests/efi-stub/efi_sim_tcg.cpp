// The simulated firmware's TCG2 protocol: HashLogExtendEvent recorded,
// GetEventLog per format over logs the test builds.
#include <algorithm>
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

using tcg2_entry = std::pair<efi_tcg2_layout<uint64_t>, tcg2_script>;

// Valid only for the address registered by install_tcg2, with the protocol as the first half of
// the pair.
tcg2_script &script(uint64_t self) {
    return reinterpret_cast<tcg2_entry *>(uintptr_t(self))->second;
}

EFIAPI efi_status hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data,
                                        uint64_t length, const uint8_t *event) {
    efi_status forced;
    uint32_t size;
    // The event starts with its own total size, which includes these four bytes. memcpy reads it
    // without asking for alignment.
    std::memcpy(&size, event, 4);
    // The event is copied, so a test can inspect it after the caller has freed its buffer. This
    // happens before enter, so failed calls are recorded too.
    script(self).hash_calls.push_back({flags, data, length, std::vector<uint8_t>(event, event + size)});
    if (fw().enter("HashLogExtendEvent", &forced)) return forced;
    return script(self).hash_status;
}

// Each format has its own log, status and last entry. The format asked for is recorded first, so
// even unsupported ones are seen.
EFIAPI efi_status get_event_log(uint64_t self, uint32_t format, uint64_t *location,
                                uint64_t *last_entry, uint8_t *truncated) {
    efi_status forced;
    tcg2_script &s = script(self);
    s.formats_asked.push_back(format);
    if (fw().enter("GetEventLog", &forced)) return forced;
    if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
    if (s.log_status[format] != EFI_SUCCESS) return s.log_status[format];
    if (s.log[format].empty()) return EFI_INVALID_PARAMETER;
    // The caller receives pointers straight into the test's vector, which must not grow or be
    // destroyed while they are in use.
    uint64_t base = uint64_t(uintptr_t(s.log[format].data()));
    *location = base;
    *last_entry = s.last_entry[format] == ~0ull ? 0 : base + s.last_entry[format];
    *truncated = 0;
    return EFI_SUCCESS;
}

} // namespace

// Writes the low bytes of value, lowest first, and grows the vector with zeros if needed. Putting
// 0x1234 as two bytes at offset 2 of an empty vector gives 00 00 34 12. Existing bytes are
// overwritten, so it can also patch a finished log.
void put_le(std::vector<uint8_t> &v, size_t at, uint64_t value, int bytes) {
    if (v.size() < at + bytes) v.resize(at + bytes);
    for (int i = 0; i < bytes; i++)
        v[at + i] = uint8_t(value >> (8 * i));
}

namespace {

void append_le(std::vector<uint8_t> &v, uint64_t value, int bytes) {
    put_le(v, v.size(), value, bytes);
}

} // namespace

// The older event layout: register, type, a 20-byte digest left zero, data size, data. The data
// therefore begins at 4 + 4 + 20 + 4 = 32.
std::vector<uint8_t> tcg12_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> v;
    append_le(v, pcr, 4);
    append_le(v, type, 4);
    v.resize(v.size() + 20);
    append_le(v, data.size(), 4);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

tcg_log::tcg_log(std::vector<std::pair<uint16_t, uint16_t>> algs) : algorithms(std::move(algs)) {
    std::vector<uint8_t> spec(16);
    // Fifteen characters and the terminating zero fill the 16 bytes.
    std::memcpy(spec.data(), "Spec ID Event03", 16);
    append_le(spec, 0, 4); // platform class
    spec.insert(spec.end(), {0, 2, 0, 2}); // version minor, major, errata, UINTN size
    append_le(spec, algorithms.size(), 4);
    for (auto &[id, size] : algorithms) {
        append_le(spec, id, 2);
        append_le(spec, size, 2);
    }
    spec.push_back(0); // vendor info size
    // The header event keeps the older layout even in a log whose later events carry several
    // digests.
    bytes = tcg12_event(0, 3, spec);
    // The event size field follows register, type and digest: 4 + 4 + 20 = 28.
    spec_event_size_at = 28;
    // The event data begins at 32, and within it signature, platform class and version bytes take
    // 16 + 4 + 4 = 24.
    algorithm_count_at = 32 + 24;
}

// Builds an event with one digest per algorithm but does not add it to the log. Digests are filled
// with 0x11, and add overwrites them.
std::vector<uint8_t> tcg_log::event(uint32_t pcr, uint32_t type,
                                    const std::vector<uint8_t> &data) const {
    std::vector<uint8_t> v;
    append_le(v, pcr, 4);
    append_le(v, type, 4);
    append_le(v, algorithms.size(), 4);
    for (auto &[id, size] : algorithms) {
        append_le(v, id, 2);
        v.insert(v.end(), size, 0x11);
    }
    append_le(v, data.size(), 4);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

size_t tcg_log::add(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data,
                    uint8_t digest) {
    std::vector<uint8_t> e = event(pcr, type, data);
    // The digests start after register, type and count, 12 bytes in. For sizes 20 and 32 the first
    // digest covers bytes 14 to 33, p becomes 34, and the second covers 36 to 67; the two bytes
    // skipped each time are the algorithm ID.
    size_t p = 12;
    for (auto &[id, size] : algorithms) {
        std::fill(e.begin() + long(p + 2), e.begin() + long(p + 2 + size), digest);
        p += 2 + size;
    }
    // Taken before the insertion, so it is the offset at which the new event starts.
    events.push_back(bytes.size());
    bytes.insert(bytes.end(), e.begin(), e.end());
    return events.back();
}

tcg2_script &firmware::install_tcg2() {
    tcg2_.emplace_back();
    auto &entry = tcg2_.back();
    entry.first.hash_log_extend_event = uint64_t(uintptr_t(hash_log_extend_event));
    entry.first.get_event_log = uint64_t(uintptr_t(get_event_log));
    add_protocol(EFI_TCG2_PROTOCOL_GUID, uint64_t(uintptr_t(&entry)));
    return entry.second;
}

} // namespace efi_sim
