// Spin locks, mutexes, the reader-writer semaphore and local interrupts of
// the simulated processors (one per thread). Relocking a lock one already
// holds would hang the processor for ever, so the host stops with a message.
#include <algorithm>
#include <sched.h>
#include <vector>

#include "host_internal.h"

namespace {

thread_local bool irqs_off = false;
thread_local std::vector<spinlock_t *> held_spinlocks;
thread_local int self_marker;
void *self() {
    return &self_marker;
}

constexpr unsigned long irq_flag_on = 0x200; // as the processor's IF bit

// Takes a lock word from 0 to 1, yielding to the other threads while it is 1.
void acquire(volatile int *word) {
    for (;;) {
        int expected = 0;
        if (__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}

} // namespace

namespace zk_host {
bool local_irqs_off() {
    return irqs_off;
}
void set_local_irqs_off(bool off) {
    irqs_off = off;
}
} // namespace zk_host

ZK_API void local_irq_disable(void) {
    irqs_off = true;
}

ZK_API void local_irq_enable(void) {
    irqs_off = false;
    zk_host::deliver_pending_irqs();
}

ZK_API unsigned long local_irq_save_flags(void) {
    unsigned long flags = irqs_off ? 0 : irq_flag_on;
    irqs_off = true;
    return flags;
}

ZK_API void local_irq_restore(unsigned long flags) {
    if (flags & irq_flag_on)
        local_irq_enable();
    else
        irqs_off = true;
}

ZK_API bool irqs_disabled(void) {
    return irqs_off;
}

ZK_API void _raw_spin_lock(spinlock_t *lock) {
    // Threads share processor numbers unless a test gives them their own, so
    // relocking is judged by the thread, not by owner_cpu.
    if (std::find(held_spinlocks.begin(), held_spinlocks.end(), lock) != held_spinlocks.end())
        zk_host::host_bug("spin lock %p taken again by the thread that holds it",
                          static_cast<void *>(lock));
    acquire(&lock->locked);
    __atomic_store_n(&lock->owner_cpu, static_cast<int>(smp_processor_id()), __ATOMIC_RELAXED);
    held_spinlocks.push_back(lock);
}

ZK_API void _raw_spin_unlock(spinlock_t *lock) {
    if (!__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
        zk_host::host_bug("spin lock %p released while not held", static_cast<void *>(lock));
    auto it = std::find(held_spinlocks.begin(), held_spinlocks.end(), lock);
    if (it != held_spinlocks.end()) held_spinlocks.erase(it);
    __atomic_store_n(&lock->owner_cpu, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

ZK_API unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) {
    unsigned long flags = local_irq_save_flags();
    _raw_spin_lock(lock);
    return flags;
}

ZK_API void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    _raw_spin_unlock(lock);
    local_irq_restore(flags);
}

ZK_API void _raw_spin_lock_irq(spinlock_t *lock) {
    local_irq_disable();
    _raw_spin_lock(lock);
}

ZK_API void _raw_spin_unlock_irq(spinlock_t *lock) {
    _raw_spin_unlock(lock);
    local_irq_enable();
}

ZK_API void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key) {
    (void)key;
    lock->locked = 0;
    lock->owner_cpu = -1;
    lock->name = name;
    lock->owner_thread = nullptr;
}

ZK_API void mutex_lock(struct mutex *lock) {
    if (irqs_off) zk_host::host_bug("mutex_lock with local interrupts off");
    if (__atomic_load_n(&lock->owner_thread, __ATOMIC_RELAXED) == self())
        zk_host::host_bug("mutex %s taken again by its holder", lock->name ? lock->name : "?");
    acquire(&lock->locked);
    __atomic_store_n(&lock->owner_thread, self(), __ATOMIC_RELAXED);
    lock->owner_cpu = static_cast<int>(smp_processor_id());
}

ZK_API void mutex_unlock(struct mutex *lock) {
    if (__atomic_load_n(&lock->owner_thread, __ATOMIC_RELAXED) != self())
        zk_host::host_bug("mutex %s released by a thread that does not hold it",
                          lock->name ? lock->name : "?");
    lock->owner_cpu = -1;
    __atomic_store_n(&lock->owner_thread, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

ZK_API bool mutex_is_locked(struct mutex *lock) {
    return __atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE) != 0;
}

ZK_API void down_read(struct rw_semaphore *sem) {
    for (;;) {
        long c = __atomic_load_n(&sem->count, __ATOMIC_ACQUIRE);
        if (c >= 0 && __atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        if (c < 0 && __atomic_load_n(&sem->owner_thread, __ATOMIC_RELAXED) == self())
            zk_host::host_bug("down_read by the writer of the semaphore");
        sched_yield();
    }
}

ZK_API void up_read(struct rw_semaphore *sem) {
    if (__atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELEASE) <= 0)
        zk_host::host_bug("up_read without a reader");
}

ZK_API void down_write(struct rw_semaphore *sem) {
    if (__atomic_load_n(&sem->owner_thread, __ATOMIC_RELAXED) == self())
        zk_host::host_bug("down_write by the writer of the semaphore");
    for (;;) {
        long expected = 0;
        if (__atomic_compare_exchange_n(&sem->count, &expected, -1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        sched_yield();
    }
    __atomic_store_n(&sem->owner_thread, self(), __ATOMIC_RELAXED);
}

ZK_API void up_write(struct rw_semaphore *sem) {
    if (__atomic_load_n(&sem->owner_thread, __ATOMIC_RELAXED) != self())
        zk_host::host_bug("up_write by a thread that is not the writer");
    __atomic_store_n(&sem->owner_thread, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
}
