// Every firmware call of the stub goes through these wrappers. Under 64-bit
// firmware they call through the 64-bit tables with the Microsoft x64
// convention; under 32-bit firmware they read the 32-bit tables and go through
// firmware_call32_thunk (efi_mixed.h), with 64-bit arguments split low half
// first. Statuses come back as 64-bit UEFI statuses either way.
#pragma once

#include <stdint.h>

#include "efi.h"

extern "C" {
extern uint8_t efi_firmware_64bit;
extern uint64_t efi_system_table;
extern uint64_t efi_loaded_image;
extern uint64_t efi_dxe_services;
extern uint64_t efi_memory_attribute;
}

inline bool efi_is_64bit() {
    return efi_firmware_64bit == 1;
}

// Highest address the stub may hand to the firmware.
inline uint64_t efi_address_limit() {
    return efi_is_64bit() ? ~0ull : 0xffffffffull;
}

// System-table fields that do not depend on the firmware's width.
uint32_t efi_systab_revision();
uint64_t efi_systab_vendor();
uint32_t efi_systab_table_count();
uint64_t efi_systab_config_tables();

efi_status efi_bs_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                 uint64_t *address);
efi_status efi_bs_free_pages(uint64_t address, uint64_t pages);
efi_status efi_bs_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                                 uint64_t *desc_size, uint32_t *desc_version);
efi_status efi_bs_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *buffer);
efi_status efi_bs_free_pool(uint64_t buffer);
efi_status efi_bs_handle_protocol(uint64_t handle, const efi_guid *protocol, uint64_t *interface);
efi_status efi_bs_locate_protocol(const efi_guid *protocol, uint64_t registration,
                                  uint64_t *interface);
efi_status efi_bs_install_configuration_table(const efi_guid *guid, uint64_t table);
efi_status efi_bs_exit_boot_services(uint64_t handle, uint64_t map_key);
efi_status efi_bs_exit(uint64_t handle, efi_status status, uint64_t data_size, uint64_t data);

efi_status efi_rt_get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                               uint64_t *data_size, void *data);

efi_status efi_con_out_output_string(const efi_char16 *text);

efi_status efi_mem_attr_set(uint64_t protocol, uint64_t base, uint64_t length, uint64_t attributes);
efi_status efi_mem_attr_clear(uint64_t protocol, uint64_t base, uint64_t length,
                              uint64_t attributes);

efi_status efi_dxe_get_memory_space_descriptor(uint64_t address,
                                               efi_gcd_memory_space_descriptor *descriptor);
efi_status efi_dxe_set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes);

// Handles by device path.
efi_status efi_bs_locate_device_path(const efi_guid *protocol, uint64_t *device_path,
                                     uint64_t *handle);

efi_status efi_rt_set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attributes,
                               uint64_t data_size, const void *data);

// RAM disk sources: LoadFile2, the simple file system and its files.
efi_status efi_load_file2_load_file(uint64_t protocol, uint64_t device_path, bool boot_policy,
                                    uint64_t *buffer_size, uint64_t buffer);
efi_status efi_sfs_open_volume(uint64_t protocol, uint64_t *root);
efi_status efi_file_open(uint64_t file, uint64_t *new_file, const efi_char16 *name, uint64_t mode,
                         uint64_t attributes);
efi_status efi_file_close(uint64_t file);
efi_status efi_file_read(uint64_t file, uint64_t *buffer_size, uint64_t buffer);
efi_status efi_file_get_info(uint64_t file, const efi_guid *type, uint64_t *buffer_size,
                             void *buffer);

// TCG2.
efi_status efi_tcg2_hash_log_extend_event(uint64_t protocol, uint64_t flags, uint64_t data,
                                          uint64_t data_length, const void *event);
efi_status efi_tcg2_get_event_log(uint64_t protocol, uint32_t format, uint64_t *location,
                                  uint64_t *last_entry, uint8_t *truncated);

// RNG; a null algorithm is the firmware's default.
efi_status efi_rng_get_rng(uint64_t protocol, const efi_guid *algorithm, uint64_t size,
                           uint8_t *buffer);

// ---- Display, PCI devices, Apple properties ----

efi_status efi_bs_locate_handle(uint32_t search_type, const efi_guid *protocol, uint64_t search_key,
                                uint64_t *buffer_size, void *buffer);
// The size probe: LocateHandle by protocol without a buffer; EFI_BUFFER_TOO_SMALL
// with the size in bytes when there are handles.
efi_status efi_probe_handles(const efi_guid *protocol, uint64_t *size);
// A pool buffer of the probed size filled with the handles, and their count
// as the filling call returned it (never more than the buffer holds). On
// failure nothing stays allocated; *allocation_failed says which call failed.
efi_status efi_fill_handle_buffer(const efi_guid *protocol, uint64_t probe_size, uint64_t *buffer,
                                  uint64_t *count, bool *allocation_failed);
// Entry i of a handle buffer: 8-byte handles under 64-bit firmware, 4-byte
// ones under 32-bit firmware.
uint64_t efi_handle_at(uint64_t buffer, uint64_t index);

efi_status efi_bs_create_event(uint32_t type, uint64_t notify_tpl, uint64_t *event);
efi_status efi_bs_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time);
efi_status efi_bs_wait_for_event(uint64_t count, const uint64_t *events, uint64_t *index);
efi_status efi_bs_close_event(uint64_t event);
efi_status efi_bs_stall(uint64_t microseconds);
efi_status efi_bs_disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child);

// The console-in protocol of the system table (0: none).
uint64_t efi_systab_con_in();
uint64_t efi_con_in_wait_for_key(uint64_t con_in);
efi_status efi_con_in_read_key_stroke(uint64_t con_in, efi_input_key *key);

// The GOP Mode structure as the stub reads it, the same under both layouts.
struct efi_gop_mode_view {
    uint32_t max_mode;
    uint32_t mode;
    uint64_t info;
    uint64_t frame_buffer_base;
};
// False when the protocol has no Mode structure.
bool efi_gop_read_mode(uint64_t gop, efi_gop_mode_view *view);
efi_status efi_gop_query_mode(uint64_t gop, uint32_t mode, uint64_t *size_of_info, uint64_t *info);
efi_status efi_gop_set_mode(uint64_t gop, uint32_t mode);

efi_status efi_uga_get_mode(uint64_t uga, uint32_t *width, uint32_t *height, uint32_t *depth,
                            uint32_t *refresh);

efi_status efi_pci_io_read16(uint64_t pci_io, uint32_t offset, uint16_t *value);
efi_status efi_pci_io_write16(uint64_t pci_io, uint32_t offset, const uint16_t *value);
efi_status efi_pci_io_get_location(uint64_t pci_io, uint64_t *segment, uint64_t *bus,
                                   uint64_t *device, uint64_t *function);
uint64_t efi_pci_io_rom_size(uint64_t pci_io);
uint64_t efi_pci_io_rom_image(uint64_t pci_io);

uint64_t efi_apple_properties_version(uint64_t protocol);
efi_status efi_apple_properties_get_all(uint64_t protocol, void *buffer, uint32_t *size);
