// The simulated firmware's handles by protocol and device path, the RAM
// disk's LoadFile2 driver and a simple file system of in-memory files.
#include <algorithm>
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

namespace {

// Every callback below reaches its state through firmware::current, so a firmware must be current
// before any protocol function is called.
firmware &fw() {
    return *firmware::current;
}

// Turns a function pointer into the 64-bit integer that the protocol tables store. Callers jump
// through that integer, so the functions passed here need the EFIAPI calling convention.
template <typename F> uint64_t fn(F f) {
    return uint64_t(uintptr_t(f));
}

// An open file: the protocol first, so that the protocol pointer is the file.
struct open_file {
    efi_file_layout<uint64_t> proto{};
    sim_file *file = nullptr; // null: the volume
    uint64_t position = 0;
    bool closed = false;
};

// A deque, because the address of an element is handed out as a protocol pointer and emplace_back
// leaves existing elements where they are. Closed files stay in it, which is how file_close can
// still recognise a second close.
std::deque<open_file> &open_files() {
    static std::deque<open_file> files;
    return files;
}

// Works only while proto is the first member of open_file.
open_file &of(uint64_t self) {
    return *reinterpret_cast<open_file *>(uintptr_t(self));
}

// Closes files and volumes alike, as new_file counts both in files_open. A second close fails
// before the decrement, so the count drops once for each opened object.
EFIAPI efi_status file_close(uint64_t self) {
    efi_status forced;
    if (fw().enter("File.Close", &forced)) return forced;
    open_file &f = of(self);
    if (f.closed) return EFI_INVALID_PARAMETER;
    f.closed = true;
    fw().files_open--;
    return EFI_SUCCESS;
}

// The requested size is recorded before enter, so a read that is forced to fail still shows up in
// read_requests. The file's own script then decides: read_statuses can fail a read, read_counts
// can shorten it or misreport it.
EFIAPI efi_status file_read(uint64_t self, uint64_t *size, void *buffer) {
    efi_status forced;
    fw().read_requests.push_back(*size);
    if (fw().enter("File.Read", &forced)) return forced;
    open_file &f = of(self);
    if (!f.file) return EFI_UNSUPPORTED;
    // One queued status is used up per read. A queued EFI_SUCCESS lets its read go on, so a
    // failure can be placed on a later one.
    if (!f.file->read_statuses.empty()) {
        efi_status s = f.file->read_statuses.front();
        f.file->read_statuses.pop_front();
        if (s != EFI_SUCCESS) return s;
    }
    // Capping the position at the file size keeps the unsigned subtraction from wrapping; at or
    // past the end, left is 0 and the read succeeds with no bytes.
    uint64_t left = f.file->bytes.size() - std::min<uint64_t>(f.position, f.file->bytes.size());
    uint64_t n = std::min(*size, left), reported = n;
    // The scripted count is reported as it stands, but the copy stays within both the request and
    // the file. With 100 bytes left and 50 asked for, a count of 20 copies and reports 20, while a
    // count of 80 copies 50 and reports 80.
    if (!f.file->read_counts.empty()) {
        reported = f.file->read_counts.front();
        f.file->read_counts.pop_front();
        n = std::min(n, reported);
    }
    std::memcpy(buffer, f.file->bytes.data() + f.position, n);
    f.position += n;
    *size = reported;
    return EFI_SUCCESS;
}

// Answers for files only, not for the volume. A buffer that is too small gets the needed size
// back, so a caller can ask once for the size and again for the data.
EFIAPI efi_status file_get_info(uint64_t self, const efi_guid *type, uint64_t *size, void *buffer) {
    efi_status forced;
    if (fw().enter("File.GetInfo", &forced)) return forced;
    open_file &f = of(self);
    if (!(*type == EFI_FILE_INFO_ID) || !f.file) return EFI_UNSUPPORTED;
    if (f.file->info_status != EFI_SUCCESS) return f.file->info_status;
    if (*size < sizeof(efi_file_info) + 2) {
        *size = sizeof(efi_file_info) + 2;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *info = static_cast<efi_file_info *>(buffer);
    // Clears everything the caller declared, so *size must be the true size of the buffer. The two
    // bytes past the structure thereby read as zero.
    std::memset(buffer, 0, *size);
    info->size = sizeof(efi_file_info) + 2;
    // reported_size lets the declared length differ from the bytes that file_read will deliver.
    info->file_size = f.file->reported_size.value_or(f.file->bytes.size());
    *size = info->size;
    return EFI_SUCCESS;
}

// Shared by open_volume and file_open. The open entry stays 0 here, and open_volume fills it in
// for volumes, so a plain file offers no way to open others.
open_file &new_file(sim_file *file) {
    open_files().emplace_back();
    open_file &f = open_files().back();
    f.proto.open = 0;
    f.proto.close = fn(file_close);
    f.proto.read = fn(file_read);
    f.proto.get_info = fn(file_get_info);
    f.file = file;
    fw().files_open++;
    return f;
}

// The name is recorded before enter, so attempts that fail are listed too. Only a volume can open,
// only for reading, and the name must equal a key of files exactly. Each success makes a new
// open_file at position 0, so two opens of one file read independently.
EFIAPI efi_status file_open(uint64_t self, uint64_t *out, const efi_char16 *name, uint64_t mode,
                            uint64_t) {
    efi_status forced;
    std::u16string n = u16_of(name);
    fw().opened.push_back(n);
    if (fw().enter("File.Open", &forced)) return forced;
    if (of(self).file || mode != EFI_FILE_MODE_READ) return EFI_INVALID_PARAMETER;
    auto it = fw().files.find(n);
    if (it == fw().files.end()) return EFI_NOT_FOUND;
    if (it->second.open_status != EFI_SUCCESS) return it->second.open_status;
    *out = uint64_t(uintptr_t(&new_file(&it->second)));
    return EFI_SUCCESS;
}

EFIAPI efi_status open_volume(uint64_t, uint64_t *root) {
    efi_status forced;
    if (fw().enter("OpenVolume", &forced)) return forced;
    // The null file marks this object as the volume, which file_read and file_get_info refuse. It
    // counts as open until it is closed.
    open_file &v = new_file(nullptr);
    v.proto.open = fn(file_open);
    *root = uint64_t(uintptr_t(&v));
    return EFI_SUCCESS;
}

// A null buffer asks for the size and answers with probe_status; a real buffer is filled. The
// script can make the two calls disagree.
EFIAPI efi_status load_file2(uint64_t self, uint64_t path, bool boot_policy, uint64_t *size,
                             void *buffer) {
    efi_status forced;
    if (fw().enter("LoadFile2.LoadFile", &forced)) return forced;
    // The interface that install_initrd_load_file2 registers is the address of the whole pair, so
    // the protocol must remain its first half.
    auto *entry = reinterpret_cast<std::pair<efi_load_file2_layout<uint64_t>, load_file2_script> *>(
        uintptr_t(self));
    load_file2_script &s = entry->second;
    // Recorded before the boot_policy check, so a call refused for its policy is still seen,
    // though one forced to fail by enter is not.
    s.sizes_in.push_back(*size);
    s.remaining_paths.push_back(path);
    if (boot_policy) return EFI_UNSUPPORTED;
    if (!buffer) {
        *size = s.probe_size.value_or(s.bytes.size());
        return s.probe_status;
    }
    if (s.fill_status != EFI_SUCCESS) {
        if (s.fill_size) *size = *s.fill_size;
        return s.fill_status;
    }
    // The copy is bounded by the caller's size, whatever size is reported. With 100 bytes stored
    // and room for 40, 40 are copied and 100 reported.
    std::memcpy(buffer, s.bytes.data(), std::min<uint64_t>(*size, s.bytes.size()));
    *size = s.fill_size.value_or(s.bytes.size());
    return EFI_SUCCESS;
}

// Length of a device path through its end node.
size_t path_length(const uint8_t *p) {
    size_t n = 0;
    for (;;) {
        // A node's length is little-endian in its third and fourth bytes and includes the header.
        // One 20-byte node and the end node give 20 + 4 = 24. A length of 0 would keep the loop on
        // the same node.
        uint16_t length = uint16_t(p[n + 2] | (p[n + 3] << 8));
        if (p[n] == 0x7f && p[n + 1] == 0xff) return n + 4;
        n += length;
    }
}

} // namespace

// Replaces an earlier path of the handle. The path must finish with its 4-byte end node, which
// locate_device_path subtracts.
void firmware::set_device_path(uint64_t handle, std::vector<uint8_t> path) {
    device_paths_[handle] = std::move(path);
}

// The handle whose path is the longest leading part of the one asked for,
// among those offering the protocol; the path pointer moves past it.
efi_status firmware::locate_device_path(const efi_guid *guid, uint64_t *path, uint64_t *handle) {
    efi_status forced;
    if (enter("LocateDevicePath", &forced)) return forced;
    const uint8_t *asked = reinterpret_cast<const uint8_t *>(uintptr_t(*path));
    size_t asked_length = path_length(asked);
    size_t best = 0;
    uint64_t best_handle = 0;
    for (auto &[h, p] : device_paths_) {
        if (!handle_protocols_.count({h, key(*guid)})) continue;
        size_t n = p.size() - 4; // without its end node
        // The length test comes first, so memcmp never reads beyond the path asked for.
        if (n > asked_length - 4 || std::memcmp(asked, p.data(), n) != 0) continue;
        // Testing best_handle as well as the length lets a path that is only an end node match
        // with n = 0. Handle 0 stands for "none found" and so cannot be returned.
        if (!best_handle || n > best) {
            best = n;
            best_handle = h;
        }
    }
    if (!best_handle) return EFI_NOT_FOUND;
    *handle = best_handle;
    *path += best;
    return EFI_SUCCESS;
}

// The returned script stays linked to the installed protocol, so a test can go on changing the
// answers after installation.
load_file2_script &firmware::install_initrd_load_file2(uint64_t handle) {
    load_file2_.emplace_back();
    auto &entry = load_file2_.back();
    entry.first.load_file = fn(load_file2);
    add_handle(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, uint64_t(uintptr_t(&entry)));
    set_device_path(handle, {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                             0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00});
    return entry.second;
}

// All handles given a file system share the single file_system_ object, and open_volume ignores
// which one it was called through.
void firmware::install_file_system(uint64_t device_handle) {
    file_system_.open_volume = fn(open_volume);
    add_handle(device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
               uint64_t(uintptr_t(&file_system_)));
}

uint64_t firmware::loader_data_pages() const {
    uint64_t pages = 0;
    for (const region &r : regions_)
        if (r.type == EFI_LOADER_DATA) pages += r.pages;
    return pages;
}

} // namespace efi_sim
