#include "efi_call.h"

#include "efi_mixed.h"

extern "C" {
#if defined(ZK_HOSTED)
// In the image the flag lives in the head's initialised data, where
// boot_entry32 tests it: 64-bit firmware until the 32-bit entry says otherwise.
uint8_t efi_firmware_64bit = 1;
#endif
uint64_t efi_system_table;
uint64_t efi_loaded_image;
uint64_t efi_dxe_services;
uint64_t efi_memory_attribute;
}

namespace {

template <typename T> T *at(uint64_t address) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

uint64_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

template <typename P> efi_system_table_layout<P> *systab() {
    return at<efi_system_table_layout<P>>(efi_system_table);
}
template <typename P> efi_boot_services_layout<P> *bs() {
    return at<efi_boot_services_layout<P>>(systab<P>()->boot_services);
}
template <typename P> efi_runtime_services_layout<P> *rt() {
    return at<efi_runtime_services_layout<P>>(systab<P>()->runtime_services);
}

template <typename... A> efi_status call64(uint64_t fn, A... args) {
    using fn_type = efi_status(EFIAPI *)(A...);
    return reinterpret_cast<fn_type>(static_cast<uintptr_t>(fn))(args...);
}

template <typename... A> efi_status call32(uint32_t fn, A... args) {
    static_assert(sizeof...(A) <= 8);
    uint64_t slots[8] = {static_cast<uint64_t>(args)...};
    return firmware_call32_thunk(fn, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5],
                                 slots[6], slots[7]);
}

uint32_t lo(uint64_t v) {
    return static_cast<uint32_t>(v);
}
uint32_t hi(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}

// UINTN and pointer results of 32-bit firmware fill only the low half.
void clear_high_half(uint64_t *p) {
    if (p) *p = static_cast<uint32_t>(*p);
}

} // namespace

uint32_t efi_systab_revision() {
    return at<efi_table_header>(efi_system_table)->revision;
}

uint64_t efi_systab_vendor() {
    return efi_is_64bit() ? systab<uint64_t>()->firmware_vendor
                          : systab<uint32_t>()->firmware_vendor;
}

uint32_t efi_systab_table_count() {
    return efi_is_64bit() ? static_cast<uint32_t>(systab<uint64_t>()->number_of_table_entries)
                          : systab<uint32_t>()->number_of_table_entries;
}

uint64_t efi_systab_config_tables() {
    return efi_is_64bit() ? systab<uint64_t>()->configuration_table
                          : systab<uint32_t>()->configuration_table;
}

efi_status efi_bs_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                 uint64_t *address) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->allocate_pages, type, memory_type, pages, address);
    return call32(bs<uint32_t>()->allocate_pages, type, memory_type, lo(pages), lo(addr(address)));
}

efi_status efi_bs_free_pages(uint64_t address, uint64_t pages) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->free_pages, address, pages);
    return call32(bs<uint32_t>()->free_pages, lo(address), hi(address), lo(pages));
}

efi_status efi_bs_get_memory_map(uint64_t *map_size, void *map, uint64_t *map_key,
                                 uint64_t *desc_size, uint32_t *desc_version) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->get_memory_map, map_size, map, map_key, desc_size,
                      desc_version);
    clear_high_half(map_size);
    clear_high_half(map_key);
    clear_high_half(desc_size);
    return call32(bs<uint32_t>()->get_memory_map, lo(addr(map_size)), lo(addr(map)),
                  lo(addr(map_key)), lo(addr(desc_size)), lo(addr(desc_version)));
}

efi_status efi_bs_allocate_pool(uint32_t memory_type, uint64_t size, uint64_t *buffer) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->allocate_pool, memory_type, size, buffer);
    *buffer = 0;
    return call32(bs<uint32_t>()->allocate_pool, memory_type, lo(size), lo(addr(buffer)));
}

efi_status efi_bs_free_pool(uint64_t buffer) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->free_pool, buffer);
    return call32(bs<uint32_t>()->free_pool, lo(buffer));
}

efi_status efi_bs_handle_protocol(uint64_t handle, const efi_guid *protocol, uint64_t *interface) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->handle_protocol, handle, protocol, interface);
    *interface = 0;
    return call32(bs<uint32_t>()->handle_protocol, lo(handle), lo(addr(protocol)),
                  lo(addr(interface)));
}

efi_status efi_bs_locate_protocol(const efi_guid *protocol, uint64_t registration,
                                  uint64_t *interface) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->locate_protocol, protocol, registration, interface);
    *interface = 0;
    return call32(bs<uint32_t>()->locate_protocol, lo(addr(protocol)), lo(registration),
                  lo(addr(interface)));
}

efi_status efi_bs_install_configuration_table(const efi_guid *guid, uint64_t table) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->install_configuration_table, guid, table);
    return call32(bs<uint32_t>()->install_configuration_table, lo(addr(guid)), lo(table));
}

efi_status efi_bs_exit_boot_services(uint64_t handle, uint64_t map_key) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->exit_boot_services, handle, map_key);
    return call32(bs<uint32_t>()->exit_boot_services, lo(handle), lo(map_key));
}

efi_status efi_bs_exit(uint64_t handle, efi_status status, uint64_t data_size, uint64_t data) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->exit, handle, status, data_size, data);
    return call32(bs<uint32_t>()->exit, lo(handle), lo(status), lo(data_size), lo(data));
}

efi_status efi_rt_get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                               uint64_t *data_size, void *data) {
    if (efi_is_64bit())
        return call64(rt<uint64_t>()->get_variable, name, vendor, attributes, data_size, data);
    clear_high_half(data_size);
    return call32(rt<uint32_t>()->get_variable, lo(addr(name)), lo(addr(vendor)),
                  lo(addr(attributes)), lo(addr(data_size)), lo(addr(data)));
}

efi_status efi_con_out_output_string(const efi_char16 *text) {
    if (efi_is_64bit()) {
        uint64_t con_out = systab<uint64_t>()->con_out;
        return call64(at<efi_simple_text_output_layout<uint64_t>>(con_out)->output_string, con_out,
                      text);
    }
    uint32_t con_out = systab<uint32_t>()->con_out;
    return call32(at<efi_simple_text_output_layout<uint32_t>>(con_out)->output_string, con_out,
                  lo(addr(text)));
}

namespace {

template <typename P> using mem_attr_member = P efi_memory_attribute_layout<P>::*;

// Set and Clear take the same arguments; only the member called differs.
efi_status mem_attr_call(mem_attr_member<uint64_t> member64, mem_attr_member<uint32_t> member32,
                         uint64_t protocol, uint64_t base, uint64_t length, uint64_t attributes) {
    if (efi_is_64bit())
        return call64(at<efi_memory_attribute_layout<uint64_t>>(protocol)->*member64, protocol,
                      base, length, attributes);
    return call32(at<efi_memory_attribute_layout<uint32_t>>(protocol)->*member32, lo(protocol),
                  lo(base), hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

} // namespace

efi_status efi_mem_attr_set(uint64_t protocol, uint64_t base, uint64_t length,
                            uint64_t attributes) {
    return mem_attr_call(&efi_memory_attribute_layout<uint64_t>::set_memory_attributes,
                         &efi_memory_attribute_layout<uint32_t>::set_memory_attributes, protocol,
                         base, length, attributes);
}

efi_status efi_mem_attr_clear(uint64_t protocol, uint64_t base, uint64_t length,
                              uint64_t attributes) {
    return mem_attr_call(&efi_memory_attribute_layout<uint64_t>::clear_memory_attributes,
                         &efi_memory_attribute_layout<uint32_t>::clear_memory_attributes, protocol,
                         base, length, attributes);
}

efi_status efi_dxe_get_memory_space_descriptor(uint64_t address,
                                               efi_gcd_memory_space_descriptor *descriptor) {
    if (efi_is_64bit())
        return call64(
            at<efi_dxe_services_layout<uint64_t>>(efi_dxe_services)->get_memory_space_descriptor,
            address, descriptor);
    return call32(
        at<efi_dxe_services_layout<uint32_t>>(efi_dxe_services)->get_memory_space_descriptor,
        lo(address), hi(address), lo(addr(descriptor)));
}

efi_status efi_dxe_set_memory_space_attributes(uint64_t base, uint64_t length,
                                               uint64_t attributes) {
    if (efi_is_64bit())
        return call64(
            at<efi_dxe_services_layout<uint64_t>>(efi_dxe_services)->set_memory_space_attributes,
            base, length, attributes);
    return call32(
        at<efi_dxe_services_layout<uint32_t>>(efi_dxe_services)->set_memory_space_attributes,
        lo(base), hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

namespace {

// Out-pointers of 32-bit firmware: it writes only the low half.
void clear_out(uint64_t *p) {
    if (p) *p = 0;
}

} // namespace

// ---- Display, PCI devices, Apple properties ----

efi_status efi_bs_locate_handle(uint32_t search_type, const efi_guid *protocol, uint64_t search_key,
                                uint64_t *buffer_size, void *buffer) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->locate_handle, search_type, protocol, search_key, buffer_size,
                      buffer);
    clear_high_half(buffer_size);
    return call32(bs<uint32_t>()->locate_handle, search_type, lo(addr(protocol)), lo(search_key),
                  lo(addr(buffer_size)), lo(addr(buffer)));
}

efi_status efi_bs_locate_device_path(const efi_guid *protocol, uint64_t *device_path,
                                     uint64_t *handle) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->locate_device_path, protocol, device_path, handle);
    clear_high_half(device_path);
    clear_out(handle);
    return call32(bs<uint32_t>()->locate_device_path, lo(addr(protocol)), lo(addr(device_path)),
                  lo(addr(handle)));
}

efi_status efi_rt_set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attributes,
                               uint64_t data_size, const void *data) {
    if (efi_is_64bit())
        return call64(rt<uint64_t>()->set_variable, name, vendor, attributes, data_size, data);
    return call32(rt<uint32_t>()->set_variable, lo(addr(name)), lo(addr(vendor)), attributes,
                  lo(data_size), lo(addr(data)));
}

efi_status efi_load_file2_load_file(uint64_t protocol, uint64_t device_path, bool boot_policy,
                                    uint64_t *buffer_size, uint64_t buffer) {
    if (efi_is_64bit())
        return call64(at<efi_load_file2_layout<uint64_t>>(protocol)->load_file, protocol,
                      device_path, boot_policy, buffer_size, buffer);
    clear_high_half(buffer_size);
    return call32(at<efi_load_file2_layout<uint32_t>>(protocol)->load_file, lo(protocol),
                  lo(device_path), uint32_t(boot_policy), lo(addr(buffer_size)), lo(buffer));
}

efi_status efi_sfs_open_volume(uint64_t protocol, uint64_t *root) {
    if (efi_is_64bit())
        return call64(at<efi_simple_file_system_layout<uint64_t>>(protocol)->open_volume, protocol,
                      root);
    clear_out(root);
    return call32(at<efi_simple_file_system_layout<uint32_t>>(protocol)->open_volume,
                  lo(protocol), lo(addr(root)));
}

efi_status efi_file_open(uint64_t file, uint64_t *new_file, const efi_char16 *name, uint64_t mode,
                         uint64_t attributes) {
    if (efi_is_64bit())
        return call64(at<efi_file_layout<uint64_t>>(file)->open, file, new_file, name, mode,
                      attributes);
    clear_out(new_file);
    return call32(at<efi_file_layout<uint32_t>>(file)->open, lo(file), lo(addr(new_file)),
                  lo(addr(name)), lo(mode), hi(mode), lo(attributes), hi(attributes));
}

efi_status efi_file_close(uint64_t file) {
    if (efi_is_64bit()) return call64(at<efi_file_layout<uint64_t>>(file)->close, file);
    return call32(at<efi_file_layout<uint32_t>>(file)->close, lo(file));
}

efi_status efi_file_read(uint64_t file, uint64_t *buffer_size, uint64_t buffer) {
    if (efi_is_64bit())
        return call64(at<efi_file_layout<uint64_t>>(file)->read, file, buffer_size, buffer);
    clear_high_half(buffer_size);
    return call32(at<efi_file_layout<uint32_t>>(file)->read, lo(file), lo(addr(buffer_size)),
                  lo(buffer));
}

efi_status efi_file_get_info(uint64_t file, const efi_guid *type, uint64_t *buffer_size,
                             void *buffer) {
    if (efi_is_64bit())
        return call64(at<efi_file_layout<uint64_t>>(file)->get_info, file, type, buffer_size,
                      buffer);
    clear_high_half(buffer_size);
    return call32(at<efi_file_layout<uint32_t>>(file)->get_info, lo(file), lo(addr(type)),
                  lo(addr(buffer_size)), lo(addr(buffer)));
}

efi_status efi_tcg2_hash_log_extend_event(uint64_t protocol, uint64_t flags, uint64_t data,
                                          uint64_t data_length, const void *event) {
    if (efi_is_64bit())
        return call64(at<efi_tcg2_layout<uint64_t>>(protocol)->hash_log_extend_event, protocol,
                      flags, data, data_length, event);
    return call32(at<efi_tcg2_layout<uint32_t>>(protocol)->hash_log_extend_event, lo(protocol),
                  lo(flags), hi(flags), lo(data), hi(data), lo(data_length), hi(data_length),
                  lo(addr(event)));
}

// The location and last entry are physical addresses: 64-bit in both layouts.
efi_status efi_tcg2_get_event_log(uint64_t protocol, uint32_t format, uint64_t *location,
                                  uint64_t *last_entry, uint8_t *truncated) {
    if (efi_is_64bit())
        return call64(at<efi_tcg2_layout<uint64_t>>(protocol)->get_event_log, protocol, format,
                      location, last_entry, truncated);
    return call32(at<efi_tcg2_layout<uint32_t>>(protocol)->get_event_log, lo(protocol), format,
                  lo(addr(location)), lo(addr(last_entry)), lo(addr(truncated)));
}

efi_status efi_rng_get_rng(uint64_t protocol, const efi_guid *algorithm, uint64_t size,
                           uint8_t *buffer) {
    if (efi_is_64bit())
        return call64(at<efi_rng_protocol_layout<uint64_t>>(protocol)->get_rng, protocol,
                      algorithm, size, buffer);
    return call32(at<efi_rng_protocol_layout<uint32_t>>(protocol)->get_rng, lo(protocol),
                  lo(addr(algorithm)), lo(size), lo(addr(buffer)));
}

uint64_t efi_handle_at(uint64_t buffer, uint64_t index) {
    if (efi_is_64bit()) return at<uint64_t>(buffer)[index];
    return at<uint32_t>(buffer)[index];
}

efi_status efi_probe_handles(const efi_guid *protocol, uint64_t *size) {
    *size = 0;
    return efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, protocol, 0, size, nullptr);
}

efi_status efi_fill_handle_buffer(const efi_guid *protocol, uint64_t probe_size, uint64_t *buffer,
                                  uint64_t *count, bool *allocation_failed) {
    *count = 0;
    *allocation_failed = false;
    efi_status status = efi_bs_allocate_pool(EFI_LOADER_DATA, probe_size, buffer);
    if (status != EFI_SUCCESS) {
        *allocation_failed = true;
        return status;
    }
    uint64_t size = probe_size;
    status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, protocol, 0, &size, at<void>(*buffer));
    if (status != EFI_SUCCESS) {
        efi_bs_free_pool(*buffer);
        return status;
    }
    // Firmware that lost a handle since the probe writes fewer; the rest of
    // the buffer is stale pool memory.
    if (size > probe_size) size = probe_size;
    *count = size / (efi_is_64bit() ? 8 : 4);
    return EFI_SUCCESS;
}

efi_status efi_bs_create_event(uint32_t type, uint64_t notify_tpl, uint64_t *event) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->create_event, type, notify_tpl, uint64_t(0), uint64_t(0),
                      event);
    *event = 0;
    return call32(bs<uint32_t>()->create_event, type, lo(notify_tpl), 0u, 0u, lo(addr(event)));
}

efi_status efi_bs_set_timer(uint64_t event, uint32_t type, uint64_t trigger_time) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->set_timer, event, type, trigger_time);
    return call32(bs<uint32_t>()->set_timer, lo(event), type, lo(trigger_time), hi(trigger_time));
}

// At most two events are waited for.
efi_status efi_bs_wait_for_event(uint64_t count, const uint64_t *events, uint64_t *index) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->wait_for_event, count, events, index);
    uint32_t narrow[2] = {};
    for (uint64_t i = 0; i < count && i < 2; i++)
        narrow[i] = lo(events[i]);
    *index = 0;
    return call32(bs<uint32_t>()->wait_for_event, lo(count), lo(addr(narrow)), lo(addr(index)));
}

efi_status efi_bs_close_event(uint64_t event) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->close_event, event);
    return call32(bs<uint32_t>()->close_event, lo(event));
}

efi_status efi_bs_stall(uint64_t microseconds) {
    if (efi_is_64bit()) return call64(bs<uint64_t>()->stall, microseconds);
    return call32(bs<uint32_t>()->stall, lo(microseconds));
}

efi_status efi_bs_disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child) {
    if (efi_is_64bit())
        return call64(bs<uint64_t>()->disconnect_controller, controller, driver, child);
    return call32(bs<uint32_t>()->disconnect_controller, lo(controller), lo(driver), lo(child));
}

uint64_t efi_systab_con_in() {
    return efi_is_64bit() ? systab<uint64_t>()->con_in : systab<uint32_t>()->con_in;
}

uint64_t efi_con_in_wait_for_key(uint64_t con_in) {
    if (efi_is_64bit()) return at<efi_simple_text_input_layout<uint64_t>>(con_in)->wait_for_key;
    return at<efi_simple_text_input_layout<uint32_t>>(con_in)->wait_for_key;
}

efi_status efi_con_in_read_key_stroke(uint64_t con_in, efi_input_key *key) {
    if (efi_is_64bit())
        return call64(at<efi_simple_text_input_layout<uint64_t>>(con_in)->read_key_stroke, con_in,
                      key);
    return call32(at<efi_simple_text_input_layout<uint32_t>>(con_in)->read_key_stroke, lo(con_in),
                  lo(addr(key)));
}

namespace {

template <typename P> bool gop_read_mode(uint64_t gop, efi_gop_mode_view *view) {
    uint64_t mode = at<efi_gop_layout<P>>(gop)->mode;
    if (!mode) return false;
    auto *m = at<efi_gop_mode_layout<P>>(mode);
    view->max_mode = m->max_mode;
    view->mode = m->mode;
    view->info = m->info;
    view->frame_buffer_base = m->frame_buffer_base;
    return true;
}

} // namespace

bool efi_gop_read_mode(uint64_t gop, efi_gop_mode_view *view) {
    *view = {};
    return efi_is_64bit() ? gop_read_mode<uint64_t>(gop, view) : gop_read_mode<uint32_t>(gop, view);
}

efi_status efi_gop_query_mode(uint64_t gop, uint32_t mode, uint64_t *size_of_info, uint64_t *info) {
    if (efi_is_64bit())
        return call64(at<efi_gop_layout<uint64_t>>(gop)->query_mode, gop, mode, size_of_info, info);
    *size_of_info = 0;
    *info = 0;
    return call32(at<efi_gop_layout<uint32_t>>(gop)->query_mode, lo(gop), mode,
                  lo(addr(size_of_info)), lo(addr(info)));
}

efi_status efi_gop_set_mode(uint64_t gop, uint32_t mode) {
    if (efi_is_64bit()) return call64(at<efi_gop_layout<uint64_t>>(gop)->set_mode, gop, mode);
    return call32(at<efi_gop_layout<uint32_t>>(gop)->set_mode, lo(gop), mode);
}

efi_status efi_uga_get_mode(uint64_t uga, uint32_t *width, uint32_t *height, uint32_t *depth,
                            uint32_t *refresh) {
    if (efi_is_64bit())
        return call64(at<efi_uga_draw_layout<uint64_t>>(uga)->get_mode, uga, width, height, depth,
                      refresh);
    return call32(at<efi_uga_draw_layout<uint32_t>>(uga)->get_mode, lo(uga), lo(addr(width)),
                  lo(addr(height)), lo(addr(depth)), lo(addr(refresh)));
}

namespace {

template <typename P> using pci_member = P efi_pci_io_layout<P>::*;

// Pci.Read and Pci.Write of one u16; only the member differs.
efi_status pci_config16(pci_member<uint64_t> member64, pci_member<uint32_t> member32,
                        uint64_t pci_io, uint32_t offset, const void *value) {
    if (efi_is_64bit())
        return call64(at<efi_pci_io_layout<uint64_t>>(pci_io)->*member64, pci_io,
                      EFI_PCI_IO_WIDTH_UINT16, offset, uint64_t(1), value);
    return call32(at<efi_pci_io_layout<uint32_t>>(pci_io)->*member32, lo(pci_io),
                  EFI_PCI_IO_WIDTH_UINT16, offset, 1u, lo(addr(value)));
}

} // namespace

efi_status efi_pci_io_read16(uint64_t pci_io, uint32_t offset, uint16_t *value) {
    return pci_config16(&efi_pci_io_layout<uint64_t>::pci_read,
                        &efi_pci_io_layout<uint32_t>::pci_read, pci_io, offset, value);
}

efi_status efi_pci_io_write16(uint64_t pci_io, uint32_t offset, const uint16_t *value) {
    return pci_config16(&efi_pci_io_layout<uint64_t>::pci_write,
                        &efi_pci_io_layout<uint32_t>::pci_write, pci_io, offset, value);
}

efi_status efi_pci_io_get_location(uint64_t pci_io, uint64_t *segment, uint64_t *bus,
                                   uint64_t *device, uint64_t *function) {
    if (efi_is_64bit())
        return call64(at<efi_pci_io_layout<uint64_t>>(pci_io)->get_location, pci_io, segment, bus,
                      device, function);
    *segment = *bus = *device = *function = 0;
    return call32(at<efi_pci_io_layout<uint32_t>>(pci_io)->get_location, lo(pci_io),
                  lo(addr(segment)), lo(addr(bus)), lo(addr(device)), lo(addr(function)));
}

uint64_t efi_pci_io_rom_size(uint64_t pci_io) {
    if (efi_is_64bit()) return at<efi_pci_io_layout<uint64_t>>(pci_io)->rom_size;
    return at<efi_pci_io_layout<uint32_t>>(pci_io)->rom_size;
}

uint64_t efi_pci_io_rom_image(uint64_t pci_io) {
    if (efi_is_64bit()) return at<efi_pci_io_layout<uint64_t>>(pci_io)->rom_image;
    return at<efi_pci_io_layout<uint32_t>>(pci_io)->rom_image;
}

uint64_t efi_apple_properties_version(uint64_t protocol) {
    if (efi_is_64bit()) return at<efi_apple_properties_layout<uint64_t>>(protocol)->version;
    return at<efi_apple_properties_layout<uint32_t>>(protocol)->version;
}

efi_status efi_apple_properties_get_all(uint64_t protocol, void *buffer, uint32_t *size) {
    if (efi_is_64bit())
        return call64(at<efi_apple_properties_layout<uint64_t>>(protocol)->get_all, protocol,
                      buffer, size);
    return call32(at<efi_apple_properties_layout<uint32_t>>(protocol)->get_all, lo(protocol),
                  lo(addr(buffer)), lo(addr(size)));
}
