// Capture of the PCI option ROMs the firmware holds in memory: one
// boot_data_entry of type 3 per device, appended to the chain in handle order.
#include "efi_pci_roms.h"

#include "boot_string.h"
#include "efi_call.h"
#include "efi_exit_boot.h"
#include "efi_log.h"

namespace {

constexpr uint64_t ROM_LIMIT = 0x1000000;

// A boot_data_entry header followed by the device's data.
struct __attribute__((packed)) pci_rom_record {
    uint64_t next;
    uint32_t type;
    uint32_t length;
    uint16_t vendor;
    uint16_t device_id;
    uint32_t zero;
    uint64_t rom_length;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t rom[];
};
static_assert(sizeof(pci_rom_record) == 0x40);
static_assert(offsetof(pci_rom_record, vendor) == 0x10);
static_assert(offsetof(pci_rom_record, rom_length) == 0x18);
static_assert(offsetof(pci_rom_record, function) == 0x38);

// The record, or 0 when the device is left out.
pci_rom_record *copy_rom(uint64_t pci_io) {
    uint64_t rom_size = efi_pci_io_rom_size(pci_io);
    uint64_t rom_image = efi_pci_io_rom_image(pci_io);
    if (rom_size == 0 || rom_size > ROM_LIMIT || !rom_image) return nullptr;
    uint64_t address;
    if (efi_bs_allocate_pool(EFI_LOADER_DATA, rom_size + sizeof(pci_rom_record), &address) !=
        EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'rom'\n");
        return nullptr;
    }
    auto *record = reinterpret_cast<pci_rom_record *>(uintptr_t(address));
    memset(record, 0, sizeof *record);
    record->type = BOOT_DATA_PCI_ROM;
    record->length = uint32_t(rom_size + sizeof(pci_rom_record) - sizeof(boot_data_entry));
    record->rom_length = rom_size;
    uint16_t vendor, device_id;
    if (efi_pci_io_read16(pci_io, 0, &vendor) != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to read rom->vendor\n");
        efi_bs_free_pool(address);
        return nullptr;
    }
    if (efi_pci_io_read16(pci_io, 2, &device_id) != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to read rom->devid\n");
        efi_bs_free_pool(address);
        return nullptr;
    }
    record->vendor = vendor;
    record->device_id = device_id;
    uint64_t segment, bus, device, function;
    if (efi_pci_io_get_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS) {
        efi_bs_free_pool(address);
        return nullptr;
    }
    record->segment = segment;
    record->bus = bus;
    record->device = device;
    record->function = function;
    memcpy(record->rom, reinterpret_cast<const void *>(uintptr_t(rom_image)), rom_size);
    return record;
}

} // namespace

extern "C" void efi_capture_pci_roms(boot_block *block) {
    uint64_t probe, buffer, count;
    bool allocation_failed;
    if (efi_probe_handles(&EFI_PCI_IO_PROTOCOL_GUID, &probe) != EFI_BUFFER_TOO_SMALL) return;
    if (efi_fill_handle_buffer(&EFI_PCI_IO_PROTOCOL_GUID, probe, &buffer, &count,
                               &allocation_failed) != EFI_SUCCESS) {
        if (allocation_failed)
            efi_log_printf(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t pci_io = 0;
        if (efi_bs_handle_protocol(efi_handle_at(buffer, i), &EFI_PCI_IO_PROTOCOL_GUID, &pci_io) !=
                EFI_SUCCESS ||
            !pci_io)
            continue;
        pci_rom_record *record = copy_rom(pci_io);
        if (!record) continue;
        efi_append_boot_data(block, reinterpret_cast<boot_data_entry *>(record));
    }
    efi_bs_free_pool(buffer);
}
