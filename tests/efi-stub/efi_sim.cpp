/*
 * Runs a UEFI environment inside a test process: it fills in system, boot, runtime and DXE service
 * tables whose entries are real functions, then keeps the state behind them. A call through a
 * table reaches a free function, which forwards to the firmware object in firmware::current. Most
 * services first go through enter, which logs the call and may force a failure queued by fail or
 * fail_later. Page services edit a sorted region list and change map_key_, which GetMemoryMap
 * hands out and ExitBootServices demands back. Tests set up regions, tables and failures
 * beforehand and read the recorded calls, console text and freed memory afterwards.
 */
#include "efi_sim.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace efi_sim {

// The services are plain function pointers with no context argument, so the object they act on has
// to be found through this static. The last firmware constructed takes it over.
firmware *firmware::current;

namespace {

constexpr uint64_t ARENA_SIZE = 512ull << 20;
// Applies to a single AllocatePool request, not to the sum of live allocations.
constexpr uint64_t POOL_LIMIT = 256ull << 20;

// Needs a live firmware object, because current is null before one is built and after the current
// one is destroyed.
firmware &fw() {
    return *firmware::current;
}

EFIAPI efi_status bs_allocate_pages(uint32_t type, uint32_t mem, uint64_t pages,
                                    uint64_t *address) {
    return fw().allocate_pages(type, mem, pages, address);
}
EFIAPI efi_status bs_free_pages(uint64_t address, uint64_t pages) {
    return fw().free_pages(address, pages);
}
EFIAPI efi_status bs_get_memory_map(uint64_t *size, void *map, uint64_t *key, uint64_t *desc_size,
                                    uint32_t *version) {
    return fw().get_memory_map(size, map, key, desc_size, version);
}
EFIAPI efi_status bs_allocate_pool(uint32_t type, uint64_t size, void **buffer) {
    return fw().allocate_pool(type, size, buffer);
}
EFIAPI efi_status bs_free_pool(void *buffer) {
    return fw().free_pool(buffer);
}
EFIAPI efi_status bs_handle_protocol(uint64_t handle, const efi_guid *guid, uint64_t *iface) {
    return fw().handle_protocol(handle, guid, iface);
}
EFIAPI efi_status bs_locate_protocol(const efi_guid *guid, uint64_t, uint64_t *iface) {
    return fw().locate_protocol(guid, iface);
}
EFIAPI efi_status bs_install_configuration_table(const efi_guid *guid, uint64_t table) {
    return fw().install_configuration_table(guid, table);
}
EFIAPI efi_status bs_exit_boot_services(uint64_t handle, uint64_t key) {
    return fw().exit_boot_services(handle, key);
}
// A forced status makes Exit return it, as broken firmware might.
EFIAPI efi_status bs_exit(uint64_t, efi_status status, uint64_t, uint64_t) {
    efi_status forced;
    if (fw().enter("Exit", &forced)) return forced;
    // Exit does not return to its caller on success, so the status travels as an exception that
    // unwinds the code under test. Whoever starts that code must catch exited to learn the status.
    throw exited{status};
}
EFIAPI efi_status rt_get_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t *attributes, uint64_t *size, void *data) {
    return fw().get_variable(name, vendor, attributes, size, data);
}
EFIAPI efi_status rt_set_variable(const efi_char16 *name, const efi_guid *vendor,
                                  uint32_t attributes, uint64_t size, const void *data) {
    return fw().set_variable(name, vendor, attributes, size, data);
}
EFIAPI efi_status bs_locate_device_path(const efi_guid *guid, uint64_t *path, uint64_t *handle) {
    return fw().locate_device_path(guid, path, handle);
}
EFIAPI efi_status con_output_string(uint64_t, const efi_char16 *text) {
    return fw().output_string(text);
}
EFIAPI efi_status attr_set(uint64_t, uint64_t base, uint64_t length, uint64_t attributes) {
    return fw().mem_attr("set", base, length, attributes);
}
EFIAPI efi_status attr_clear(uint64_t, uint64_t base, uint64_t length, uint64_t attributes) {
    return fw().mem_attr("clear", base, length, attributes);
}
EFIAPI efi_status dxe_get(uint64_t address, efi_gcd_memory_space_descriptor *d) {
    return fw().get_gcd(address, d);
}
EFIAPI efi_status dxe_set(uint64_t base, uint64_t length, uint64_t attributes) {
    return fw().set_gcd(base, length, attributes);
}

// The service tables store entry points as 64-bit integers, so each function pointer is converted
// through uintptr_t.
template <typename F> uint64_t fn(F f) {
    return uint64_t(uintptr_t(f));
}

} // namespace

// Widens char by char without decoding, so the input must be ASCII; a UTF-8 sequence would become
// several wrong units.
std::u16string u16(const std::string &ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Copies up to the first zero unit, which is left out of the result. The text must be terminated
// and not null.
std::u16string u16_of(const efi_char16 *text) {
    std::u16string s;
    for (const efi_char16 *p = text; *p; p++)
        s += char16_t(*p);
    return s;
}

void put_descriptor(uint8_t *at, uint32_t stride, const region &r) {
    efi_memory_descriptor d{};
    d.type = r.type;
    d.physical_start = r.start;
    d.number_of_pages = r.pages;
    d.attribute = r.attribute;
    // Filling the whole stride with 0xee first makes any padding visible garbage. If the stride is
    // 8 bytes larger than the record, the last 8 bytes stay 0xee, so a reader that steps by its
    // own record size instead of the reported one goes wrong at the second entry.
    std::memset(at, 0xee, stride);
    // A stride shorter than the record (broken firmware) cuts it off.
    std::memcpy(at, &d, std::min<size_t>(sizeof d, stride));
}

firmware::firmware() {
    // MAP_NORESERVE and anonymous mapping make the 512 MiB cheap: pages read as zero and take real
    // memory only once touched.
    void *p = mmap(nullptr, ARENA_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("arena");
    arena_ = uint64_t(uintptr_t(p));
    arena_size_ = ARENA_SIZE;

    systab_.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
    systab_.hdr.revision = (2 << 16) | 70;
    bs_.allocate_pages = fn(bs_allocate_pages);
    bs_.free_pages = fn(bs_free_pages);
    bs_.get_memory_map = fn(bs_get_memory_map);
    bs_.allocate_pool = fn(bs_allocate_pool);
    bs_.free_pool = fn(bs_free_pool);
    bs_.handle_protocol = fn(bs_handle_protocol);
    bs_.locate_protocol = fn(bs_locate_protocol);
    bs_.install_configuration_table = fn(bs_install_configuration_table);
    bs_.exit_boot_services = fn(bs_exit_boot_services);
    bs_.exit = fn(bs_exit);
    rt_.get_variable = fn(rt_get_variable);
    rt_.set_variable = fn(rt_set_variable);
    bs_.locate_device_path = fn(bs_locate_device_path);
    con_out_.output_string = fn(con_output_string);
    mem_attr_.set_memory_attributes = fn(attr_set);
    mem_attr_.clear_memory_attributes = fn(attr_clear);
    dxe_.hdr.signature = DXE_SERVICES_SIGNATURE;
    dxe_.get_memory_space_descriptor = fn(dxe_get);
    dxe_.set_memory_space_attributes = fn(dxe_set);
    systab_.boot_services = uint64_t(uintptr_t(&bs_));
    systab_.runtime_services = uint64_t(uintptr_t(&rt_));
    systab_.con_out = uint64_t(uintptr_t(&con_out_));
    set_vendor(u"Simulated firmware", 0x10000);
    // Room for 64 entries keeps the array in place while tables are added, so a
    // configuration_table pointer the caller has already read stays valid up to that count.
    tables_.reserve(64);
    install_device_services();
    // Set last, so a constructor that throws at mmap leaves the previous current untouched.
    current = this;
}

// Pool blocks the code under test never freed are released here. current is cleared only if it
// still points at this object, since a newer firmware may have replaced it.
firmware::~firmware() {
    for (auto &[address, size] : pools_)
        std::free(reinterpret_cast<void *>(uintptr_t(address)));
    munmap(reinterpret_cast<void *>(uintptr_t(arena_)), arena_size_);
    if (current == this) current = nullptr;
}

std::string firmware::key(const efi_guid &g) {
    return guid_key(g);
}

// The raw bytes of the GUID serve as a map key. The explicit length matters because a GUID may
// contain zero bytes, which would otherwise end the string early.
std::string guid_key(const efi_guid &g) {
    return std::string(reinterpret_cast<const char *>(&g), sizeof g);
}

void firmware::set_vendor(const std::u16string &vendor, uint32_t revision) {
    // The copy must come before c_str(), as the system table points into vendor_ itself. A later
    // call may invalidate the pointer handed out earlier.
    vendor_ = vendor;
    systab_.firmware_vendor = uint64_t(uintptr_t(vendor_.c_str()));
    systab_.hdr.revision = revision;
}

// Adds an entry without looking for a duplicate GUID, logging a call or changing map_key_. Pointer
// and count are published again each time, because push_back may move the array.
void firmware::install_table(const efi_guid &guid, uint64_t table) {
    tables_.push_back({guid, table});
    systab_.configuration_table = uint64_t(uintptr_t(tables_.data()));
    systab_.number_of_table_entries = tables_.size();
}

// Returns the first match, or 0 when no entry has the GUID.
uint64_t firmware::find_table(const efi_guid &guid) const {
    for (auto &t : tables_)
        if (t.guid == guid) return t.table;
    return 0;
}

uint64_t firmware::make_loaded_image_raw(uint64_t options, uint32_t size) {
    images_.emplace_back(sizeof(efi_loaded_image_layout<uint64_t>));
    auto *image = reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(images_.back().data());
    image->load_options = options;
    image->load_options_size = size;
    uint64_t address = uint64_t(uintptr_t(image));
    add_handle_protocol(IMAGE_HANDLE, EFI_LOADED_IMAGE_PROTOCOL_GUID, address);
    return address;
}

// The buffer includes the terminating zero, but the reported size does not: u"quiet" takes 12
// bytes and is announced as 10. The text is stored in images_ so that it outlives this call.
uint64_t firmware::make_loaded_image(const std::u16string &options) {
    images_.emplace_back(options.size() * 2 + 2);
    std::memcpy(images_.back().data(), options.c_str(), options.size() * 2 + 2);
    return make_loaded_image_raw(uint64_t(uintptr_t(images_.back().data())),
                                 uint32_t(options.size() * 2));
}

// Queues the status count times; each matching call takes one from the front. The name must equal
// the string the service passes to enter, such as "AllocatePages" or "MemoryAttribute.set".
void firmware::fail(const std::string &service, efi_status status, unsigned count) {
    for (unsigned i = 0; i < count; i++)
        failures_[service].push_back(status);
}

// Lets pass calls through, then fails one. A second request for the same service replaces the
// first.
void firmware::fail_later(const std::string &service, unsigned pass, efi_status status) {
    later_failures_[service] = {pass, status};
}

void firmware::install_memory_attribute_protocol() {
    add_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, uint64_t(uintptr_t(&mem_attr_)));
}

// The signature is a parameter so that a test can publish a table whose header does not match. The
// descriptors replace the earlier set and are what get_gcd searches.
void firmware::install_dxe_services(std::vector<gcd_descriptor> descriptors, uint64_t signature) {
    gcd_ = std::move(descriptors);
    dxe_.hdr.signature = signature;
    install_table(DXE_SERVICES_TABLE_GUID, uint64_t(uintptr_t(&dxe_)));
}

// Units below 0x100 become one byte each and the rest become '?', so 0xe9 is kept as byte 0xe9
// while 0x2026 is shown as '?'.
std::string firmware::console_text() const {
    std::string s;
    for (auto &chunk : console)
        for (char16_t u : chunk)
            s += u < 0x100 ? char(u) : '?';
    return s;
}

std::string firmware::console_lines() const {
    std::string s;
    for (char c : console_text())
        if (c != '\r') s += c;
    return s;
}

// Gives 0 for an address that is not a live allocation, which looks the same as a live allocation
// of size 0.
size_t firmware::pool_size(uint64_t address) const {
    auto it = pools_.find(address);
    return it == pools_.end() ? 0 : it->second;
}

std::vector<size_t> firmware::pool_sizes() const {
    std::vector<size_t> sizes;
    for (auto &[address, size] : pools_)
        sizes.push_back(size);
    return sizes;
}

// Returns true when the caller must return *forced instead of doing its work; otherwise *forced is
// left unset. Calls made after boot services ended are recorded, not refused.
bool firmware::enter(const char *service, efi_status *forced) {
    calls.push_back(service);
    if (boot_services_exited) calls_after_exit.push_back(service);
    std::string s = service;
    // After a failed ExitBootServices the caller may fetch a new map and try again, so those two
    // calls are exempt. The flag is never cleared here, so it also covers calls made after a
    // successful retry.
    if (exit_boot_services_failed && s != "GetMemoryMap" && s != "ExitBootServices")
        calls_after_failed_exit.push_back(service);
    auto later = later_failures_.find(service);
    if (later != later_failures_.end()) {
        // With a pass count of 2, the first two calls lower it to 1 and 0 and the third gets the
        // status. The entry is then erased, so it fires once. While counting down, a call can
        // still take a status from failures_.
        if (later->second.first == 0) {
            *forced = later->second.second;
            later_failures_.erase(later);
            return true;
        }
        later->second.first--;
    }
    auto it = failures_.find(service);
    if (it != failures_.end() && !it->second.empty()) {
        *forced = it->second.front();
        it->second.pop_front();
        return true;
    }
    return false;
}

void firmware::add_region(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute) {
    regions_.push_back({start, pages, type, attribute});
    // Ascending order is required: coalesce compares only neighbours, and allocate_pages walks
    // backwards to find the highest memory.
    std::sort(regions_.begin(), regions_.end(),
              [](const region &a, const region &b) { return a.start < b.start; });
}

// Like real firmware, the map keeps touching ranges of one kind as one
// descriptor, so that freed memory is whole again.
void firmware::coalesce() {
    std::vector<region> merged;
    for (const region &r : regions_) {
        if (!merged.empty()) {
            region &last = merged.back();
            if (last.end() == r.start && last.type == r.type && last.attribute == r.attribute) {
                last.pages += r.pages;
                continue;
            }
        }
        merged.push_back(r);
    }
    regions_ = std::move(merged);
}

// Gives [start, start + pages) the type; it must lie inside one region of the
// expected kind.
bool firmware::carve(uint64_t start, uint64_t pages, uint32_t type) {
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    for (size_t i = 0; i < regions_.size(); i++) {
        // A copy, because the erase below would invalidate a reference and the fields are still
        // needed for the leftover pieces.
        region r = regions_[i];
        if (start < r.start || end > r.end()) continue;
        bool freeing = type == EFI_CONVENTIONAL_MEMORY;
        // Allocation takes only conventional memory, and freeing accepts only loader code or data.
        // Freeing a range that is already free therefore fails.
        if (freeing ? (r.type != EFI_LOADER_CODE && r.type != EFI_LOADER_DATA)
                    : r.type != EFI_CONVENTIONAL_MEMORY)
            return false;
        // The region is replaced by up to three pieces. Taking 4 pages at 0x104000 from a 16-page
        // region at 0x100000 leaves 4 pages before it and 8 pages from 0x108000. All pieces keep
        // the attribute, so they can merge again once freed.
        regions_.erase(regions_.begin() + long(i));
        if (start > r.start)
            regions_.push_back({r.start, (start - r.start) / EFI_PAGE_SIZE, r.type, r.attribute});
        regions_.push_back({start, pages, type, r.attribute});
        if (end < r.end())
            regions_.push_back({end, (r.end() - end) / EFI_PAGE_SIZE, r.type, r.attribute});
        std::sort(regions_.begin(), regions_.end(),
                  [](const region &a, const region &b) { return a.start < b.start; });
        coalesce();
        // Any key handed out earlier is now stale, and ExitBootServices will reject it until the
        // map is fetched again.
        map_key_++;
        return true;
    }
    return false;
}

efi_status firmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages,
                                    uint64_t *address) {
    efi_status forced;
    if (enter("AllocatePages", &forced)) return forced;
    if (pages == 0) return EFI_INVALID_PARAMETER;
    if (type == EFI_ALLOCATE_ADDRESS) {
        if (*address & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
        return carve(*address, pages, memory_type) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    // For a maximum-address request *address is an inclusive limit on input. Other types use all
    // ones, which is tested separately below so that limit + 1 cannot wrap to zero.
    uint64_t limit = type == EFI_ALLOCATE_MAX_ADDRESS ? *address : ~0ull;
    allocate_pages_limits.push_back(limit);
    uint64_t bytes = pages * EFI_PAGE_SIZE;
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
        if (it->type != EFI_CONVENTIONAL_MEMORY || it->pages < pages) continue;
        uint64_t top = it->end();
        // Clips the region to the limit and rounds down to a page. With limit 0x200800 the top
        // becomes 0x200000, and a 4-page request then starts at 0x1fc000.
        if (limit != ~0ull && top > limit + 1) top = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
        // Clipping can leave too little room, or put top below the region's start, even though the
        // region's full page count was enough.
        if (top < it->start + bytes) continue;
        uint64_t start = top - bytes;
        // carve rebuilds regions_, so the iterator must not be used after this call.
        carve(start, pages, memory_type);
        *address = start;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

efi_status firmware::free_pages(uint64_t address, uint64_t pages) {
    efi_status forced;
    if (enter("FreePages", &forced)) return forced;
    // Recorded before carve decides, so a request that ends in EFI_NOT_FOUND is listed too; a
    // forced failure is not.
    freed_pages.push_back({address, pages});
    return carve(address, pages, EFI_CONVENTIONAL_MEMORY) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

efi_status firmware::get_memory_map(uint64_t *size, void *map, uint64_t *key, uint64_t *desc_size,
                                    uint32_t *version) {
    efi_status forced;
    if (enter("GetMemoryMap", &forced)) return forced;
    uint64_t needed = regions_.size() * desc_size_;
    *desc_size = desc_size_;
    *version = 1;
    // A null map with any size is a size query. The caller gets the needed size, descriptor size
    // and version, but no key, since no map was delivered.
    if (*size < needed || !map) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *out = static_cast<uint8_t *>(map);
    for (size_t i = 0; i < regions_.size(); i++)
        put_descriptor(out + i * desc_size_, desc_size_, regions_[i]);
    *size = needed;
    *key = map_key_;
    return EFI_SUCCESS;
}

efi_status firmware::allocate_pool(uint32_t, uint64_t size, void **buffer) {
    efi_status forced;
    if (enter("AllocatePool", &forced)) return forced;
    pool_requests.push_back(size);
    // More than the simulated machine has, as real firmware would answer.
    if (size > POOL_LIMIT) return EFI_OUT_OF_RESOURCES;
    // A zero-byte request still gets a distinct block that can be freed, while its recorded size
    // stays 0.
    void *p = std::malloc(size ? size : 1);
    std::memset(p, 0xaf, size); // the firmware does not zero pool memory
    pools_[uint64_t(uintptr_t(p))] = size;
    *buffer = p;
    return EFI_SUCCESS;
}

efi_status firmware::free_pool(void *buffer) {
    efi_status forced;
    if (enter("FreePool", &forced)) return forced;
    auto it = pools_.find(uint64_t(uintptr_t(buffer)));
    if (it == pools_.end()) return EFI_INVALID_PARAMETER;
    auto *bytes = static_cast<const uint8_t *>(buffer);
    // The contents are copied before the block is released, so a test can inspect what the caller
    // left in it.
    freed_pools.push_back({it->first, std::vector<uint8_t>(bytes, bytes + it->second)});
    std::free(buffer);
    pools_.erase(it);
    return EFI_SUCCESS;
}

efi_status firmware::handle_protocol(uint64_t handle, const efi_guid *guid, uint64_t *interface) {
    efi_status forced;
    if (enter("HandleProtocol", &forced)) return forced;
    auto it = handle_protocols_.find({handle, key(*guid)});
    if (it == handle_protocols_.end()) return EFI_UNSUPPORTED;
    *interface = it->second;
    return EFI_SUCCESS;
}

efi_status firmware::locate_protocol(const efi_guid *guid, uint64_t *interface) {
    efi_status forced;
    if (enter("LocateProtocol", &forced)) return forced;
    auto it = protocols_.find(key(*guid));
    if (it == protocols_.end()) {
        *interface = 0;
        return EFI_NOT_FOUND;
    }
    *interface = it->second;
    return EFI_SUCCESS;
}

efi_status firmware::install_configuration_table(const efi_guid *guid, uint64_t table) {
    efi_status forced;
    if (enter("InstallConfigurationTable", &forced)) return forced;
    for (size_t i = 0; i < tables_.size(); i++) {
        if (!(tables_[i].guid == *guid)) continue;
        // A null table removes the entry, and any other value replaces it in place. Erasing shifts
        // later entries down without moving the array, so only the count has to be published
        // again.
        if (table)
            tables_[i].table = table;
        else
            tables_.erase(tables_.begin() + long(i));
        systab_.number_of_table_entries = tables_.size();
        // Changing a configuration table also makes the current map key stale, as a page
        // allocation does.
        map_key_++;
        return EFI_SUCCESS;
    }
    if (!table) return EFI_NOT_FOUND;
    install_table(*guid, table);
    map_key_++;
    return EFI_SUCCESS;
}

efi_status firmware::exit_boot_services(uint64_t handle, uint64_t key) {
    efi_status forced;
    // Runs before the key is compared, so a hook that allocates pages here makes the caller's key
    // stale and forces its retry path.
    if (before_exit_boot_services) before_exit_boot_services();
    efi_status status = EFI_SUCCESS;
    // A forced status takes precedence over the handle and key checks. Either way the outcome sets
    // one of the two flags that enter consults on later calls.
    if (enter("ExitBootServices", &forced))
        status = forced;
    else if (handle != IMAGE_HANDLE || key != map_key_)
        status = EFI_INVALID_PARAMETER;
    if (status == EFI_SUCCESS)
        boot_services_exited = true;
    else
        exit_boot_services_failed = true;
    return status;
}

efi_status firmware::output_string(const efi_char16 *text) {
    efi_status forced;
    if (enter("OutputString", &forced)) return forced;
    console.push_back(u16_of(text));
    return EFI_SUCCESS;
}

efi_status firmware::mem_attr(const char *op, uint64_t base, uint64_t length, uint64_t attributes) {
    efi_status forced;
    // Logged before enter, so an attempt that is forced to fail is still visible. The request is
    // only recorded; no memory protection changes.
    attribute_calls.push_back({op, base, length, attributes});
    if (enter(std::string("MemoryAttribute.").append(op).c_str(), &forced)) return forced;
    return EFI_SUCCESS;
}

efi_status firmware::get_gcd(uint64_t address, efi_gcd_memory_space_descriptor *d) {
    efi_status forced;
    if (enter("GetMemorySpaceDescriptor", &forced)) return forced;
    for (auto &g : gcd_) {
        // The range is half open: an address equal to base + length belongs to the next
        // descriptor, if there is one.
        if (address >= g.base && address < g.base + g.length) {
            *d = {};
            d->base_address = g.base;
            d->length = g.length;
            d->attributes = g.attributes;
            d->gcd_memory_type = g.type;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

// Only records the request. gcd_ is not updated, so get_gcd goes on reporting the attributes given
// to install_dxe_services.
efi_status firmware::set_gcd(uint64_t base, uint64_t length, uint64_t attributes) {
    efi_status forced;
    attribute_calls.push_back({"gcd", base, length, attributes});
    if (enter("SetMemorySpaceAttributes", &forced)) return forced;
    return EFI_SUCCESS;
}

} // namespace efi_sim
