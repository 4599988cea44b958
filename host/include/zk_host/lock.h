// Spin locks, mutexes, the reader-writer semaphore and local interrupts.
//
// The host runs several simulated processors (threads with a processor
// number); "interrupts off" is a per-processor flag that the host's
// interrupt delivery honours.
#pragma once

#include "zk_host/types.h"

typedef struct spinlock {
    volatile int locked;
    int owner_cpu;
} spinlock_t;

#define ZK_SPINLOCK_INIT {0, -1}
#define DEFINE_SPINLOCK(name) spinlock_t name = ZK_SPINLOCK_INIT
inline void spin_lock_init(spinlock_t *lock) {
    lock->locked = 0;
    lock->owner_cpu = -1;
}

ZK_API void _raw_spin_lock(spinlock_t *lock);
ZK_API void _raw_spin_unlock(spinlock_t *lock);
ZK_API unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
ZK_API void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
ZK_API void _raw_spin_lock_irq(spinlock_t *lock);
ZK_API void _raw_spin_unlock_irq(spinlock_t *lock);

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)

// Local interrupts of the current simulated processor.
ZK_API void local_irq_disable(void);
ZK_API void local_irq_enable(void);
ZK_API unsigned long local_irq_save_flags(void);
ZK_API void local_irq_restore(unsigned long flags);
ZK_API bool irqs_disabled(void);
#define local_irq_save(flags) ((flags) = local_irq_save_flags())

struct lock_class_key {
    char unused;
};

struct mutex {
    volatile int locked;
    int owner_cpu;
    const char *name;  // lock class name given at initialisation
    void *owner_thread;
};

ZK_API void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
ZK_API void mutex_lock(struct mutex *lock);
ZK_API void mutex_unlock(struct mutex *lock);
ZK_API bool mutex_is_locked(struct mutex *lock);

#define mutex_init(m)                                                                            \
    do {                                                                                         \
        static struct lock_class_key zk_mutex_key;                                               \
        __mutex_init((m), #m, &zk_mutex_key);                                                    \
    } while (0)

struct rw_semaphore {
    volatile long count;  // -1 held for writing, > 0 readers
    void *owner_thread;
};

ZK_API void down_read(struct rw_semaphore *sem);
ZK_API void up_read(struct rw_semaphore *sem);
ZK_API void down_write(struct rw_semaphore *sem);
ZK_API void up_write(struct rw_semaphore *sem);
