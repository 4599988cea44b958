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
