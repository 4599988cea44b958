// A simulated 64-bit UEFI firmware for the stub's host tests: a system table
// whose boot services work over a simulated physical memory map, pool memory
// from the host heap, configuration tables, protocols by GUID, a console that
// records what is printed, and an Exit that throws so the test can see it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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
    std::string console_text() const; // all output, UTF-16 units narrowed
    std::string said() const;         // the same without the console's CRs
    std::vector<std::string> calls;
    std::vector<std::string> calls_after_failed_exit;
    std::vector<std::string> calls_after_exit;
    std::vector<uint64_t> allocate_pages_limits;
    bool boot_services_exited = false;
    bool exit_boot_services_failed = false;
    size_t pools_outstanding() const { return pools_.size(); }
    size_t pool_size(uint64_t address) const;
    std::vector<size_t> pool_sizes() const;

    static firmware *current;

    // ---- RAM disk, handles, TPM, RNG, variables ----
    // Handles of LocateHandle: those offering the protocol, in the order added.
    void add_handle(uint64_t handle, const efi_guid &guid, uint64_t interface);
    // Handles the filling LocateHandle call leaves out (the probe counts them).
    unsigned locate_handle_fill_drops = 0;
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

    efi_status locate_handle(uint32_t type, const efi_guid *guid, uint64_t *size, uint64_t *buffer);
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
    std::vector<region> regions_;
    std::map<uint64_t, size_t> pools_;
    std::vector<std::vector<uint8_t>> images_;
    uint64_t map_key_ = 1;
    uint32_t desc_size_ = 48;
    uint64_t arena_ = 0;
    uint64_t arena_size_ = 0;

    std::vector<std::pair<uint64_t, std::string>> handle_order_;
    std::map<uint64_t, std::vector<uint8_t>> device_paths_;
    std::deque<std::pair<efi_load_file2_layout<uint64_t>, load_file2_script>> load_file2_;
    efi_simple_file_system_layout<uint64_t> file_system_{};
    std::deque<std::pair<efi_tcg2_layout<uint64_t>, tcg2_script>> tcg2_;
    std::deque<std::pair<efi_rng_protocol_layout<uint64_t>, rng_script>> rng_;
};

std::string guid_key(const efi_guid &g);

std::u16string u16(const std::string &ascii);
// A NUL-terminated UTF-16 string of the stub.
std::u16string u16_of(const efi_char16 *text);

// One memory descriptor written as firmware writes it: the record, and the
// rest of the stride filled with bytes the stub must not read.
void put_descriptor(uint8_t *at, uint32_t stride, const region &r);

} // namespace efi_sim
