// Integer ids bound to pointers: lowest free id at or above a start.
#pragma once

#include "zk_host/memory.h"

struct idr {
    void *impl;  // host-owned, created on first use
    unsigned int base;
};
#define DEFINE_IDR(name) struct idr name = {nullptr, 0}

// Reserves memory so that an idr_alloc with a non-sleeping gfp under a
// spin lock does not fail for lack of it.
ZK_API void idr_preload(gfp_t gfp);
ZK_API void idr_preload_end(void);
// end <= 0: no upper limit. Returns the id or a negative error.
ZK_API int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
ZK_API void *idr_remove(struct idr *idr, unsigned long id);
ZK_API void *idr_find(const struct idr *idr, unsigned long id);
ZK_API void idr_destroy(struct idr *idr);
