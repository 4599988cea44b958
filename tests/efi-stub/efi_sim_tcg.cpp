// The simulated firmware's TCG2 protocol: HashLogExtendEvent recorded,
// GetEventLog per format over logs the test builds.
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

using tcg2_entry = std::pair<efi_tcg2_layout<uint64_t>, tcg2_script>;

tcg2_script &script(uint64_t self) {
    return reinterpret_cast<tcg2_entry *>(uintptr_t(self))->second;
}

EFIAPI efi_status hash_log_extend_event(uint64_t self, uint64_t flags, uint64_t data,
                                        uint64_t length, const uint8_t *event) {
    efi_status forced;
    uint32_t size;
    std::memcpy(&size, event, 4);
    script(self).hash_calls.push_back({flags, data, length, std::vector<uint8_t>(event, event + size)});
    if (fw().enter("HashLogExtendEvent", &forced)) return forced;
    return script(self).hash_status;
}

EFIAPI efi_status get_event_log(uint64_t self, uint32_t format, uint64_t *location,
                                uint64_t *last_entry, uint8_t *truncated) {
    efi_status forced;
    tcg2_script &s = script(self);
    s.formats_asked.push_back(format);
    if (fw().enter("GetEventLog", &forced)) return forced;
    if (format != 1 && format != 2) return EFI_INVALID_PARAMETER;
    if (s.log_status[format] != EFI_SUCCESS) return s.log_status[format];
    if (s.log[format].empty()) return EFI_INVALID_PARAMETER;
    uint64_t base = uint64_t(uintptr_t(s.log[format].data()));
    *location = base;
    *last_entry = s.last_entry[format] == ~0ull ? 0 : base + s.last_entry[format];
    *truncated = 0;
    return EFI_SUCCESS;
}

} // namespace

tcg2_script &firmware::install_tcg2() {
    tcg2_.emplace_back();
    auto &entry = tcg2_.back();
    entry.first.hash_log_extend_event = uint64_t(uintptr_t(hash_log_extend_event));
    entry.first.get_event_log = uint64_t(uintptr_t(get_event_log));
    add_protocol(EFI_TCG2_PROTOCOL_GUID, uint64_t(uintptr_t(&entry)));
    return entry.second;
}

} // namespace efi_sim
