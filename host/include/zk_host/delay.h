// Time: jiffies and busy-wait delays on the host's virtual clock.
//
// Delays advance the virtual clock instead of spinning, so they return at
// once but "after" at least the requested time.
#pragma once

#include "zk_host/types.h"

#define HZ 1000

ZK_API volatile unsigned long jiffies;

// Busy-waits for xloops / 0x10c7 microseconds (1 us = 0x10c7, rounded up).
ZK_API void __const_udelay(unsigned long xloops);
ZK_API void __udelay(unsigned long usecs);
ZK_API void __ndelay(unsigned long nsecs);

inline void udelay(unsigned long usecs) { __const_udelay(usecs * 0x10c7); }
inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }
inline void mdelay(unsigned long msecs) {
    while (msecs--)
        udelay(1000);
}

// Yields the processor if the scheduler wants it; 1 when it did.
ZK_API int __cond_resched(void);
inline int cond_resched(void) { return __cond_resched(); }

inline bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
