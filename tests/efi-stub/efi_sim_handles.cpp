// Handles by protocol, DisconnectController, events and timers on simulated
// time, and Stall.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "efi_sim.h"

namespace efi_sim {

namespace {

firmware &fw() {
    return *firmware::current;
}

// The boot services table holds plain functions, so these wrappers find the object through fw().
// Parameters left unnamed, such as the search key here, have no effect on the simulation.
EFIAPI efi_status bs_locate_handle(uint32_t type, const efi_guid *guid, uint64_t, uint64_t *size,
                                   uint64_t *buffer) {
    return fw().locate_handle(type, guid, size, buffer);
}
EFIAPI efi_status bs_create_event(uint32_t type, uint64_t, uint64_t, uint64_t, uint64_t *event) {
    return fw().create_event(type, event);
}
EFIAPI efi_status bs_set_timer(uint64_t event, uint32_t type, uint64_t trigger) {
    return fw().set_timer(event, type, trigger);
}
EFIAPI efi_status bs_wait_for_event(uint64_t count, const uint64_t *events, uint64_t *index) {
    return fw().wait_for_event(count, events, index);
}
EFIAPI efi_status bs_close_event(uint64_t event) {
    return fw().close_event(event);
}
EFIAPI efi_status bs_stall(uint64_t us) {
    return fw().stall(us);
}
EFIAPI efi_status bs_disconnect_controller(uint64_t handle, uint64_t, uint64_t) {
    return fw().disconnect_controller(handle);
}

template <typename F> uint64_t fn(F f) {
    return uint64_t(uintptr_t(f));
}

} // namespace

// Fills only its own entries of bs_; until it has run, the services below cannot be reached
// through the table.
void firmware::install_device_services() {
    bs_.locate_handle = fn(bs_locate_handle);
    bs_.create_event = fn(bs_create_event);
    bs_.set_timer = fn(bs_set_timer);
    bs_.wait_for_event = fn(bs_wait_for_event);
    bs_.close_event = fn(bs_close_event);
    bs_.stall = fn(bs_stall);
    bs_.disconnect_controller = fn(bs_disconnect_controller);
}

// Stores the pair twice: by handle for protocol lookups, and in handle_order_, which makes
// LocateHandle return handles in the order they were added.
void firmware::add_handle(uint64_t handle, const efi_guid &guid, uint64_t interface) {
    add_handle_protocol(handle, guid, interface);
    handle_order_.push_back({handle, key(guid)});
}

// Follows the two-call pattern: a size that is too small is replaced by the needed one, and a
// second call gets the handles.
efi_status firmware::locate_handle(uint32_t type, const efi_guid *guid, uint64_t *size,
                                   uint64_t *buffer) {
    efi_status forced;
    // A size of 0 marks the sizing call, which the simulated loss of handles must leave alone.
    bool probe = *size == 0;
    if (enter("LocateHandle", &forced)) return forced;
    if (type != EFI_LOCATE_BY_PROTOCOL) return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> found;
    for (auto &[handle, k] : handle_order_)
        if (k == key(*guid)) found.push_back(handle);
    if (found.empty()) return EFI_NOT_FOUND;
    // Handles vanish between the two calls: with three handles and one drop, the sizing call
    // reports 24 bytes and the filling call returns 16. The cap at found.size() lets a large drop
    // leave an empty list, which is then a success with size 0.
    if (!probe && locate_handle_fill_drops)
        found.resize(found.size() - std::min<size_t>(found.size(), locate_handle_fill_drops));
    uint64_t needed = found.size() * 8;
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::copy(found.begin(), found.end(), buffer);
    *size = needed;
    return EFI_SUCCESS;
}

efi_status firmware::disconnect_controller(uint64_t handle) {
    efi_status forced;
    // Recorded ahead of enter, so refused requests are listed as well. The handle's protocols stay
    // registered.
    disconnected.push_back(handle);
    if (enter("DisconnectController", &forced)) return forced;
    return EFI_SUCCESS;
}

// Memory is filled with 0xaf, so code that counts on zeroed pool memory shows up. A size of 0
// still allocates one byte, which gives each such request an address of its own for pools_.
uint64_t firmware::firmware_pool(size_t size) {
    void *p = std::malloc(size ? size : 1);
    std::memset(p, 0xaf, size);
    pools_[uint64_t(uintptr_t(p))] = size;
    return uint64_t(uintptr_t(p));
}

efi_status firmware::create_event(uint32_t type, uint64_t *event) {
    efi_status forced;
    if (enter("CreateEvent", &forced)) return forced;
    if (type != EFI_EVT_TIMER) return EFI_INVALID_PARAMETER;
    *event = next_event_++;
    // An event without a time is known but not armed, so waiting on it alone never ends.
    timers_[*event] = std::nullopt;
    return EFI_SUCCESS;
}

efi_status firmware::set_timer(uint64_t event, uint32_t type, uint64_t trigger) {
    efi_status forced;
    if (enter("SetTimer", &forced)) return forced;
    auto it = timers_.find(event);
    if (it == timers_.end() || type != EFI_TIMER_RELATIVE) return EFI_INVALID_PARAMETER;
    // The trigger counts units of 100 ns and the clock microseconds, so 10000000 means 1000000 us,
    // one second from now. Setting a timer again replaces its earlier time.
    it->second = now_us + trigger / 10;
    return EFI_SUCCESS;
}

// Time runs on to the first event that fires; one that never can is a
// test that would hang, reported as such.
efi_status firmware::wait_for_event(uint64_t count, const uint64_t *events, uint64_t *index) {
    efi_status forced;
    if (enter("WaitForEvent", &forced)) return forced;
    std::optional<uint64_t> first;
    for (uint64_t i = 0; i < count; i++) {
        std::optional<uint64_t> at;
        // The key event has no entry in timers_; its time comes from the console script, and an
        // empty time means that no key is ever pressed.
        if (events[i] == WAIT_FOR_KEY_EVENT && con_in) {
            at = con_in->key_at_us;
        } else {
            auto it = timers_.find(events[i]);
            // One unknown event fails the whole wait, even if an earlier one in the list could
            // fire.
            if (it == timers_.end()) return EFI_INVALID_PARAMETER;
            at = it->second;
        }
        // The strict comparison gives a tie to the event listed first.
        if (at && (!first || *at < *first)) {
            first = *at;
            *index = i;
        }
    }
    if (!first) throw std::runtime_error("WaitForEvent on events that never fire");
    // A timer may have expired before the wait began, and the clock must not run backwards to it.
    now_us = std::max(now_us, *first);
    return EFI_SUCCESS;
}

efi_status firmware::close_event(uint64_t event) {
    efi_status forced;
    if (enter("CloseEvent", &forced)) return forced;
    // erase returns how many entries it removed, so closing an event twice fails the second time.
    return timers_.erase(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Returns at once and only moves the simulated clock, which can bring timers to their time.
efi_status firmware::stall(uint64_t us) {
    efi_status forced;
    stalls.push_back(us);
    if (enter("Stall", &forced)) return forced;
    now_us += us;
    return EFI_SUCCESS;
}

} // namespace efi_sim
