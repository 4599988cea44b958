// The UEFI firmware interface as the stub uses it. Every table is written once
// as a template over the width of the firmware's pointers and UINTNs: P is
// uint64_t for 64-bit firmware and uint32_t for 32-bit firmware, so the same
// definition gives both layouts and the call rule picks one at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

// 64-bit UEFI firmware uses the Microsoft calling convention. A function pointer declared without
// this would pass its arguments in the System V registers, where the firmware does not look for
// them.
#define EFIAPI __attribute__((ms_abi))

using efi_status = uint64_t;
using efi_char16 = uint16_t;

// The error flag is the top bit of a UINTN, so 32-bit firmware has it at bit 31. Its 0x8000000e
// equals EFI_NOT_FOUND here only once that bit has been moved up to bit 63.
constexpr efi_status EFI_ERROR_BIT = 1ull << 63;
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Often a cue rather than a failure: calls such as GetMemoryMap return it together with the size
// they need, and the caller tries again with a larger buffer.
constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// The first three fields are little-endian integers and data4 is plain bytes, so a GUID beginning
// 5b1b31a1 lies in memory as a1 31 1b 5b.
struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// Compares by field so that it also works in constant expressions. The members fill the 16 bytes
// without padding, so nothing is left uncompared.
constexpr bool operator==(const efi_guid &a, const efi_guid &b) {
    for (int i = 0; i < 8; i++)
        if (a.data4[i] != b.data4[i]) return false;
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3;
}

constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// Looked up among the configuration table entries of the system table, not through a protocol
// call.
constexpr efi_guid DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr efi_guid BOOT_MEMMAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr efi_guid APPLE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

// Signatures are compared as integers. Being little-endian, the lowest byte, 0x49, is the first
// character in memory, the "I".
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"
constexpr uint64_t DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;     // "DXE_SERV"

// Decides how AllocatePages reads the address passed in: ignored, the highest address the block
// may reach, or the exact start wanted. The address obtained comes back in the same variable.
enum efi_allocate_type : uint32_t {
    EFI_ALLOCATE_ANY_PAGES = 0,
    EFI_ALLOCATE_MAX_ADDRESS = 1,
    EFI_ALLOCATE_ADDRESS = 2,
};

// The numbers are fixed by UEFI and appear in efi_memory_descriptor::type. That field is a plain
// uint32_t because firmware may also report OEM or OS-defined types outside this list, so code
// that switches on it needs a default.
enum efi_memory_type : uint32_t {
    EFI_RESERVED_MEMORY_TYPE = 0,
    EFI_LOADER_CODE = 1,
    EFI_LOADER_DATA = 2,
    EFI_BOOT_SERVICES_CODE = 3,
    EFI_BOOT_SERVICES_DATA = 4,
    EFI_RUNTIME_SERVICES_CODE = 5,
    EFI_RUNTIME_SERVICES_DATA = 6,
    EFI_CONVENTIONAL_MEMORY = 7,
    EFI_UNUSABLE_MEMORY = 8,
    EFI_ACPI_RECLAIM_MEMORY = 9,
    EFI_ACPI_MEMORY_NVS = 10,
    EFI_MEMORY_MAPPED_IO = 11,
    EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
    EFI_PAL_CODE = 13,
    EFI_PERSISTENT_MEMORY = 14,
};

// In a memory map descriptor the cacheability bits say what the memory supports, not how it is
// mapped at the moment.
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
// The same bit as EFI_MEMORY_SPECIFIC_PURPOSE in the placement code: 1 << 18 is 0x40000.
constexpr uint64_t EFI_MEMORY_SP = 1ull << 18;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 1ull << 20;

// The unit of number_of_pages whatever page size the processor maps with: 0x200 pages are 2 MiB.
constexpr uint64_t EFI_PAGE_SIZE = 4096;

// Descriptors come with the firmware's stride (desc_size), which may exceed
// this record.
struct efi_memory_descriptor {
    uint32_t type;
    // Spells out the gap that puts physical_start at offset 8.
    uint32_t pad;
    uint64_t physical_start;
    uint64_t virtual_start;
    uint64_t number_of_pages;
    uint64_t attribute;
};
// Checks the record, not the stride. With a desc_size of 48 the second descriptor starts at byte
// 48, so indexing an array of this type would read it from the wrong place.
static_assert(sizeof(efi_memory_descriptor) == 40);

struct efi_table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

// One member list gives both layouts because the compiler pads by the width of P. After
// firmware_revision the 64-bit form has a 4-byte gap and the 32-bit form none, which is why
// con_out is at 0x40 in one and 0x2c in the other.
template <typename P> struct efi_system_table_layout {
    efi_table_header hdr;
    P firmware_vendor;
    uint32_t firmware_revision;
    P console_in_handle;
    P con_in;
    P console_out_handle;
    P con_out;
    P standard_error_handle;
    P std_err;
    P runtime_services;
    P boot_services;
    // A UINTN, so its width follows P as the pointers do. It counts the efi_config_table_layout<P>
    // entries at configuration_table.
    P number_of_table_entries;
    P configuration_table;
};
static_assert(offsetof(efi_system_table_layout<uint64_t>, con_out) == 0x40);
static_assert(offsetof(efi_system_table_layout<uint64_t>, boot_services) == 0x60);
static_assert(offsetof(efi_system_table_layout<uint64_t>, configuration_table) == 0x70);
static_assert(offsetof(efi_system_table_layout<uint32_t>, con_out) == 0x2c);
static_assert(offsetof(efi_system_table_layout<uint32_t>, boot_services) == 0x3c);
static_assert(offsetof(efi_system_table_layout<uint32_t>, configuration_table) == 0x44);

// The entry size depends on P, 24 or 20 bytes, so a walk over the table must step by the layout
// that matches the firmware.
template <typename P> struct efi_config_table_layout {
    efi_guid guid;
    P table;
};
static_assert(sizeof(efi_config_table_layout<uint64_t>) == 24);
static_assert(sizeof(efi_config_table_layout<uint32_t>) == 20);

// The order of the members is the interface: a call finds its function by offset alone. Members
// the stub does not use must stay, since removing one shifts those after it. exit_boot_services
// has 26 pointers before it, giving 24 + 26 * 8 = 0xe8 or 24 + 26 * 4 = 0x80.
template <typename P> struct efi_boot_services_layout {
    efi_table_header hdr;
    P raise_tpl;
    P restore_tpl;
    P allocate_pages;
    P free_pages;
    P get_memory_map;
    P allocate_pool;
    P free_pool;
    P create_event;
    P set_timer;
    P wait_for_event;
    P signal_event;
    P close_event;
    P check_event;
    P install_protocol_interface;
    P reinstall_protocol_interface;
    P uninstall_protocol_interface;
    P handle_protocol;
    // Holds no service, but keeps register_protocol_notify and what follows in place.
    P reserved;
    P register_protocol_notify;
    P locate_handle;
    P locate_device_path;
    P install_configuration_table;
    P load_image;
    P start_image;
    P exit;
    P unload_image;
    // Takes the key of the latest get_memory_map. An allocation in between can change the map and
    // make the key stale, so the map has to be fetched last and fetched again if this call refuses
    // the key.
    P exit_boot_services;
    P get_next_monotonic_count;
    // The argument is in microseconds.
    P stall;
    P set_watchdog_timer;
    P connect_controller;
    P disconnect_controller;
    P open_protocol;
    P close_protocol;
    P open_protocol_information;
    P protocols_per_handle;
    P locate_handle_buffer;
    P locate_protocol;
    // Variadic: pairs of GUID and interface pointer, closed by a null pointer.
    P install_multiple_protocol_interfaces;
    P uninstall_multiple_protocol_interfaces;
    P calculate_crc32;
    P copy_mem;
    P set_mem;
    P create_event_ex;
};
static_assert(offsetof(efi_boot_services_layout<uint64_t>, allocate_pages) == 0x28);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, handle_protocol) == 0x98);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, exit_boot_services) == 0xe8);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, locate_protocol) == 0x140);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, exit_boot_services) == 0x80);

// Unlike boot services, these stay callable after ExitBootServices. The placement rule is the
// same: the members before get_variable fix its offset, 24 + 6 * 8 = 0x48.
template <typename P> struct efi_runtime_services_layout {
    efi_table_header hdr;
    P get_time;
    P set_time;
    P get_wakeup_time;
    P set_wakeup_time;
    P set_virtual_address_map;
    P convert_pointer;
    P get_variable;
    P get_next_variable_name;
    P set_variable;
    P get_next_high_monotonic_count;
    P reset_system;
    P update_capsule;
    P query_capsule_capabilities;
    P query_variable_info;
};
static_assert(offsetof(efi_runtime_services_layout<uint64_t>, get_variable) == 0x48);

// Protocol interfaces such as this have no table header; their functions start at offset 0 and
// take the interface itself as first argument. Strings are 16-bit characters ending in a zero one.
template <typename P> struct efi_simple_text_output_layout {
    P reset;
    P output_string;
    P test_string;
    P query_mode;
    P set_mode;
    P set_attribute;
    P clear_screen;
    P set_cursor_position;
    P enable_cursor;
    // Points to data, the current mode record, and is not a function.
    P mode;
};

template <typename P> struct efi_loaded_image_layout {
    uint32_t revision;
    P parent_handle;
    P system_table;
    P device_handle;
    P file_path;
    P reserved;
    // Counted in bytes, while load options for a command line are 16-bit text: 20 here means 10
    // characters. The size is the bound to use, as a terminator is not guaranteed.
    uint32_t load_options_size;
    P load_options;
    P image_base;
    // 64-bit in both layouts. In the 32-bit form image_base ends at 0x24, and alignment moves this
    // field to 0x28.
    uint64_t image_size;
    uint32_t image_code_type;
    uint32_t image_data_type;
    P unload;
};
static_assert(offsetof(efi_loaded_image_layout<uint64_t>, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_layout<uint64_t>, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_layout<uint32_t>, load_options_size) == 0x18);
static_assert(offsetof(efi_loaded_image_layout<uint32_t>, load_options) == 0x1c);

// Set adds the given attributes to a page-aligned range and clear removes them, so making memory
// writable means clearing EFI_MEMORY_RO, and making it executable means clearing EFI_MEMORY_XP.
template <typename P> struct efi_memory_attribute_layout {
    P get_memory_attributes;
    P set_memory_attributes;
    P clear_memory_attributes;
};

// The firmware's table continues after the last member here. Leaving off the tail moves no offset,
// whereas leaving out a member in the middle would.
template <typename P> struct efi_dxe_services_layout {
    efi_table_header hdr;
    P add_memory_space;
    P allocate_memory_space;
    P free_memory_space;
    P remove_memory_space;
    P get_memory_space_descriptor;
    P set_memory_space_attributes;
};

constexpr uint32_t EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;

// Written by the firmware; the stub reads only the first five fields, which
// have the same place in both layouts.
struct efi_gcd_memory_space_descriptor {
    uint64_t base_address;
    uint64_t length;
    // What the range could be given, in contrast to attributes, which is what it has now.
    uint64_t capabilities;
    uint64_t attributes;
    uint32_t gcd_memory_type;
    uint32_t pad;
    // Handles are pointer-sized, so 32-bit firmware places these two differently. At full width
    // the record is still large enough for either firmware to write into.
    uint64_t image_handle;
    uint64_t device_handle;
};

// get_rng takes an optional algorithm GUID; a null one selects the firmware's default.
template <typename P> struct efi_rng_protocol_layout {
    P get_info;
    P get_rng;
};

// ---- RAM disk: LoadFile2, the simple file system and its files ----

constexpr efi_guid ZARKU_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Called with no buffer, load_file answers EFI_BUFFER_TOO_SMALL and the size needed; a second call
// with a buffer of that size loads the data.
template <typename P> struct efi_load_file2_layout {
    P load_file;
};

template <typename P> struct efi_simple_file_system_layout {
    // Being 64-bit in both layouts, this puts open_volume at 8 for either width.
    uint64_t revision;
    P open_volume;
};
static_assert(offsetof(efi_simple_file_system_layout<uint64_t>, open_volume) == 8);
static_assert(offsetof(efi_simple_file_system_layout<uint32_t>, open_volume) == 8);

// open_volume yields the root directory as one of these, and open on a directory yields another
// for the named file. Each one obtained stays open until its own close is called.
template <typename P> struct efi_file_layout {
    uint64_t revision;
    P open;
    P close;
    P delete_file;
    // The size is passed by pointer: room in the buffer going in, bytes read coming out. At the
    // end of a file it comes back as 0.
    P read;
    P write;
    P get_position;
    P set_position;
    P get_info;
    P set_info;
    P flush;
};
static_assert(offsetof(efi_file_layout<uint64_t>, open) == 0x08);
static_assert(offsetof(efi_file_layout<uint64_t>, close) == 0x10);
static_assert(offsetof(efi_file_layout<uint64_t>, read) == 0x20);
static_assert(offsetof(efi_file_layout<uint64_t>, get_info) == 0x40);
static_assert(offsetof(efi_file_layout<uint32_t>, open) == 0x08);
static_assert(offsetof(efi_file_layout<uint32_t>, close) == 0x0c);
static_assert(offsetof(efi_file_layout<uint32_t>, read) == 0x14);
static_assert(offsetof(efi_file_layout<uint32_t>, get_info) == 0x24);

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

// The same in both layouts: every field is 64-bit or a time record.
struct efi_file_info {
    // Size of this record including the name, not of the file; file_size is the length of the
    // contents.
    uint64_t size;
    uint64_t file_size;
    uint64_t physical_size;
    uint8_t create_time[16];
    uint8_t last_access_time[16];
    uint8_t modification_time[16];
    uint64_t attribute;
    // Not counted in sizeof, so a buffer for get_info needs room beyond the 80 bytes before it:
    // three 8-byte sizes, three 16-byte times and the 8-byte attribute.
    efi_char16 file_name[];
};
static_assert(offsetof(efi_file_info, file_size) == 8);
static_assert(offsetof(efi_file_info, file_name) == 80);

// ---- TPM: the TCG2 protocol and its tables ----

constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr efi_guid TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// Events logged after the first get_event_log call are also recorded in this table, so a log
// copied earlier can be completed from it.
constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// The 1.2 format carries SHA-1 digests alone, while the TCG 2 format holds a digest per active
// algorithm. The two have different record layouts, so a log must be parsed in the format it was
// requested in.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

template <typename P> struct efi_tcg2_layout {
    P get_capability;
    P get_event_log;
    // Hashes the data, extends the PCR and appends the event in one call.
    P hash_log_extend_event;
    P submit_command;
    P get_active_pcr_banks;
    P set_active_pcr_banks;
    P get_result_of_set_active_pcr_banks;
};
static_assert(offsetof(efi_tcg2_layout<uint64_t>, get_event_log) == 0x08);
static_assert(offsetof(efi_tcg2_layout<uint64_t>, hash_log_extend_event) == 0x10);
static_assert(offsetof(efi_tcg2_layout<uint32_t>, get_event_log) == 0x04);
static_assert(offsetof(efi_tcg2_layout<uint32_t>, hash_log_extend_event) == 0x08);

// ---- Random seed ----

constexpr efi_guid RNG_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// Asks for unprocessed entropy. Firmware that does not offer the algorithm answers
// EFI_UNSUPPORTED.
constexpr efi_guid EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
static_assert(offsetof(efi_rng_protocol_layout<uint64_t>, get_rng) == 0x08);
static_assert(offsetof(efi_rng_protocol_layout<uint32_t>, get_rng) == 0x04);

// ---- Variables: Secure Boot state and the memory-overwrite request ----

constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr efi_guid SHIM_LOCK_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr efi_guid MEMORY_ONLY_RESET_CONTROL_GUID = {
    0xe20939be, 0x32d4, 0x41be, {0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29}};

// Combined with OR for set_variable: a variable that survives a reset and is visible to the
// running system needs 1 | 2 | 4 = 7. Runtime access is valid only together with boot-service
// access.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

static_assert(offsetof(efi_runtime_services_layout<uint64_t>, set_variable) == 0x58);
static_assert(offsetof(efi_runtime_services_layout<uint32_t>, get_variable) == 0x30);
static_assert(offsetof(efi_runtime_services_layout<uint32_t>, set_variable) == 0x38);

// ---- Handles by device path ----

static_assert(offsetof(efi_boot_services_layout<uint64_t>, locate_device_path) == 0xb8);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, locate_device_path) == 0x68);
// ---- Display, PCI devices, Apple properties ----

constexpr uint32_t EFI_LOCATE_BY_PROTOCOL = 2;
static_assert(offsetof(efi_boot_services_layout<uint64_t>, create_event) == 0x50);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, set_timer) == 0x58);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, wait_for_event) == 0x60);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, close_event) == 0x70);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, locate_handle) == 0xb0);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, stall) == 0xf8);
static_assert(offsetof(efi_boot_services_layout<uint64_t>, disconnect_controller) == 0x110);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, create_event) == 0x34);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, set_timer) == 0x38);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, wait_for_event) == 0x3c);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, close_event) == 0x44);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, locate_handle) == 0x64);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, stall) == 0x88);
static_assert(offsetof(efi_boot_services_layout<uint32_t>, disconnect_controller) == 0x94);
static_assert(offsetof(efi_system_table_layout<uint64_t>, con_in) == 0x30);
static_assert(offsetof(efi_system_table_layout<uint32_t>, con_in) == 0x24);

// Creates a timer event, which does nothing until set_timer arms it. EFI_TIMER_RELATIVE counts
// from now in units of 100 ns, so one second is 10,000,000.
constexpr uint32_t EFI_EVT_TIMER = 0x80000000;
constexpr uint32_t EFI_TIMER_RELATIVE = 2;

constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

template <typename P> struct efi_gop_layout {
    P query_mode;
    P set_mode;
    P blt;
    // Points to an efi_gop_mode_layout of the same width, which in turn points to the mode
    // information.
    P mode;
};
static_assert(offsetof(efi_gop_layout<uint64_t>, mode) == 0x18);
static_assert(offsetof(efi_gop_layout<uint32_t>, mode) == 0x0c);

template <typename P> struct efi_gop_mode_layout {
    uint32_t max_mode;
    uint32_t mode;
    P info;
    P size_of_info;
    // A physical address, 64-bit even under 32-bit firmware, so a frame buffer above 4 GiB can
    // still be described.
    uint64_t frame_buffer_base;
    P frame_buffer_size;
};
static_assert(offsetof(efi_gop_mode_layout<uint64_t>, info) == 0x08);
static_assert(offsetof(efi_gop_mode_layout<uint64_t>, frame_buffer_base) == 0x18);
static_assert(offsetof(efi_gop_mode_layout<uint32_t>, info) == 0x08);
static_assert(offsetof(efi_gop_mode_layout<uint32_t>, size_of_info) == 0x0c);
static_assert(offsetof(efi_gop_mode_layout<uint32_t>, frame_buffer_base) == 0x10);

// The same in both layouts.
struct efi_gop_mode_info {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    // Decides which other fields count: the four masks are meaningful for the bit-mask format
    // only, and the blt-only format has no linear frame buffer to draw in.
    int32_t pixel_format;
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
    // May exceed horizontal_resolution, so rows must be stepped by this value. A 1366-pixel mode
    // with 1376 per line has rows 5504 bytes apart at 4 bytes a pixel.
    uint32_t pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_info) == 36);
static_assert(offsetof(efi_gop_mode_info, pixel_format) == 12);
static_assert(offsetof(efi_gop_mode_info, pixels_per_scan_line) == 32);

// The older display protocol. Its get_mode returns resolution, depth and refresh rate but no frame
// buffer address.
template <typename P> struct efi_uga_draw_layout {
    P get_mode;
    P set_mode;
    P blt;
};

template <typename P> struct efi_simple_text_input_layout {
    P reset;
    P read_key_stroke;
    // An event to hand to wait_for_event, not a function to call. The key itself is then fetched
    // with read_key_stroke.
    P wait_for_key;
};
static_assert(offsetof(efi_simple_text_input_layout<uint64_t>, wait_for_key) == 0x10);
static_assert(offsetof(efi_simple_text_input_layout<uint32_t>, wait_for_key) == 0x08);

// Keys without a character, such as the arrows, set scan_code and leave unicode_char at 0.
struct efi_input_key {
    uint16_t scan_code;
    efi_char16 unicode_char;
};

// The read and write pairs for memory, I/O and configuration space are written flat, which gives
// the same offsets as nested pairs.
template <typename P> struct efi_pci_io_layout {
    P poll_mem;
    P poll_io;
    P mem_read;
    P mem_write;
    P io_read;
    P io_write;
    P pci_read;
    P pci_write;
    P copy_mem;
    P map;
    P unmap;
    P allocate_buffer;
    P free_buffer;
    P flush;
    P get_location;
    P attributes;
    P get_bar_attributes;
    P set_bar_attributes;
    // Eighteen pointers come before it, giving 18 * 8 = 0x90 or 18 * 4 = 0x48. Both are multiples
    // of 8, so no padding appears in either layout.
    uint64_t rom_size;
    P rom_image;
};
static_assert(offsetof(efi_pci_io_layout<uint64_t>, pci_read) == 0x30);
static_assert(offsetof(efi_pci_io_layout<uint64_t>, pci_write) == 0x38);
static_assert(offsetof(efi_pci_io_layout<uint64_t>, get_location) == 0x70);
static_assert(offsetof(efi_pci_io_layout<uint64_t>, rom_size) == 0x90);
static_assert(offsetof(efi_pci_io_layout<uint64_t>, rom_image) == 0x98);
static_assert(offsetof(efi_pci_io_layout<uint32_t>, pci_read) == 0x18);
static_assert(offsetof(efi_pci_io_layout<uint32_t>, pci_write) == 0x1c);
static_assert(offsetof(efi_pci_io_layout<uint32_t>, get_location) == 0x38);
static_assert(offsetof(efi_pci_io_layout<uint32_t>, rom_size) == 0x48);
static_assert(offsetof(efi_pci_io_layout<uint32_t>, rom_image) == 0x50);

// A code for the access width, not a number of bytes. The count given to pci_read is in these
// units, so a count of 2 transfers 4 bytes.
constexpr uint32_t EFI_PCI_IO_WIDTH_UINT16 = 1;

template <typename P> struct efi_apple_properties_layout {
    // Data rather than a function, but as wide as P, so get_all is the fifth slot, at 4 * 8 = 0x20
    // or 4 * 4 = 0x10.
    P version;
    P get;
    P set;
    P del;
    P get_all;
};
static_assert(offsetof(efi_apple_properties_layout<uint64_t>, get_all) == 0x20);
static_assert(offsetof(efi_apple_properties_layout<uint32_t>, get_all) == 0x10);
