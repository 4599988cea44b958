// The simulated port bus and the I/O region reservations.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {

struct claim {
    unsigned long count;
    const zk_port_handler *handler;
    void *ctx;
};

std::recursive_mutex bus_mutex;
std::map<unsigned long, claim> claims;
std::vector<zk_port_access> port_log;

std::mutex region_mutex;

const claim *find_claim(unsigned long port, unsigned long *first) {
    auto it = claims.upper_bound(port);
    if (it == claims.begin()) return nullptr;
    --it;
    if (port - it->first >= it->second.count) return nullptr;
    *first = it->first;
    return &it->second;
}

u32 bus_read(unsigned long port, int width) {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    unsigned long first;
    const claim *c = find_claim(port, &first);
    u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    u32 v = c && c->handler->read ? c->handler->read(c->ctx, port, width) & mask : mask;
    port_log.push_back({false, width, port, v});
    return v;
}

void bus_write(unsigned long port, int width, u32 value) {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    unsigned long first;
    const claim *c = find_claim(port, &first);
    port_log.push_back({true, width, port, value});
    if (c && c->handler->write) c->handler->write(c->ctx, port, width, value);
}

template <typename T> void read_string(unsigned long port, void *dst, unsigned long count) {
    unsigned char *p = static_cast<unsigned char *>(dst);
    for (unsigned long i = 0; i < count; i++) {
        T v = static_cast<T>(bus_read(port, sizeof(T)));
        memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
}

template <typename T> void write_string(unsigned long port, const void *src, unsigned long count) {
    const unsigned char *p = static_cast<const unsigned char *>(src);
    for (unsigned long i = 0; i < count; i++) {
        T v;
        memcpy(&v, p + i * sizeof(T), sizeof(T));
        bus_write(port, sizeof(T), v);
    }
}

} // namespace

ZK_API u8 inb(unsigned long port) {
    return static_cast<u8>(bus_read(port, 1));
}
ZK_API u16 inw(unsigned long port) {
    return static_cast<u16>(bus_read(port, 2));
}
ZK_API u32 inl(unsigned long port) {
    return bus_read(port, 4);
}
ZK_API void outb(u8 value, unsigned long port) {
    bus_write(port, 1, value);
}
ZK_API void outw(u16 value, unsigned long port) {
    bus_write(port, 2, value);
}
ZK_API void outl(u32 value, unsigned long port) {
    bus_write(port, 4, value);
}
ZK_API void insb(unsigned long port, void *dst, unsigned long count) {
    read_string<u8>(port, dst, count);
}
ZK_API void insw(unsigned long port, void *dst, unsigned long count) {
    read_string<u16>(port, dst, count);
}
ZK_API void insl(unsigned long port, void *dst, unsigned long count) {
    read_string<u32>(port, dst, count);
}
ZK_API void outsb(unsigned long port, const void *src, unsigned long count) {
    write_string<u8>(port, src, count);
}
ZK_API void outsw(unsigned long port, const void *src, unsigned long count) {
    write_string<u16>(port, src, count);
}
ZK_API void outsl(unsigned long port, const void *src, unsigned long count) {
    write_string<u32>(port, src, count);
}

int zk_port_bus_register(unsigned long first, unsigned long count, const zk_port_handler *handler,
                         void *ctx) {
    if (count == 0 || !handler || first + count < first) return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    for (const auto &[start, c] : claims)
        if (first < start + c.count && start < first + count) return -EBUSY;
    claims[first] = {count, handler, ctx};
    return 0;
}

void zk_port_bus_unregister(unsigned long first) {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    claims.erase(first);
}

std::vector<zk_port_access> zk_port_log() {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    return port_log;
}

void zk_port_log_clear() {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    port_log.clear();
}

extern "C" {
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
struct resource iomem_resource = {0, ~0ul, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
}

ZK_API struct resource *__request_region(struct resource *parent, unsigned long start,
                                         unsigned long n, const char *name, int flags) {
    if (!parent || n == 0 || start + n - 1 < start) return nullptr;
    unsigned long end = start + n - 1;
    if (start < parent->start || end > parent->end) return nullptr;
    if (zk_host::fault_hit("request_region")) return nullptr;
    std::lock_guard<std::mutex> g(region_mutex);
    struct resource **link = &parent->child;
    for (; *link; link = &(*link)->sibling) {
        if ((*link)->end < start) continue;
        if ((*link)->start <= end) return nullptr;
        break;
    }
    // The name is copied: the caller's text may go with its module.
    struct resource *r =
        new resource{start,
                     end,
                     name ? strdup(name) : nullptr,
                     static_cast<unsigned long>(flags) | parent->flags | IORESOURCE_BUSY,
                     parent,
                     *link,
                     nullptr};
    *link = r;
    return r;
}

ZK_API void __release_region(struct resource *parent, unsigned long start, unsigned long n) {
    unsigned long end = start + n - 1;
    {
        std::lock_guard<std::mutex> g(region_mutex);
        for (struct resource **link = &parent->child; *link; link = &(*link)->sibling) {
            struct resource *r = *link;
            if (r->start == start && r->end == end) {
                *link = r->sibling;
                free(const_cast<char *>(r->name));
                delete r;
                return;
            }
        }
    }
    zk_host::log_f(4, "Trying to free nonexistent resource <%#06lx-%#06lx>\n", start, end);
}

std::vector<zk_region> zk_ioport_regions() {
    std::lock_guard<std::mutex> g(region_mutex);
    std::vector<zk_region> out;
    for (struct resource *r = ioport_resource.child; r; r = r->sibling)
        out.push_back({r->start, r->end, r->name ? r->name : ""});
    return out;
}

namespace zk_host {
void io_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out) {
    std::lock_guard<std::recursive_mutex> g(bus_mutex);
    for (const auto &[first, c] : claims)
        if (reinterpret_cast<uintptr_t>(c.handler) - lo < hi - lo)
            out->push_back("port handler at " + std::to_string(first));
}
void reset_io() {
    {
        std::lock_guard<std::recursive_mutex> g(bus_mutex);
        claims.clear();
        port_log.clear();
    }
    std::lock_guard<std::mutex> g(region_mutex);
    for (struct resource *root : {&ioport_resource, &iomem_resource}) {
        while (struct resource *r = root->child) {
            root->child = r->sibling;
            free(const_cast<char *>(r->name));
            delete r;
        }
    }
}
} // namespace zk_host
