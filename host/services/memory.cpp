// The general allocator and per-processor blocks, with accounting so that
// tests see leaks and the host catches frees of blocks it never handed out.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {

std::mutex mem_mutex;
std::unordered_set<const void *> live_blocks;

struct percpu_block {
    void *base;
    size_t stride;
};
std::map<const void *, percpu_block> percpu_blocks;

thread_local unsigned int current_cpu = 0;

} // namespace

extern "C" {
unsigned int nr_cpu_ids = ZK_NR_CPUS;
}

ZK_API unsigned int smp_processor_id(void) {
    return current_cpu;
}

void zk_cpu_set_current(unsigned int cpu) {
    if (cpu >= nr_cpu_ids) zk_host::host_bug("zk_cpu_set_current: no processor %u", cpu);
    current_cpu = cpu;
}

ZK_API void *kmalloc_trace(void *cache, gfp_t flags, size_t size) {
    (void)cache;
    if (zk_host::fault_hit("kmalloc")) return nullptr;
    // Alignment of the host's allocator: 16 bytes, as malloc gives.
    void *p = malloc(size ? size : 1);
    if (!p) return nullptr;
    if (flags & __GFP_ZERO) memset(p, 0, size);
    std::lock_guard<std::mutex> g(mem_mutex);
    live_blocks.insert(p);
    return p;
}

ZK_API void *__kmalloc(size_t size, gfp_t flags) {
    return kmalloc_trace(nullptr, flags, size);
}

ZK_API void kfree(const void *p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(mem_mutex);
        if (!live_blocks.erase(p))
            zk_host::host_bug("kfree of %p, which is not a live kmalloc block", p);
    }
    free(const_cast<void *>(p));
}

ZK_API void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t flags) {
    (void)flags;
    if (zk_host::fault_hit("alloc_percpu")) return nullptr;
    if (align == 0 || (align & (align - 1)) || align > PAGE_SIZE || size == 0 || size > (1u << 20))
        return nullptr;
    if (align < 16) align = 16;
    size_t stride = (size + align - 1) & ~(align - 1);
    void *base = aligned_alloc(align, stride * nr_cpu_ids);
    if (!base) return nullptr;
    memset(base, 0, stride * nr_cpu_ids);
    std::lock_guard<std::mutex> g(mem_mutex);
    percpu_blocks[base] = {base, stride};
    return base;
}

ZK_API void __percpu *__alloc_percpu(size_t size, size_t align) {
    return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}

ZK_API void free_percpu(void __percpu *p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(mem_mutex);
        if (!percpu_blocks.erase(p))
            zk_host::host_bug("free_percpu of %p, which is not a live per-processor block", p);
    }
    free(p);
}

ZK_API void *zk_per_cpu_ptr(const void __percpu *p, unsigned int cpu) {
    if (cpu >= nr_cpu_ids) zk_host::host_bug("per-processor pointer for processor %u", cpu);
    std::lock_guard<std::mutex> g(mem_mutex);
    auto it = percpu_blocks.find(p);
    if (it == percpu_blocks.end())
        zk_host::host_bug("per-processor pointer into %p, which is not a live block", p);
    return static_cast<char *>(it->second.base) + it->second.stride * cpu;
}

long zk_kmalloc_live() {
    std::lock_guard<std::mutex> g(mem_mutex);
    return static_cast<long>(live_blocks.size());
}

long zk_percpu_live() {
    std::lock_guard<std::mutex> g(mem_mutex);
    return static_cast<long>(percpu_blocks.size());
}

namespace zk_host {
void reset_memory() {
    current_cpu = 0;
}
} // namespace zk_host
