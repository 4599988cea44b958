// The virtual clock. Delays advance it rather than spin, so a test runs at
// full speed while the code under test still sees the time go by.
#include "host_internal.h"
#include "zk_host/control.h"

namespace {
std::atomic<u64> clock_ns{0};

void advance(u64 ns) {
    u64 now = clock_ns.fetch_add(ns) + ns;
    jiffies = static_cast<unsigned long>(now / 1000000);
}
} // namespace

extern "C" {
volatile unsigned long jiffies = 0;
}

ZK_API void __const_udelay(unsigned long xloops) {
    // Rounded up: the caller may rely on at least the requested time.
    advance(static_cast<u64>((xloops + 0x10c6) / 0x10c7) * 1000);
}

ZK_API void __udelay(unsigned long usecs) {
    advance(static_cast<u64>(usecs) * 1000);
}
ZK_API void __ndelay(unsigned long nsecs) {
    advance(nsecs);
}
ZK_API int __cond_resched(void) {
    return 0;
}

u64 zk_clock_ns() {
    return clock_ns.load();
}
void zk_clock_advance_ns(u64 ns) {
    advance(ns);
}

namespace zk_host {
void reset_clock() {
    clock_ns = 0;
    jiffies = 0;
}
} // namespace zk_host
