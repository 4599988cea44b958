// Interrupt lines. Raising a line runs its handlers on the calling thread
// with local interrupts off; a line that is disabled, or raised while the
// caller has interrupts off, stays pending until it may be delivered.
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <vector>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {

struct action {
    irq_handler_t handler;
    unsigned long flags;
    const char *name;
    void *dev_id;
};

struct line {
    std::vector<action> actions;
    int depth = 0;
    bool pending = false;
    std::atomic<int> running{0};
};

std::recursive_mutex irq_mutex;
std::map<unsigned int, line> lines;
thread_local std::vector<unsigned int> handling; // lines whose handlers this thread runs

line &get(unsigned int irq) {
    return lines[irq];
}

bool in_handler_of(unsigned int irq) {
    for (unsigned int i : handling)
        if (i == irq) return true;
    return false;
}

void run_handlers(unsigned int irq) {
    std::vector<action> acts;
    line *l;
    {
        std::lock_guard<std::recursive_mutex> g(irq_mutex);
        l = &get(irq);
        l->pending = false;
        acts = l->actions;
        l->running++;
    }
    unsigned long flags = local_irq_save_flags();
    handling.push_back(irq);
    for (const action &a : acts)
        a.handler(static_cast<int>(irq), a.dev_id);
    handling.pop_back();
    l->running--;
    // Restored without a nested delivery: the caller's loop goes on.
    zk_host::set_local_irqs_off(!flags);
}

bool deliverable(unsigned int irq) {
    line &l = get(irq);
    return l.pending && l.depth == 0 && !zk_host::local_irqs_off() && !in_handler_of(irq);
}

} // namespace

namespace zk_host {

void irq_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out) {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    for (const auto &[irq, l] : lines)
        for (const action &a : l.actions)
            if (reinterpret_cast<uintptr_t>(a.handler) - lo < hi - lo)
                out->push_back("handler of interrupt line " + std::to_string(irq));
}

void deliver_pending_irqs() {
    for (;;) {
        unsigned int next = 0;
        bool found = false;
        {
            std::lock_guard<std::recursive_mutex> g(irq_mutex);
            for (auto &[irq, l] : lines)
                if (deliverable(irq)) {
                    (void)l;
                    next = irq;
                    found = true;
                    break;
                }
        }
        if (!found) return;
        run_handlers(next);
    }
}

void reset_irq() {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    lines.clear();
}

} // namespace zk_host

ZK_API int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                       const char *name, void *dev_id) {
    if (!handler) return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev_id) return -EINVAL;
    if (zk_host::fault_hit("request_irq")) return -EBUSY;
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    line &l = get(irq);
    if (!l.actions.empty() && (!(flags & IRQF_SHARED) || !(l.actions[0].flags & IRQF_SHARED)))
        return -EBUSY;
    l.actions.push_back({handler, flags, name, dev_id});
    return 0;
}

ZK_API const void *free_irq(unsigned int irq, void *dev_id) {
    const char *name = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(irq_mutex);
        line &l = get(irq);
        for (auto it = l.actions.begin(); it != l.actions.end(); ++it)
            if (it->dev_id == dev_id) {
                name = it->name;
                l.actions.erase(it);
                break;
            }
        if (!name) {
            zk_host::log_f(4, "Trying to free already-free IRQ %u\n", irq);
            return nullptr;
        }
    }
    // A handler still running elsewhere may use what the caller frees next.
    if (!in_handler_of(irq))
        while (get(irq).running.load())
            sched_yield();
    return name;
}

ZK_API void disable_irq_nosync(unsigned int irq) {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    get(irq).depth++;
}

ZK_API void disable_irq(unsigned int irq) {
    disable_irq_nosync(irq);
    if (in_handler_of(irq)) {
        zk_host::log_f(3, "disable_irq(%u) from its own handler would wait for ever\n", irq);
        return;
    }
    line *l;
    {
        std::lock_guard<std::recursive_mutex> g(irq_mutex);
        l = &get(irq);
    }
    while (l->running.load())
        sched_yield();
}

ZK_API void enable_irq(unsigned int irq) {
    {
        std::lock_guard<std::recursive_mutex> g(irq_mutex);
        line &l = get(irq);
        if (l.depth == 0) {
            zk_host::log_f(4, "Unbalanced enable for IRQ %u\n", irq);
            return;
        }
        l.depth--;
    }
    zk_host::deliver_pending_irqs();
}

void zk_irq_raise(unsigned int irq) {
    {
        std::lock_guard<std::recursive_mutex> g(irq_mutex);
        get(irq).pending = true;
    }
    zk_host::deliver_pending_irqs();
}

int zk_irq_depth(unsigned int irq) {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    return get(irq).depth;
}

bool zk_irq_pending(unsigned int irq) {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    return get(irq).pending;
}

bool zk_irq_requested(unsigned int irq) {
    std::lock_guard<std::recursive_mutex> g(irq_mutex);
    return !get(irq).actions.empty();
}
