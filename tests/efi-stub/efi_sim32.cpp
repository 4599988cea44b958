/*
 * Gives the stub's host tests a 32-bit firmware to call. The constructor maps an arena whose
 * addresses fit in 32 bits, carves the system table and service tables from its head, and fills
 * their function fields with routine ids instead of code addresses. The thunk double packs each
 * call into 32-bit slots and hands it to the current firmware's dispatch, which checks the pointer
 * slots, then answers the call itself or lets base_ do it. Results go back into arena memory as
 * 32-bit values, and the status is narrowed and widened again on return.
 */
#include "efi_sim32.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "efi_mixed.h"

namespace efi_sim32 {

// The thunk double has no object parameter, so it finds its firmware here. The last one
// constructed wins, and destroying it does not bring back an earlier one.
firmware *firmware::current;

namespace {

constexpr uint64_t FOUR_GIB = 1ull << 32;
constexpr size_t FIRMWARE_AREA = 1 << 20; // tables and what tests place
constexpr unsigned MAX_TABLES = 32;

} // namespace

// The arena size must be a multiple of the page size and larger than FIRMWARE_AREA, since the free
// region is computed by subtraction.
firmware::firmware(uint64_t arena_size, uint64_t high_pages) : arena_size_(arena_size) {
    // Addresses must survive the cut to 32 bits in low(), hence MAP_32BIT. The stub dereferences
    // these as ordinary host pointers.
    void *p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED || uintptr_t(p) + arena_size > FOUR_GIB)
        throw std::runtime_error("no memory below 4 GiB");
    arena_ = static_cast<uint8_t *>(p);
    uint64_t start = uintptr_t(arena_);
    // The firmware's own area is boot-services data; the rest is free.
    base_.add_region(start, FIRMWARE_AREA / EFI_PAGE_SIZE, EFI_BOOT_SERVICES_DATA);
    base_.add_region(start + FIRMWARE_AREA, (arena_size - FIRMWARE_AREA) / EFI_PAGE_SIZE,
                     EFI_CONVENTIONAL_MEMORY);
    if (high_pages) base_.add_region(FOUR_GIB, high_pages, EFI_CONVENTIONAL_MEMORY);

    // Placement new puts the tables in the arena, where the stub can reach them by 32-bit address.
    // They are released with the mapping, not deleted.
    systab_ = new (carve(sizeof *systab_)) efi_system_table_layout<uint32_t>{};
    bs_ = new (carve(sizeof *bs_)) efi_boot_services_layout<uint32_t>{};
    rt_ = new (carve(sizeof *rt_)) efi_runtime_services_layout<uint32_t>{};
    con_out_ = new (carve(sizeof *con_out_)) efi_simple_text_output_layout<uint32_t>{};
    tables_ = static_cast<efi_config_table_layout<uint32_t> *>(
        carve(MAX_TABLES * sizeof(efi_config_table_layout<uint32_t>)));
    auto *vendor = static_cast<char16_t *>(carve((vendor_.size() + 1) * 2));
    std::memcpy(vendor, vendor_.c_str(), (vendor_.size() + 1) * 2);

    systab_->hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    systab_->hdr.revision = (2 << 16) | 70;
    systab_->firmware_vendor = low(vendor);
    systab_->boot_services = low(bs_);
    systab_->runtime_services = low(rt_);
    systab_->con_out = low(con_out_);
    systab_->configuration_table = low(tables_);
    // The stub passes these values to the thunk as the routine to call. They are not addresses, so
    // calling one directly would crash.
    bs_->allocate_pages = ALLOCATE_PAGES;
    bs_->free_pages = FREE_PAGES;
    bs_->get_memory_map = GET_MEMORY_MAP;
    bs_->allocate_pool = ALLOCATE_POOL;
    bs_->free_pool = FREE_POOL;
    bs_->handle_protocol = HANDLE_PROTOCOL;
    bs_->locate_protocol = LOCATE_PROTOCOL;
    bs_->install_configuration_table = INSTALL_CONFIGURATION_TABLE;
    bs_->exit_boot_services = EXIT_BOOT_SERVICES;
    bs_->exit = EXIT;
    rt_->get_variable = GET_VARIABLE;
    con_out_->output_string = OUTPUT_STRING;
    bs_->locate_handle = LOCATE_HANDLE;
    bs_->locate_device_path = LOCATE_DEVICE_PATH;
    // Set last, so a constructor that throws leaves the previous firmware current.
    current = this;
}

firmware::~firmware() {
    munmap(arena_, arena_size_);
    if (current == this) current = nullptr;
}

// A bump allocator: nothing is given back before the arena is unmapped. Sizes are rounded up to
// 16, so 20 bytes take 32 and the next block stays aligned.
void *firmware::carve(size_t bytes) {
    bytes = (bytes + 15) & ~size_t(15);
    if (used_ + bytes > FIRMWARE_AREA) throw std::runtime_error("firmware area full");
    void *p = arena_ + used_;
    used_ += bytes;
    return p;
}

uint32_t firmware::make_loaded_image(const std::u16string &options) {
    size_t bytes = options.size() * 2;
    auto *text = static_cast<char16_t *>(carve(bytes + 2));
    std::memcpy(text, options.c_str(), bytes + 2);
    auto *image =
        new (carve(sizeof(efi_loaded_image_layout<uint32_t>))) efi_loaded_image_layout<uint32_t>{};
    image->load_options = low(text);
    // The size leaves out the terminating NUL, although it is copied: "abc" gives 6 with 8 bytes
    // stored.
    image->load_options_size = uint32_t(bytes);
    base_.add_handle_protocol(efi_sim::IMAGE_HANDLE, EFI_LOADED_IMAGE_PROTOCOL_GUID, low(image));
    return low(image);
}

// A GUID already present has its pointer replaced, so each GUID keeps one entry. The map key is
// left alone here; the InstallConfigurationTable routine changes it itself.
void firmware::install_table(const efi_guid &guid, uint32_t table) {
    for (uint32_t i = 0; i < systab_->number_of_table_entries; i++)
        if (tables_[i].guid == guid) {
            tables_[i].table = table;
            return;
        }
    if (systab_->number_of_table_entries == MAX_TABLES) throw std::runtime_error("tables full");
    tables_[systab_->number_of_table_entries++] = {guid, table};
}

void firmware::add_protocol(const efi_guid &guid, uint32_t interface) {
    base_.add_protocol(guid, interface);
}

void firmware::add_handle(uint32_t handle, const efi_guid &guid, uint32_t interface) {
    // Registered twice because LocateHandle is answered from handles_, in the order added, while
    // HandleProtocol is answered by base_.
    handles_.push_back({guid, handle});
    base_.add_handle_protocol(handle, guid, interface);
}

// True if the whole span lies in the arena or in one allowed range; adjoining ranges are not
// joined. Comparing the length with end - address avoids a sum that could wrap. In a range 0x1000
// to 0x2000, address 0x1ff0 passes with 0x10 bytes and fails with 0x20.
bool firmware::inside(uint64_t address, uint64_t bytes) const {
    auto in = [&](uint64_t start, uint64_t end) {
        return address >= start && address <= end && bytes <= end - address;
    };
    if (in(uintptr_t(arena_), uintptr_t(arena_) + arena_size_)) return true;
    for (const range &r : allowed_)
        if (in(r.start, r.end)) return true;
    return false;
}

// A pointer slot as the firmware would use it; one outside the simulated
// memory fails the test.
template <typename T> T *firmware::ptr(const call &c, int slot, uint64_t bytes) {
    uint32_t address = c.slots[slot];
    // A zero slot is a null pointer, not an error; callers decide whether it is allowed.
    if (!address) return nullptr;
    if (!inside(address, bytes)) {
        char text[96];
        std::snprintf(text, sizeof text, "routine %#x slot %d: %#x outside memory", c.routine, slot,
                      address);
        // Recorded as well as thrown, because the thunk double turns the exception into a status
        // that the stub might quietly handle.
        bad_slots.push_back(text);
        throw std::out_of_range(text);
    }
    return reinterpret_cast<T *>(uintptr_t(address));
}

// A UINTN or pointer result: 32-bit firmware writes 4 bytes.
void firmware::put32(const call &c, int slot, uint64_t value) {
    // The thunk double catches only out_of_range, so this logic_error passes through the stub and
    // reaches the test.
    if (value >= FOUR_GIB) throw std::logic_error("a 32-bit result above 4 GiB");
    uint32_t v = uint32_t(value);
    std::memcpy(ptr<uint32_t>(c, slot), &v, 4);
}

efi_status firmware::dispatch(const call &c) {
    // Logged before any check, so refused calls appear too.
    calls.push_back(c);
    efi_status forced;
    const uint32_t *s = c.slots;
    switch (c.routine) {
    case ALLOCATE_PAGES: {
        // The address is EFI_PHYSICAL_ADDRESS, 64-bit at either width.
        uint64_t *address = ptr<uint64_t>(c, 3);
        uint64_t limit = *address;
        // The caller's value means nothing for this type, so the request becomes one with a
        // maximum address. That keeps base_ from choosing the range described at 4 GiB.
        if (s[0] == EFI_ALLOCATE_ANY_PAGES) limit = FOUR_GIB - 1;
        if (s[0] == EFI_ALLOCATE_MAX_ADDRESS && limit >= FOUR_GIB) limit = FOUR_GIB - 1;
        // The range at 4 GiB is only described: nothing backs it.
        if (s[0] == EFI_ALLOCATE_ADDRESS && limit + uint64_t(s[2]) * EFI_PAGE_SIZE > FOUR_GIB) {
            // Two pages at 0xfffff000 would end at 0x100001000 and are refused; one page ends
            // exactly at 4 GiB and passes.
            bad_slots.push_back("AllocatePages: asked for memory above 4 GiB");
            return EFI_NOT_FOUND;
        }
        // base_ works on a copy, so the caller's address changes only on success.
        uint64_t a = limit;
        efi_status st = base_.allocate_pages(
            s[0] == EFI_ALLOCATE_ADDRESS ? EFI_ALLOCATE_ADDRESS : EFI_ALLOCATE_MAX_ADDRESS, s[1],
            s[2], &a);
        if (st == EFI_SUCCESS) {
            allocations.push_back({a, a + uint64_t(s[2]) * EFI_PAGE_SIZE});
            *address = a;
        }
        return st;
    }
    // The 64-bit physical address fills two slots, low half first, which moves the page count to
    // slot 2.
    case FREE_PAGES: return base_.free_pages(s[0] | uint64_t(s[1]) << 32, s[2]);
    case GET_MEMORY_MAP: {
        uint32_t *size = ptr<uint32_t>(c, 0);
        // base_ writes 64-bit results, so they land in locals first; writing them straight to the
        // stub's 4-byte variables would overrun those.
        uint64_t size64 = *size, key = 0, desc_size = 0;
        uint32_t version = 0;
        void *map = s[1] ? ptr<void>(c, 1, *size) : nullptr;
        efi_status st = base_.get_memory_map(&size64, map, &key, &desc_size, &version);
        // Written back whatever the status, so a caller whose buffer was too small learns the
        // size. The key is written only on success.
        put32(c, 0, size64);
        if (s[3]) put32(c, 3, desc_size);
        if (s[4]) *ptr<uint32_t>(c, 4) = version;
        if (st == EFI_SUCCESS) put32(c, 2, key);
        return st;
    }
    case ALLOCATE_POOL: {
        if (base_.enter("AllocatePool", &forced)) return forced;
        // Each pool gets whole pages of its own. Sizes 1 and 4096 take one page, 4097 takes two,
        // and the last term gives size 0 one page as well.
        uint64_t pages = (uint64_t(s[1]) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE + !s[1];
        uint64_t a = FOUR_GIB - 1;
        efi_status st = base_.allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, s[0], pages, &a);
        if (st != EFI_SUCCESS) return st;
        // A fresh mapping reads as zeros; the fill keeps the stub from relying on that.
        std::memset(reinterpret_cast<void *>(uintptr_t(a)), 0xaf, s[1]);
        pools_[uint32_t(a)] = pages;
        // The recorded range ends at the requested size, not at the page end.
        allocations.push_back({a, a + s[1]});
        put32(c, 2, a);
        return EFI_SUCCESS;
    }
    case FREE_POOL: {
        if (base_.enter("FreePool", &forced)) return forced;
        // Only the exact address handed out is accepted, so a second free of the same pool returns
        // EFI_INVALID_PARAMETER.
        auto it = pools_.find(s[0]);
        if (it == pools_.end()) return EFI_INVALID_PARAMETER;
        efi_status st = base_.free_pages(it->first, it->second);
        pools_.erase(it);
        return st;
    }
    case HANDLE_PROTOCOL:
    case LOCATE_PROTOCOL: {
        const efi_guid *guid = ptr<const efi_guid>(c, c.routine == HANDLE_PROTOCOL ? 1 : 0);
        uint64_t interface = 0;
        efi_status st = c.routine == HANDLE_PROTOCOL ? base_.handle_protocol(s[0], guid, &interface)
                                                     : base_.locate_protocol(guid, &interface);
        // A failed LocateProtocol still writes the interface slot, whereas a failed HandleProtocol
        // leaves it untouched.
        if (st == EFI_SUCCESS || c.routine == LOCATE_PROTOCOL) put32(c, 2, interface);
        return st;
    }
    case INSTALL_CONFIGURATION_TABLE: {
        const efi_guid *guid = ptr<const efi_guid>(c, 0);
        if (base_.enter("InstallConfigurationTable", &forced)) return forced;
        // Called only for its check that the table starts inside known memory; this precedes any
        // change to the table list.
        if (s[1]) ptr<uint8_t>(c, 1, 1);
        install_table(*guid, s[1]);
        // Installing a table makes a map key fetched earlier stale, so the stub has to get the
        // memory map again before ExitBootServices.
        base_.bump_map_key();
        return EFI_SUCCESS;
    }
    case EXIT_BOOT_SERVICES: return base_.exit_boot_services(s[0], s[1]);
    case EXIT:
        if (base_.enter("Exit", &forced)) return forced;
        // Exit must not return to the stub; the exception passes the thunk double and carries the
        // widened status to the test.
        throw efi_sim::exited{efi_status_from32(s[1])};
    case GET_VARIABLE: {
        if (base_.enter("GetVariable", &forced)) return forced;
        // These results are dropped on purpose: the calls only verify that the slots point into
        // known memory.
        ptr<const char16_t>(c, 0, 2);
        ptr<const efi_guid>(c, 1);
        ptr<uint32_t>(c, 3);
        return EFI_NOT_FOUND;
    }
    case OUTPUT_STRING: {
        if (s[0] != systab_->con_out) bad_slots.push_back("OutputString: not ConOut");
        return base_.output_string(ptr<const efi_char16>(c, 1, 2));
    }
    case LOCATE_HANDLE: {
        if (base_.enter("LocateHandle", &forced)) return forced;
        if (s[0] != EFI_LOCATE_BY_PROTOCOL) return EFI_UNSUPPORTED;
        const efi_guid *guid = ptr<const efi_guid>(c, 1);
        std::vector<uint32_t> found;
        for (const auto &[g, handle] : handles_)
            if (g == *guid) found.push_back(handle);
        if (found.empty()) return EFI_NOT_FOUND;
        uint32_t *size = ptr<uint32_t>(c, 3);
        // The caller's room is read before put32 overwrites it. With three handles and room 0, the
        // caller gets 12 back with EFI_BUFFER_TOO_SMALL, and the buffer slot is not looked at.
        uint32_t needed = uint32_t(found.size() * 4), room = *size;
        put32(c, 3, needed);
        if (room < needed) return EFI_BUFFER_TOO_SMALL;
        std::memcpy(ptr<uint32_t>(c, 4, needed), found.data(), needed);
        return EFI_SUCCESS;
    }
    case LOCATE_DEVICE_PATH: {
        // No device here carries a path: the initrd's LoadFile2 device is
        // absent, as on firmware that offers none.
        if (base_.enter("LocateDevicePath", &forced)) return forced;
        ptr<const efi_guid>(c, 0);
        ptr<uint32_t>(c, 1);
        ptr<uint32_t>(c, 2);
        return EFI_NOT_FOUND;
    }
    default:
        bad_slots.push_back("unknown routine " + std::to_string(c.routine));
        return EFI_UNSUPPORTED;
    }
}

} // namespace efi_sim32

// The double: the slots keep their low halves, as the assembly thunk stores
// them, and the status comes back widened as it widens it.
extern "C" efi_status firmware_call32_thunk(uint32_t routine, uint64_t a1, uint64_t a2, uint64_t a3,
                                            uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                                            uint64_t a8) {
    using namespace efi_sim32;
    call c{routine,
           {uint32_t(a1), uint32_t(a2), uint32_t(a3), uint32_t(a4), uint32_t(a5), uint32_t(a6),
            uint32_t(a7), uint32_t(a8)}};
    if (!firmware::current) return EFI_UNSUPPORTED;
    // Holds the 64-bit status, folded on return: EFI_NOT_FOUND, 0x800000000000000e, becomes
    // 0x8000000e before it is widened again.
    efi_status st;
    try {
        st = firmware::current->dispatch(c);
    } catch (const std::out_of_range &) {
        st = EFI_INVALID_PARAMETER;
    }
    // What a 32-bit routine returns: the error bit at 31.
    return efi_status_from32(uint32_t((st >> 32) & 0x80000000u) | uint32_t(st & 0x7fffffffu));
}
