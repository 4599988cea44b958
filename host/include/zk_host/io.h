// I/O ports and I/O regions.
//
// Port accesses go to the host's simulated bus, where simulated devices
// claim port ranges; unclaimed reads give all ones, unclaimed writes vanish.
#pragma once

#include "zk_host/types.h"

ZK_API u8 inb(unsigned long port);
ZK_API u16 inw(unsigned long port);
ZK_API u32 inl(unsigned long port);
ZK_API void outb(u8 value, unsigned long port);
ZK_API void outw(u16 value, unsigned long port);
ZK_API void outl(u32 value, unsigned long port);
ZK_API void insb(unsigned long port, void *dst, unsigned long count);
ZK_API void insw(unsigned long port, void *dst, unsigned long count);
ZK_API void insl(unsigned long port, void *dst, unsigned long count);
ZK_API void outsb(unsigned long port, const void *src, unsigned long count);
ZK_API void outsw(unsigned long port, const void *src, unsigned long count);
ZK_API void outsl(unsigned long port, const void *src, unsigned long count);

// Pausing variants: the simulated bus needs no pause.
inline u8 inb_p(unsigned long port) { return inb(port); }
inline void outb_p(u8 value, unsigned long port) { outb(value, port); }

#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_BUSY 0x80000000ul

struct resource {
    unsigned long start;
    unsigned long end;  // inclusive
    const char *name;
    unsigned long flags;
    struct resource *parent, *sibling, *child;
};

// The host's I/O-port space.
ZK_API struct resource ioport_resource;
ZK_API struct resource iomem_resource;

// Reserves [start, start + n); null when any of it is taken.
ZK_API struct resource *__request_region(struct resource *parent, unsigned long start,
                                         unsigned long n, const char *name, int flags);
ZK_API void __release_region(struct resource *parent, unsigned long start, unsigned long n);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
