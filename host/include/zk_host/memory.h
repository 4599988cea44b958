// Memory: the general allocator, per-processor data and processor numbers.
#pragma once

#include "zk_host/types.h"

#define ___GFP_WAIT 0x01u
#define ___GFP_ATOMIC 0x02u
#define __GFP_NOWARN 0x10u
#define __GFP_ZERO 0x100u
#define GFP_KERNEL (___GFP_WAIT)
#define GFP_ATOMIC (___GFP_ATOMIC)
#define GFP_NOWAIT 0x04u

// The allocation cache argument is the host's business; modules pass null.
ZK_API void *kmalloc_trace(void *cache, gfp_t flags, size_t size);
ZK_API void *__kmalloc(size_t size, gfp_t flags);
ZK_API void kfree(const void *p);

inline void *kmalloc(size_t size, gfp_t flags) { return kmalloc_trace(nullptr, flags, size); }
inline void *kzalloc(size_t size, gfp_t flags) {
    return kmalloc_trace(nullptr, flags | __GFP_ZERO, size);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
    if (size && n > (size_t)-1 / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

// Simulated processors: numbers 0 .. ZK_NR_CPUS - 1, one per thread.
#define ZK_NR_CPUS 8
ZK_API unsigned int smp_processor_id(void);
ZK_API unsigned int nr_cpu_ids;

// Per-processor blocks: zeroed, one copy per simulated processor.
ZK_API void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t flags);
ZK_API void __percpu *__alloc_percpu(size_t size, size_t align);
ZK_API void free_percpu(void __percpu *p);
// The copy of a per-processor block that belongs to processor cpu.
ZK_API void *zk_per_cpu_ptr(const void __percpu *p, unsigned int cpu);

template <typename T> inline T *per_cpu_ptr(T __percpu *p, unsigned int cpu) {
    return static_cast<T *>(zk_per_cpu_ptr(p, cpu));
}
template <typename T> inline T *this_cpu_ptr(T __percpu *p) {
    return per_cpu_ptr(p, smp_processor_id());
}
template <typename T> inline T __percpu *alloc_percpu_gfp_typed(gfp_t flags) {
    return static_cast<T *>(__alloc_percpu_gfp(sizeof(T), alignof(T), flags));
}
#define alloc_percpu_gfp(type, gfp) alloc_percpu_gfp_typed<type>(gfp)
#define alloc_percpu(type) alloc_percpu_gfp_typed<type>(GFP_KERNEL)
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < nr_cpu_ids; (cpu)++)
