// Graphics: GOP instances with their modes, UGA draw instances, and the
// console-in protocol.
#include <cstring>

#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

// The mode number is recorded before it is checked, so out-of-range queries are visible in
// query_calls. After that query_fails, query_null and query_size each bend the answer for chosen
// modes.
EFIAPI efi_status gop_query_mode(uint64_t self, uint32_t n, uint64_t *size, uint64_t *info) {
    efi_status forced;
    if (fw().enter("GOP.QueryMode", &forced)) return forced;
    // at() throws for a protocol pointer that add_gop did not register.
    sim_gop &g = *fw().gop_by_protocol.at(self);
    g.query_calls.push_back(n);
    if (n >= g.modes.size()) return EFI_INVALID_PARAMETER;
    if (g.query_fails.count(n)) return EFI_DEVICE_ERROR;
    // Success with a null info pointer: the caller has to check the pointer and not just the
    // status.
    if (g.query_null.count(n)) {
        *size = sizeof(efi_gop_mode_info);
        *info = 0;
        return EFI_SUCCESS;
    }
    // Only the reported size changes. The allocation and the copy below keep the full structure
    // size.
    auto it = g.query_size.find(n);
    *size = it == g.query_size.end() ? sizeof(efi_gop_mode_info) : it->second;
    *info = fw().firmware_pool(sizeof(efi_gop_mode_info));
    std::memcpy(reinterpret_cast<void *>(uintptr_t(*info)), &g.modes[n], sizeof g.modes[n]);
    return EFI_SUCCESS;
}

// Every attempt that passes enter is recorded. A scripted failure wins over the range check, and
// either one leaves the current mode alone.
EFIAPI efi_status gop_set_mode(uint64_t self, uint32_t n) {
    efi_status forced;
    if (fw().enter("GOP.SetMode", &forced)) return forced;
    sim_gop &g = *fw().gop_by_protocol.at(self);
    g.set_mode_calls.push_back(n);
    if (g.set_mode_status != EFI_SUCCESS) return g.set_mode_status;
    if (n >= g.modes.size()) return EFI_UNSUPPORTED;
    g.current = n;
    // Without this the published mode record would go on describing the previous mode.
    g.sync();
    return EFI_SUCCESS;
}

EFIAPI efi_status uga_get_mode(uint64_t self, uint32_t *w, uint32_t *h, uint32_t *depth,
                               uint32_t *refresh) {
    efi_status forced;
    if (fw().enter("UGA.GetMode", &forced)) return forced;
    sim_uga &u = *fw().uga_by_protocol.at(self);
    // Counts calls that then fail through status, but not those that enter forces to fail.
    u.calls++;
    if (u.status != EFI_SUCCESS) return u.status;
    *w = u.width;
    *h = u.height;
    *depth = 32;
    *refresh = 60;
    return EFI_SUCCESS;
}

// The key is not used up: each successful read returns the same one, and reads tells how often
// that happened.
EFIAPI efi_status con_in_read_key_stroke(uint64_t, efi_input_key *key) {
    efi_status forced;
    if (fw().enter("ReadKeyStroke", &forced)) return forced;
    con_in_script &c = *fw().con_in;
    c.reads++;
    if (c.read_status != EFI_SUCCESS) return c.read_status;
    *key = c.key;
    return EFI_SUCCESS;
}

template <typename F> uint64_t fn(F f) {
    return uint64_t(uintptr_t(f));
}

} // namespace

// Rebuilds what the protocol publishes from the plain fields, so it must run again after a test
// changes any of them. The published pointers lead into this same object, which therefore must not
// move.
void sim_gop::sync() {
    // With current out of range info keeps its old contents, while mode.mode still reports the odd
    // number.
    if (current < modes.size()) info = modes[current];
    mode.max_mode = uint32_t(modes.size());
    mode.mode = current;
    mode.info = no_info ? 0 : uint64_t(uintptr_t(&info));
    mode.size_of_info = sizeof info;
    mode.frame_buffer_base = frame_buffer_base;
    // Four bytes per pixel, counted over the whole scan line: 1024 by 768 gives 3145728 bytes.
    mode.frame_buffer_size = uint64_t(info.pixels_per_scan_line) * info.vertical_resolution * 4;
    protocol.mode = no_mode ? 0 : uint64_t(uintptr_t(&mode));
}

sim_gop &firmware::add_gop(uint64_t handle, std::vector<efi_gop_mode_info> modes, uint32_t current,
                           bool console_out) {
    sim_gop &g = gops_.emplace_back();
    g.modes = std::move(modes);
    g.current = current;
    g.protocol.query_mode = fn(gop_query_mode);
    g.protocol.set_mode = fn(gop_set_mode);
    g.sync();
    uint64_t address = uint64_t(uintptr_t(&g.protocol));
    // Lets the callbacks get from the bare protocol pointer back to the sim_gop that owns it.
    gop_by_protocol[address] = &g;
    add_handle(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, address);
    // add_handle_protocol is used here because add_handle would also enter the handle in the list
    // that LocateHandle searches.
    if (console_out) add_handle_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, 0x1);
    return g;
}

sim_uga &firmware::add_uga(uint64_t handle, uint32_t width, uint32_t height) {
    sim_uga &u = ugas_.emplace_back();
    u.width = width;
    u.height = height;
    u.protocol.get_mode = fn(uga_get_mode);
    uint64_t address = uint64_t(uintptr_t(&u.protocol));
    uga_by_protocol[address] = &u;
    add_handle(handle, EFI_UGA_DRAW_PROTOCOL_GUID, address);
    return u;
}

// A second call destroys the earlier script, so references to it end there.
con_in_script &firmware::install_con_in() {
    con_in_ = std::make_unique<con_in_script>();
    con_in = con_in_.get();
    con_in->protocol.read_key_stroke = fn(con_in_read_key_stroke);
    // wait_for_event recognises this value and takes the time of the key press from the script.
    con_in->protocol.wait_for_key = WAIT_FOR_KEY_EVENT;
    systab_.con_in = uint64_t(uintptr_t(&con_in->protocol));
    return *con_in;
}

} // namespace efi_sim
