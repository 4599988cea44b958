// Integer ids: the lowest free id at or above the start, below the end.
#include <map>
#include <mutex>

#include "host_internal.h"

namespace {
std::mutex idr_mutex;
using id_map = std::map<unsigned long, void *>;
id_map &ids(struct idr *idr) {
    if (!idr->impl) idr->impl = new id_map;
    return *static_cast<id_map *>(idr->impl);
}
} // namespace

ZK_API void idr_preload(gfp_t gfp) {
    (void)gfp;
}
ZK_API void idr_preload_end(void) {}

ZK_API int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp) {
    (void)gfp;
    if (start < 0) return -EINVAL;
    if (zk_host::fault_hit("idr_alloc")) return -ENOMEM;
    std::lock_guard<std::mutex> g(idr_mutex);
    id_map &m = ids(idr);
    unsigned long limit = end > 0 ? static_cast<unsigned long>(end) : 0x80000000ul;
    unsigned long id = static_cast<unsigned long>(start);
    for (auto it = m.lower_bound(id); it != m.end() && it->first == id; ++it)
        id++;
    if (id >= limit) return -ENOSPC;
    m[id] = ptr;
    return static_cast<int>(id);
}

ZK_API void *idr_remove(struct idr *idr, unsigned long id) {
    std::lock_guard<std::mutex> g(idr_mutex);
    id_map &m = ids(idr);
    auto it = m.find(id);
    if (it == m.end()) return nullptr;
    void *p = it->second;
    m.erase(it);
    return p;
}

ZK_API void *idr_find(const struct idr *idr, unsigned long id) {
    std::lock_guard<std::mutex> g(idr_mutex);
    if (!idr->impl) return nullptr;
    const id_map &m = *static_cast<const id_map *>(idr->impl);
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}

ZK_API void idr_destroy(struct idr *idr) {
    std::lock_guard<std::mutex> g(idr_mutex);
    delete static_cast<id_map *>(idr->impl);
    idr->impl = nullptr;
}
