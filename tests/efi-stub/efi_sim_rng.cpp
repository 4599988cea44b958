// The simulated firmware's RNG protocol: a status per algorithm and bytes
// from a counter, so that each call gives different bytes.
#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

// The name is the key under which a test scripts a status and finds recorded calls. A null pointer
// asks for the firmware's default algorithm.
std::string algorithm_name(const efi_guid *algorithm) {
    if (!algorithm) return "default";
    if (*algorithm == EFI_RNG_ALGORITHM_RAW) return "raw";
    return guid_key(*algorithm);
}

EFIAPI efi_status get_rng(uint64_t self, const efi_guid *algorithm, uint64_t size,
                          uint8_t *buffer) {
    efi_status forced;
    auto *entry =
        reinterpret_cast<std::pair<efi_rng_protocol_layout<uint64_t>, rng_script> *>(uintptr_t(self));
    rng_script &s = entry->second;
    std::string name = algorithm_name(algorithm);
    // Recorded before enter, so requests that are forced to fail are listed too.
    s.calls.push_back({name, size});
    if (fw().enter("GetRNG", &forced)) return forced;
    auto it = s.status.find(name);
    // An algorithm with no scripted status succeeds. On failure the buffer and the counter stay as
    // they were.
    efi_status status = it != s.status.end() ? it->second : EFI_SUCCESS;
    if (status != EFI_SUCCESS) return status;
    for (uint64_t i = 0; i < size; i++)
        buffer[i] = s.next_byte++;
    return EFI_SUCCESS;
}

} // namespace

rng_script &firmware::install_rng() {
    rng_.emplace_back();
    auto &entry = rng_.back();
    entry.first.get_rng = uint64_t(uintptr_t(get_rng));
    // Registers the address of the pair, which get_rng casts back; the protocol has to stay its
    // first half.
    add_protocol(EFI_RNG_PROTOCOL_GUID, uint64_t(uintptr_t(&entry)));
    return entry.second;
}

} // namespace efi_sim
