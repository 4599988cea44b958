// The simulated firmware's variable store: GetVariable answers with the
// stored size when the buffer is too small, as firmware does.
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

// Creates or replaces a variable directly, without a recorded call or a forced status, so tests
// can prepare the store with it.
void firmware::set_variable_value(const std::u16string &name, const efi_guid &vendor,
                                  uint32_t attributes, std::vector<uint8_t> bytes) {
    variables[{name, key(vendor)}] = {attributes, std::move(bytes)};
}

efi_status firmware::get_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t *attributes, uint64_t *size, void *data) {
    efi_status forced;
    if (enter("GetVariable", &forced)) return forced;
    auto it = variables.find({u16_of(name), key(*vendor)});
    if (it == variables.end()) return EFI_NOT_FOUND;
    const variable &v = it->second;
    // A null data pointer counts as too small whatever size is given, so it always asks for the
    // size. Attributes are left unwritten on this path.
    if (*size < v.bytes.size() || !data) {
        *size = v.bytes.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(data, v.bytes.data(), v.bytes.size());
    *size = v.bytes.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
}

efi_status firmware::set_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t attributes, uint64_t size, const void *data) {
    efi_status forced;
    auto *bytes = static_cast<const uint8_t *>(data);
    // Recorded before enter, so refused writes are kept. Null data is recorded as an empty value.
    set_variable_calls.push_back({u16_of(name), *vendor, attributes,
                                  std::vector<uint8_t>(bytes, bytes + (data ? size : 0))});
    if (enter("SetVariable", &forced)) return forced;
    // Size 0 deletes the variable, and deleting one that does not exist succeeds as well.
    if (size == 0) {
        variables.erase({u16_of(name), key(*vendor)});
        return EFI_SUCCESS;
    }
    // Replaces the whole value and its attributes; nothing is appended.
    set_variable_value(u16_of(name), *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size));
    return EFI_SUCCESS;
}

} // namespace efi_sim
