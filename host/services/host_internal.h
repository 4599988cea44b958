// State shared between the host's service files. Not seen by modules.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "zk_host/all.h"

// The loader's record of a module (opaque to modules).
struct module {
    char name[56];
    std::atomic<int> refcount{0};
    std::atomic<bool> going{false};
    void *loader; // loader bookkeeping; null for the record of linked modules
};

namespace zk_host {

// Fault injection: true when this call of the service must fail.
bool fault_hit(const char *service);

// Log: one record from a level prefix (or default_level) and formatted text.
void log_v(int default_level, const char *prefix, const char *fmt, va_list args);
void log_f(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Stops the process with a message: a service was misused in a way that
// would corrupt the host (overrun socket buffer, double free).
[[noreturn]] void host_bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Local interrupts of the calling thread; delivers pending lines when they
// come back on.
bool local_irqs_off();
void set_local_irqs_off(bool off);
void deliver_pending_irqs();

// Loads the module that carries the alias, when the loader is linked in;
// 0 or a negative error.
extern int (*request_module)(const char *alias);

// What the host still holds that points into [lo, hi): the memory of a
// module that is going away. One line per object.
void net_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out);
void device_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out);
void irq_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out);
void io_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out);
inline std::vector<std::string> references_into(const void *start, size_t size) {
    std::vector<std::string> out;
    uintptr_t lo = reinterpret_cast<uintptr_t>(start), hi = lo + size;
    net_refs(lo, hi, &out);
    device_refs(lo, hi, &out);
    irq_refs(lo, hi, &out);
    io_refs(lo, hi, &out);
    return out;
}

// Per-file resets, called by zk_host_reset.
void reset_log();
void reset_clock();
void reset_io();
void reset_irq();
void reset_memory();
void reset_net();
void reset_skb();
void reset_devices();
void reset_faults();

} // namespace zk_host
