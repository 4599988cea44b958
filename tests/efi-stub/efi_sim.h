// A simulated 64-bit UEFI firmware for the stub's host tests: a system table
// whose boot services work over a simulated physical memory map, pool memory
// from the host heap, configuration tables, protocols by GUID, a console that
// records what is printed, and an Exit that throws so the test can see it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "boot_block.h"
#include "efi.h"

namespace efi_sim {

// Thrown by Exit, by the stub's halt and by its jump to the kernel.
struct exited {
    efi_status status;
};
struct halted {};
struct kernel_entered {
    uint64_t entry;
    boot_block *block;
};

struct region {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    uint64_t attribute;
    uint64_t end() const { return start + pages * EFI_PAGE_SIZE; }
};

struct gcd_descriptor {
    uint64_t base, length, attributes;
    uint32_t type;
};

constexpr uint64_t IMAGE_HANDLE = 0x1234000;

// ---- RAM disk sources (efi_sim_files.cpp) ----

// A file of the simulated volume. Read hands out at most what was asked;
// scripted counts and statuses replace that, one per call, while they last.
struct sim_file {
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> reported_size; // FileSize of GetInfo; none: bytes.size()
    efi_status open_status = EFI_SUCCESS;
    efi_status info_status = EFI_SUCCESS;
    std::deque<uint64_t> read_counts;
    std::deque<efi_status> read_statuses;
};

// The RAM disk's LoadFile2 driver.
struct load_file2_script {
    std::vector<uint8_t> bytes;
    efi_status probe_status = EFI_BUFFER_TOO_SMALL;
    std::optional<uint64_t> probe_size; // none: bytes.size()
    efi_status fill_status = EFI_SUCCESS;
    std::optional<uint64_t> fill_size; // size written back by the fill; none: bytes.size()
    std::vector<uint64_t> sizes_in;
    std::vector<uint64_t> remaining_paths; // device path each call was given
};

// ---- TPM (efi_sim_tcg.cpp) ----

struct tcg2_script {
    struct hash_call {
        uint64_t flags, data, length;
        std::vector<uint8_t> event;
    };
    std::vector<hash_call> hash_calls;
    efi_status hash_status = EFI_SUCCESS;
    // The log per format (1 and 2); no bytes: that format is not offered.
    std::vector<uint8_t> log[3];
    uint64_t last_entry[3] = {0, 0, 0}; // offset in the log; all ones: a last entry of 0
    efi_status log_status[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
    std::vector<uint32_t> formats_asked;
};

// A crypto-agile event log: the first event (in the TCG 1.2 layout) with
// its algorithm list, then events with one digest per algorithm. Offsets
// are kept so that tests can break single fields.
struct tcg_log {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint16_t, uint16_t>> algorithms; // id, digest size
    size_t spec_event_size_at = 0, algorithm_count_at = 0;
    std::vector<size_t> events;

    explicit tcg_log(std::vector<std::pair<uint16_t, uint16_t>> algorithms);
    // Appends an event; its digests are filled with the byte `digest`.
    size_t add(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data,
               uint8_t digest = 0x11);
    // One event alone, for a final-events table.
    std::vector<uint8_t> event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data) const;
    size_t last() const { return events.empty() ? 0 : events.back(); }
};

// A TCG 1.2 event: PCR, type, 20-byte digest, size, data.
std::vector<uint8_t> tcg12_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data);

void put_le(std::vector<uint8_t> &v, size_t at, uint64_t value, int bytes);

// ---- RNG and variables (efi_sim_rng.cpp, efi_sim_vars.cpp) ----

struct rng_script {
    // Status per algorithm: "raw", "default" or any other GUID as 16 bytes.
    std::map<std::string, efi_status> status;
    uint8_t next_byte = 1;
    struct call {
        std::string algorithm;
        uint64_t size;
    };
    std::vector<call> calls;
};

struct variable {
    uint32_t attributes;
    std::vector<uint8_t> bytes;
};

struct set_variable_call {
    std::u16string name;
    efi_guid vendor;
    uint32_t attributes;
    std::vector<uint8_t> bytes;
};

struct freed_pool {
    uint64_t address;
    std::vector<uint8_t> bytes; // what the buffer held when it was freed
};

// ---- Display, PCI devices, Apple properties (efi_sim_handles.cpp,
// efi_sim_gop.cpp, efi_sim_pci.cpp) ----

// A GOP instance: its modes, the current one, and what it was asked.
struct sim_gop {
    std::vector<efi_gop_mode_info> modes;
    uint32_t current = 0;
    uint64_t frame_buffer_base = 0x80000000;
    std::set<uint32_t> query_fails;          // QueryMode returns EFI_DEVICE_ERROR
    std::set<uint32_t> query_null;           // success with no record
    std::map<uint32_t, uint64_t> query_size; // SizeOfInfo other than the record's
    efi_status set_mode_status = EFI_SUCCESS;
    bool no_mode = false; // Mode pointer 0
    bool no_info = false; // Mode->Info 0
    std::vector<uint32_t> query_calls, set_mode_calls;
    // What the stub sees.
    efi_gop_layout<uint64_t> protocol{};
    efi_gop_mode_layout<uint64_t> mode{};
    efi_gop_mode_info info{};
    void sync(); // Mode and Info from current
};

struct sim_uga {
    uint32_t width = 0, height = 0;
    efi_status status = EFI_SUCCESS;
    unsigned calls = 0;
    efi_uga_draw_layout<uint64_t> protocol{};
};

// A PCI function: its configuration space (little-endian bytes), location
// and ROM as the PCI I/O protocol shows them.
struct sim_pci_function {
    uint64_t handle = 0;
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    uint8_t config[256] = {};
    std::vector<uint8_t> rom;
    std::optional<uint64_t> rom_size; // RomSize other than rom.size()
    bool rom_null = false;
    std::map<uint32_t, efi_status> read_status; // by offset
    efi_status write_status = EFI_SUCCESS;
    efi_status location_status = EFI_SUCCESS;
    std::vector<std::pair<uint32_t, uint16_t>> writes;
    efi_pci_io_layout<uint64_t> protocol{};
    uint16_t config16(uint32_t offset) const {
        return uint16_t(config[offset] | config[offset + 1] << 8);
    }
    // RomSize and RomImage from rom, rom_size and rom_null.
    void sync_rom() {
        protocol.rom_size = rom_size.value_or(rom.size());
        protocol.rom_image = rom_null ? 0 : uint64_t(uintptr_t(rom.data()));
    }
    void set_config16(uint32_t offset, uint16_t v) {
        config[offset] = uint8_t(v);
        config[offset + 1] = uint8_t(v >> 8);
    }
};

// Apple properties: one scripted answer per get_all call.
struct apple_script {
    struct answer {
        efi_status status;
        uint32_t size;
        std::vector<uint8_t> bytes;
    };
    std::deque<answer> answers; // none left: EFI_DEVICE_ERROR
    struct call {
        bool buffer;
        uint32_t size_in;
    };
    std::vector<call> calls;
    efi_apple_properties_layout<uint64_t> protocol{}; // version 0x10000 unless changed
};

// Console input: a key that arrives at a simulated time, if ever.
struct con_in_script {
    std::optional<uint64_t> key_at_us;
    efi_input_key key{0, u'k'};
    efi_status read_status = EFI_SUCCESS;
    unsigned reads = 0;
    efi_simple_text_input_layout<uint64_t> protocol{};
};

constexpr uint64_t WAIT_FOR_KEY_EVENT = 0xe7e70001;

class firmware {
  public:
    firmware();
    ~firmware();
    firmware(const firmware &) = delete;
    firmware &operator=(const firmware &) = delete;

    uint64_t system_table() const { return uint64_t(uintptr_t(&systab_)); }
    efi_system_table_layout<uint64_t> &systab() { return systab_; }

    // Host memory that the stub may touch: page-aligned, described by the
    // simulated map as the caller says (add_region over arena addresses).
    uint64_t arena() const { return arena_; }
    uint64_t arena_size() const { return arena_size_; }

    void add_region(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute = 0);
    std::vector<region> &regions() { return regions_; }
    void set_desc_size(uint32_t size) { desc_size_ = size; }
    uint32_t desc_size() const { return desc_size_; }
    uint64_t map_key() const { return map_key_; }
    void bump_map_key() { map_key_++; }

    void set_vendor(const std::u16string &vendor, uint32_t revision);
    void install_table(const efi_guid &guid, uint64_t table);
    uint64_t find_table(const efi_guid &guid) const;
    size_t table_count() const { return tables_.size(); }
    void add_protocol(const efi_guid &guid, uint64_t interface) {
        protocols_[key(guid)] = interface;
    }
    void add_handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t interface) {
        handle_protocols_[{handle, key(guid)}] = interface;
    }
    uint64_t make_loaded_image(const std::u16string &options);
    uint64_t make_loaded_image_raw(uint64_t options, uint32_t size);

    // The next calls of a service (by name) return these statuses instead.
    void fail(const std::string &service, efi_status status, unsigned count = 1);
    // The same after that many more calls of it went through.
    void fail_later(const std::string &service, unsigned pass, efi_status status);
    // Called before ExitBootServices looks at the key.
    std::function<void()> before_exit_boot_services;

    // Memory-attribute protocol and DXE services, installed on request.
    void install_memory_attribute_protocol();
    void install_dxe_services(std::vector<gcd_descriptor> descriptors,
                              uint64_t signature = DXE_SERVICES_SIGNATURE);
    struct attribute_call {
        std::string op;
        uint64_t base, length, attributes;
    };
    std::vector<attribute_call> attribute_calls;

    // What the stub did.
    std::vector<std::u16string> console;
    std::string console_text() const;  // all output, UTF-16 units narrowed
    std::string console_lines() const; // the same without the CRs of line ends
    std::vector<std::string> calls;
    size_t call_count(const std::string &service) const {
        return size_t(std::count(calls.begin(), calls.end(), service));
    }
    std::vector<std::string> calls_after_failed_exit;
    std::vector<std::string> calls_after_exit;
    std::vector<uint64_t> allocate_pages_limits;
    bool boot_services_exited = false;
    bool exit_boot_services_failed = false;
    size_t pools_outstanding() const { return pools_.size(); }
    size_t pool_size(uint64_t address) const;
    std::vector<size_t> pool_sizes() const;

    // ---- Display, PCI devices, Apple properties ----
    // Handles of LocateHandle: those offering the protocol, in the order added.
    void add_handle(uint64_t handle, const efi_guid &guid, uint64_t interface);
    // Handles the filling LocateHandle call leaves out (the probe counts them).
    unsigned locate_handle_fill_drops = 0;
    efi_status locate_handle(uint32_t type, const efi_guid *guid, uint64_t *size, uint64_t *buffer);
    sim_gop &add_gop(uint64_t handle, std::vector<efi_gop_mode_info> modes, uint32_t current = 0,
                     bool console_out = false);
    sim_uga &add_uga(uint64_t handle, uint32_t width, uint32_t height);
    sim_pci_function &add_pci_function(uint64_t handle, uint64_t bus, uint64_t device,
                                       uint64_t function, uint16_t class_code,
                                       uint16_t command = 0x0007);
    apple_script &install_apple_properties();
    con_in_script &install_con_in();
    std::vector<uint64_t> disconnected;
    std::vector<uint64_t> pool_requests; // sizes asked of AllocatePool
    // Simulated time, moved by timers and Stall.
    uint64_t now_us = 0;
    std::vector<uint64_t> stalls;
    size_t events_open() const { return timers_.size(); }
    // Pool memory handed out by the firmware itself (counted, not logged).
    uint64_t firmware_pool(size_t size);
    efi_status create_event(uint32_t type, uint64_t *event);
    efi_status set_timer(uint64_t event, uint32_t type, uint64_t trigger);
    efi_status wait_for_event(uint64_t count, const uint64_t *events, uint64_t *index);
    efi_status close_event(uint64_t event);
    efi_status stall(uint64_t us);
    efi_status disconnect_controller(uint64_t handle);
    void install_device_services();
    std::map<uint64_t, sim_gop *> gop_by_protocol;
    std::map<uint64_t, sim_uga *> uga_by_protocol;
    std::map<uint64_t, sim_pci_function *> pci_by_protocol;
    con_in_script *con_in = nullptr;
    apple_script *apple = nullptr;

    static firmware *current;

    // ---- RAM disk, TPM, RNG, variables ----
    void set_device_path(uint64_t handle, std::vector<uint8_t> path);
    load_file2_script &install_initrd_load_file2(uint64_t handle = 0x6000);
    // A simple file system on the device handle; the files are looked up by
    // the name as opened.
    void install_file_system(uint64_t device_handle);
    std::map<std::u16string, sim_file> files;
    std::vector<std::u16string> opened;
    std::vector<uint64_t> read_requests;
    int files_open = 0; // the volume included
    tcg2_script &install_tcg2();
    rng_script &install_rng();
    std::map<std::pair<std::u16string, std::string>, variable> variables;
    void set_variable_value(const std::u16string &name, const efi_guid &vendor,
                            uint32_t attributes, std::vector<uint8_t> bytes);
    std::vector<set_variable_call> set_variable_calls;
    std::vector<freed_pool> freed_pools;
    std::vector<std::pair<uint64_t, uint64_t>> freed_pages; // address, pages
    uint64_t loader_data_pages() const;

    efi_status locate_device_path(const efi_guid *guid, uint64_t *path, uint64_t *handle);
    efi_status get_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                            uint64_t *size, void *data);
    efi_status set_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t attributes,
                            uint64_t size, const void *data);

    // Service bodies (called from the ms_abi entry points).
    efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                              uint64_t *address);
    efi_status free_pages(uint64_t address, uint64_t pages);
    efi_status get_memory_map(uint64_t *size, void *map, uint64_t *key, uint64_t *desc_size,
                              uint32_t *version);
    efi_status allocate_pool(uint32_t type, uint64_t size, void **buffer);
    efi_status free_pool(void *buffer);
    efi_status handle_protocol(uint64_t handle, const efi_guid *guid, uint64_t *interface);
    efi_status locate_protocol(const efi_guid *guid, uint64_t *interface);
    efi_status install_configuration_table(const efi_guid *guid, uint64_t table);
    efi_status exit_boot_services(uint64_t handle, uint64_t key);
    efi_status output_string(const efi_char16 *text);
    efi_status mem_attr(const char *op, uint64_t base, uint64_t length, uint64_t attributes);
    efi_status get_gcd(uint64_t address, efi_gcd_memory_space_descriptor *d);
    efi_status set_gcd(uint64_t base, uint64_t length, uint64_t attributes);
    bool enter(const char *service, efi_status *forced);

  private:
    static std::string key(const efi_guid &g);
    bool carve(uint64_t start, uint64_t pages, uint32_t type);
    void coalesce();

    efi_system_table_layout<uint64_t> systab_{};
    efi_boot_services_layout<uint64_t> bs_{};
    efi_runtime_services_layout<uint64_t> rt_{};
    efi_simple_text_output_layout<uint64_t> con_out_{};
    efi_memory_attribute_layout<uint64_t> mem_attr_{};
    efi_dxe_services_layout<uint64_t> dxe_{};
    std::vector<gcd_descriptor> gcd_;
    std::u16string vendor_;
    std::vector<efi_config_table_layout<uint64_t>> tables_;
    std::map<std::string, uint64_t> protocols_;
    std::map<std::pair<uint64_t, std::string>, uint64_t> handle_protocols_;
    std::map<std::string, std::deque<efi_status>> failures_;
    std::map<std::string, std::pair<unsigned, efi_status>> later_failures_;
    std::vector<region> regions_;
    std::map<uint64_t, size_t> pools_;
    std::vector<std::vector<uint8_t>> images_;
    uint64_t map_key_ = 1;
    uint32_t desc_size_ = 48;
    uint64_t arena_ = 0;
    uint64_t arena_size_ = 0;

    std::map<uint64_t, std::vector<uint8_t>> device_paths_;
    std::deque<std::pair<efi_load_file2_layout<uint64_t>, load_file2_script>> load_file2_;
    efi_simple_file_system_layout<uint64_t> file_system_{};
    std::deque<std::pair<efi_tcg2_layout<uint64_t>, tcg2_script>> tcg2_;
    std::deque<std::pair<efi_rng_protocol_layout<uint64_t>, rng_script>> rng_;
    std::vector<std::pair<uint64_t, std::string>> handle_order_;
    std::deque<sim_gop> gops_;
    std::deque<sim_uga> ugas_;
    std::deque<sim_pci_function> pci_;
    std::unique_ptr<apple_script> apple_;
    std::unique_ptr<con_in_script> con_in_;
    std::map<uint64_t, std::optional<uint64_t>> timers_; // deadline, once set
    uint64_t next_event_ = 0xe7e71000;
};

std::string guid_key(const efi_guid &g);

std::u16string u16(const std::string &ascii);
// A NUL-terminated UTF-16 string of the stub.
std::u16string u16_of(const efi_char16 *text);

// One memory descriptor written as firmware writes it: the record, and the
// rest of the stride filled with bytes the stub must not read.
void put_descriptor(uint8_t *at, uint32_t stride, const region &r);

} // namespace efi_sim
