// A simulated 32-bit UEFI firmware: its tables use the 32-bit layouts and lie,
// with all its memory, below 4 GiB. Its "routines" are ids that the test
// double of firmware_call32_thunk dispatches; the memory map, handles and
// console are kept by an efi_sim::firmware behind it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "efi.h"
#include "efi_sim.h"

namespace efi_sim32 {

// One call as the thunk received it: the routine id and the eight 32-bit slots.
struct call {
    uint32_t routine;
    uint32_t slots[8];
};

// Routine ids, one per service the stub calls.
enum routine : uint32_t {
    ALLOCATE_PAGES = 0x5100,
    FREE_PAGES,
    GET_MEMORY_MAP,
    ALLOCATE_POOL,
    FREE_POOL,
    HANDLE_PROTOCOL,
    LOCATE_PROTOCOL,
    INSTALL_CONFIGURATION_TABLE,
    EXIT_BOOT_SERVICES,
    EXIT,
    GET_VARIABLE,
    OUTPUT_STRING,
    LOCATE_HANDLE,
    LOCATE_DEVICE_PATH,
    ROUTINE_END
};

struct range {
    uint64_t start, end;
};

class firmware {
  public:
    // Arena pages lie below 4 GiB; high_pages of conventional memory are
    // described at 4 GiB, which this firmware must never hand out.
    explicit firmware(uint64_t arena_size = 96ull << 20, uint64_t high_pages = 0x10000);
    ~firmware();
    firmware(const firmware &) = delete;
    firmware &operator=(const firmware &) = delete;

    uint32_t system_table() const { return low(systab_); }
    efi_sim::firmware &base() { return base_; }

    // Memory of the firmware's own, for what a test places there.
    void *carve(size_t bytes);
    uint32_t make_loaded_image(const std::u16string &options);
    void install_table(const efi_guid &guid, uint32_t table);
    void add_protocol(const efi_guid &guid, uint32_t interface);
    // A handle carrying the protocol, found by LocateHandle.
    void add_handle(uint32_t handle, const efi_guid &guid, uint32_t interface);

    // Where the stub's pointers may point besides the arena.
    void allow(range r) { allowed_.push_back(r); }
    bool inside(uint64_t address, uint64_t bytes) const;

    // What the stub did.
    std::vector<call> calls;
    std::vector<range> allocations; // pages granted, pools included
    std::vector<std::string> bad_slots;

    efi_status dispatch(const call &c);
    static firmware *current;

  private:
    template <typename T> static uint32_t low(const T *p) { return uint32_t(uintptr_t(p)); }
    template <typename T> T *ptr(const call &c, int slot, uint64_t bytes = sizeof(T));
    void put32(const call &c, int slot, uint64_t value);

    efi_sim::firmware base_;
    uint8_t *arena_;
    uint64_t arena_size_;
    uint64_t used_ = 0; // bytes of the arena's head taken by carve
    std::vector<range> allowed_;
    std::map<uint32_t, uint64_t> pools_; // address -> pages
    std::vector<std::pair<efi_guid, uint32_t>> handles_;
    efi_system_table_layout<uint32_t> *systab_;
    efi_boot_services_layout<uint32_t> *bs_;
    efi_runtime_services_layout<uint32_t> *rt_;
    efi_simple_text_output_layout<uint32_t> *con_out_;
    efi_config_table_layout<uint32_t> *tables_;
    std::u16string vendor_ = u"Zarku 32-bit sim";
};

} // namespace efi_sim32
