// PCI functions behind the PCI I/O protocol, and the Apple properties
// protocol.
#include <algorithm>
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

// Throws for a protocol pointer that add_pci_function did not register.
sim_pci_function &function_of(uint64_t self) {
    return *fw().pci_by_protocol.at(self);
}

EFIAPI efi_status pci_read(uint64_t self, uint32_t width, uint32_t offset, uint64_t count,
                           void *buffer) {
    efi_status forced;
    if (fw().enter("PciIo.Pci.Read", &forced)) return forced;
    sim_pci_function &f = function_of(self);
    // Only single 16-bit accesses are accepted. Offset 254 is the last one allowed, since its two
    // bytes end at 255, the end of the 256-byte configuration space.
    if (width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || offset > 254)
        return EFI_INVALID_PARAMETER;
    // A status scripted for this exact offset is returned as it is, and the buffer stays
    // untouched.
    auto it = f.read_status.find(offset);
    if (it != f.read_status.end()) return it->second;
    uint16_t v = f.config16(offset);
    std::memcpy(buffer, &v, 2);
    return EFI_SUCCESS;
}

EFIAPI efi_status pci_write(uint64_t self, uint32_t width, uint32_t offset, uint64_t count,
                            const void *buffer) {
    efi_status forced;
    if (fw().enter("PciIo.Pci.Write", &forced)) return forced;
    sim_pci_function &f = function_of(self);
    if (width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || offset > 254)
        return EFI_INVALID_PARAMETER;
    uint16_t v;
    std::memcpy(&v, buffer, 2);
    // Recorded before write_status is looked at, so a refused write appears in writes while the
    // configuration space keeps its old value.
    f.writes.push_back({offset, v});
    if (f.write_status != EFI_SUCCESS) return f.write_status;
    f.set_config16(offset, v);
    return EFI_SUCCESS;
}

// On a scripted failure none of the four outputs is written.
EFIAPI efi_status pci_get_location(uint64_t self, uint64_t *segment, uint64_t *bus,
                                   uint64_t *device, uint64_t *function) {
    efi_status forced;
    if (fw().enter("PciIo.GetLocation", &forced)) return forced;
    sim_pci_function &f = function_of(self);
    if (f.location_status != EFI_SUCCESS) return f.location_status;
    *segment = f.segment;
    *bus = f.bus;
    *device = f.device;
    *function = f.function;
    return EFI_SUCCESS;
}

// Plays back a queue of answers, one for each call. Status, size and bytes are independent, so an
// answer can report a size that does not fit its data.
EFIAPI efi_status apple_get_all(uint64_t, void *buffer, uint32_t *size) {
    efi_status forced;
    if (fw().enter("AppleProperties.GetAll", &forced)) return forced;
    apple_script &a = *fw().apple;
    // Notes whether a buffer was passed and how large it was said to be, which tells sizing calls
    // from filling calls.
    a.calls.push_back({buffer != nullptr, *size});
    // A call beyond the script fails, so extra calls do not go unnoticed.
    if (a.answers.empty()) return EFI_DEVICE_ERROR;
    apple_script::answer answer = a.answers.front();
    a.answers.pop_front();
    // Never more than the caller's buffer holds, whatever size is reported.
    size_t n = std::min<size_t>(answer.bytes.size(), *size);
    // The bytes are copied even if the answer's status is an error.
    if (buffer && n) std::memcpy(buffer, answer.bytes.data(), n);
    *size = answer.size;
    return answer.status;
}

template <typename F> uint64_t fn(F f) {
    return uint64_t(uintptr_t(f));
}

} // namespace

// The function starts with its identity, command and class registers set; a test can change more
// through the returned reference, which the protocol callbacks share.
sim_pci_function &firmware::add_pci_function(uint64_t handle, uint64_t bus, uint64_t device,
                                             uint64_t function, uint16_t class_code,
                                             uint16_t command) {
    sim_pci_function &f = pci_.emplace_back();
    f.handle = handle;
    f.bus = bus;
    f.device = device;
    f.function = function;
    f.set_config16(0, 0x1b36);
    // Makes the device ID follow from the handle: handle 0x10 gives 0x1010. The cast keeps the low
    // 16 bits.
    f.set_config16(2, uint16_t(0x1000 + handle));
    f.set_config16(0x04, command);
    f.set_config16(0x0a, class_code);
    f.protocol.pci_read = fn(pci_read);
    f.protocol.pci_write = fn(pci_write);
    f.protocol.get_location = fn(pci_get_location);
    uint64_t address = uint64_t(uintptr_t(&f.protocol));
    // function_of depends on this entry.
    pci_by_protocol[address] = &f;
    add_handle(handle, EFI_PCI_IO_PROTOCOL_GUID, address);
    return f;
}

// Installing again replaces the script and ends the life of the earlier one.
apple_script &firmware::install_apple_properties() {
    apple_ = std::make_unique<apple_script>();
    apple = apple_.get();
    apple->protocol.version = 0x10000;
    apple->protocol.get_all = fn(apple_get_all);
    add_protocol(APPLE_PROPERTIES_PROTOCOL_GUID, uint64_t(uintptr_t(&apple->protocol)));
    return *apple;
}

} // namespace efi_sim
