// Stopping PCI bus mastering before boot services are left: the firmware's
// drivers are detached from every function behind a bridge (VGA controllers
// keep theirs), then every bridge loses Bus Master Enable, so that nothing
// behind one can DMA into memory the kernel is about to own.
#include "efi_pci_dma.h"

#include "efi_call.h"
#include "efi_log.h"

namespace {

constexpr uint32_t PCI_COMMAND = 0x04;
constexpr uint32_t PCI_CLASS = 0x0a;
constexpr uint16_t PCI_CLASS_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE = 0x0604;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;

void detach_behind_bridges(uint64_t buffer, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(buffer, i);
        uint64_t pci_io = 0, segment, bus, device, function;
        uint16_t class_code;
        if (efi_bs_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS ||
            !pci_io)
            continue;
        if (efi_pci_io_get_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS ||
            bus == 0)
            continue;
        if (efi_pci_io_read16(pci_io, PCI_CLASS, &class_code) != EFI_SUCCESS ||
            class_code == PCI_CLASS_VGA)
            continue;
        efi_bs_disconnect_controller(handle, 0, 0);
    }
}

void stop_bridges(uint64_t buffer, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(buffer, i);
        uint64_t pci_io = 0;
        uint16_t class_code, command;
        if (efi_bs_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS ||
            !pci_io)
            continue;
        if (efi_pci_io_read16(pci_io, PCI_CLASS, &class_code) != EFI_SUCCESS ||
            class_code != PCI_CLASS_BRIDGE)
            continue;
        if (efi_pci_io_read16(pci_io, PCI_COMMAND, &command) != EFI_SUCCESS ||
            !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        command = uint16_t(command & ~PCI_COMMAND_BUS_MASTER);
        if (efi_pci_io_write16(pci_io, PCI_COMMAND, &command) != EFI_SUCCESS)
            efi_log_printf(EFI_LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
}

} // namespace

extern "C" void efi_stop_bridge_dma() {
    uint64_t probe, buffer, count;
    bool allocation_failed;
    efi_status status = efi_probe_handles(&EFI_PCI_IO_PROTOCOL_GUID, &probe);
    if (status != EFI_BUFFER_TOO_SMALL) {
        if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
            efi_log_printf(EFI_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    if (efi_fill_handle_buffer(&EFI_PCI_IO_PROTOCOL_GUID, probe, &buffer, &count,
                               &allocation_failed) != EFI_SUCCESS) {
        efi_log_printf(allocation_failed
                           ? EFI_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n"
                           : EFI_LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    detach_behind_bridges(buffer, count);
    stop_bridges(buffer, count);
    efi_bs_free_pool(buffer);
}
