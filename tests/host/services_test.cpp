// The host services as modules see them, observed through the host's
// test side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zk_host/all.h"
#include "zk_host/control.h"

namespace {

// Each test begins with a reset host: an empty log, the clock at its start and no armed faults
// left over from the test before.
class Host : public testing::Test {
  protected:
    void SetUp() override { zk_host_reset(); }
};

using HostDeath = Host;

std::vector<zk_log_record> log_now() {
    return zk_log_records();
}

} // namespace

TEST_F(Host, LogKeepsLevelsAndDevicePrefixes) {
    struct device dev = {};
    // The prefix comes from the kernel object's name, so the device needs no registration for
    // this.
    dev.kobj.name = "c2port0";
    net_device *nd = alloc_netdev_mqs(0, "eth%d", NET_NAME_ENUM, ether_setup, 1, 1);
    ASSERT_NE(nd, nullptr);
    _printk(ZK_LOG_ERR "plain %d\n", 3);
    _printk("no level\n");
    // No newline yet, so this record stays open and the continuation below joins it under the
    // first level.
    _printk(ZK_LOG_INFO "start ");
    _printk(ZK_LOG_CONT "and rest\n");
    _dev_info(&dev, "added %s\n", "x");
    _dev_warn(&dev, "warn\n");
    netdev_err(nd, "before registration\n");
    // Debug output is off at this point, so the message is dropped for good and does not appear
    // once debugging is enabled.
    netdev_dbg(nd, "hidden %d\n", 1);
    zk_log_enable_debug(true);
    netdev_dbg(nd, "shown %d\n", 2);
    rtnl_lock();
    // Until now the name is still the pattern eth%d, which the log shows as unnamed. Registration
    // turns it into eth0.
    ASSERT_EQ(register_netdevice(nd), 0);
    rtnl_unlock();
    netdev_notice(nd, "after\n");
    // Ten calls give eight records: the continuation merges into its predecessor and the hidden
    // debug line leaves none.
    const std::vector<zk_log_record> want = {
        {3, "plain 3\n"},
        {-1, "no level\n"},
        {6, "start and rest\n"},
        {6, "c2port0: added x\n"},
        {4, "c2port0: warn\n"},
        {3, "(unnamed net_device): before registration\n"},
        {7, "(unnamed net_device): shown 2\n"},
        {5, "eth0: after\n"},
    };
    std::vector<zk_log_record> got = log_now();
    ASSERT_EQ(got.size(), want.size()) << zk_log_text();
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].level, want[i].level) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
    }
    unregister_netdev(nd);
    free_netdev(nd);
}

TEST_F(Host, Utilities) {
    const unsigned char digits[] = "123456789";
    // crc32_le inverts neither its start value nor its result, so the caller does both to reach
    // the standard CRC-32 check value for these digits.
    EXPECT_EQ(crc32_le(~0u, digits, 9) ^ ~0u, 0xcbf43926u);
    // With no input the start value comes back unchanged, which lets callers chain pieces.
    EXPECT_EQ(crc32_le(0x12345678u, digits, 0), 0x12345678u);
    for (unsigned v = 0; v < 256; v++) {
        unsigned r = 0;
        for (int b = 0; b < 8; b++)
            r |= ((v >> b) & 1) << (7 - b);
        ASSERT_EQ(bitrev8(static_cast<u8>(v)), r) << v;
    }
    EXPECT_EQ(bitrev32(0x00000001u), 0x80000000u);
    EXPECT_EQ(bitrev32(0x12345678u), 0x1e6a2c48u);

    // The size includes the terminator. Eight letters need nine bytes, so a size of 8 keeps seven
    // letters and returns -E2BIG, yet the result is still terminated.
    struct {
        const char *src;
        size_t size;
        ssize_t result;
        const char *copied;
    } copies[] = {
        {"abc", 8, 3, "abc"}, {"abcdefg", 8, 7, "abcdefg"}, {"abcdefgh", 8, -E2BIG, "abcdefg"},
        {"", 1, 0, ""},       {"abc", 1, -E2BIG, ""},
    };
    for (const auto &c : copies) {
        char dst[16];
        // Filled with a visible letter so that a missing terminator would show up in the
        // comparison.
        memset(dst, 'x', sizeof dst);
        EXPECT_EQ(strscpy(dst, c.src, c.size), c.result) << c.src;
        EXPECT_STREQ(dst, c.copied);
    }
    char dst[4] = {'x', 'x', 'x', 'x'};
    // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(strscpy(dst, "abc", 0), -E2BIG);
    EXPECT_EQ(dst[0], 'x');

    std::vector<char> page(PAGE_SIZE);
    EXPECT_EQ(sysfs_emit(page.data(), "%d\n", 262144), 7);
    std::string big(PAGE_SIZE + 10, 'a');
    EXPECT_EQ(sysfs_emit(page.data(), "%s", big.c_str()), static_cast<int>(PAGE_SIZE - 1));

    unsigned char r1[32] = {}, r2[32] = {};
    get_random_bytes(r1, sizeof r1);
    get_random_bytes(r2, sizeof r2);
    // Two equal draws of 32 random bytes are too unlikely to matter.
    EXPECT_NE(memcmp(r1, r2, sizeof r1), 0);
}

TEST_F(Host, IdsTakeTheLowestFreeNumber) {
    DEFINE_IDR(ids);
    int a = 1, b = 2, c = 3;
    // An end of 0 means no upper limit.
    EXPECT_EQ(idr_alloc(&ids, &a, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_alloc(&ids, &b, 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_alloc(&ids, &c, 5, 0, GFP_KERNEL), 5);
    EXPECT_EQ(idr_remove(&ids, 0), &a);
    // Number 0 was just given back, so it is handed out again although 1 and 5 are in use.
    EXPECT_EQ(idr_alloc(&ids, &c, 0, 0, GFP_KERNEL), 0);
    EXPECT_EQ(idr_find(&ids, 1), &b);
    // The end is exclusive: the range from 5 to 6 holds just 5, which is taken.
    EXPECT_EQ(idr_alloc(&ids, &c, 5, 6, GFP_KERNEL), -ENOSPC);
    zk_fault_inject("idr_alloc", 1);
    EXPECT_EQ(idr_alloc(&ids, &c, 0, 0, GFP_NOWAIT), -ENOMEM);
    // 0, 1 and 5 are in use, so the next is 2. The failed call before it used up no number.
    EXPECT_EQ(idr_alloc(&ids, &c, 0, 0, GFP_NOWAIT), 2);
    EXPECT_EQ(idr_remove(&ids, 42), nullptr);
    idr_destroy(&ids);
}

TEST_F(Host, MemoryAndPerProcessorBlocks) {
    // The checks compare with this baseline, so blocks already live before the test do not matter.
    long live = zk_kmalloc_live();
    auto *p = static_cast<unsigned char *>(kzalloc(100, GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(p[i], 0);
    EXPECT_EQ(zk_kmalloc_live(), live + 1);
    kfree(p);
    kfree(nullptr);
    EXPECT_EQ(zk_kmalloc_live(), live);
    // A count of 2 lets the first allocation through and fails the second.
    zk_fault_inject("kmalloc", 2);
    void *first = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    kfree(first);

    EXPECT_EQ(nr_cpu_ids, static_cast<unsigned>(ZK_NR_CPUS));
    pcpu_lstats *s = alloc_percpu(pcpu_lstats);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zk_percpu_live(), 1);
    std::vector<std::thread> cpus;
    for (unsigned cpu = 0; cpu < 3; cpu++)
        cpus.emplace_back([s, cpu] {
            // The processor number belongs to the calling thread, so each thread sets its own
            // before it looks up its block.
            zk_cpu_set_current(cpu);
            pcpu_lstats *mine = this_cpu_ptr(s);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 16, 0u);
            u64_stats_add(&mine->bytes, 1000 * (cpu + 1));
            u64_stats_inc(&mine->packets);
        });
    for (std::thread &t : cpus)
        t.join();
    // Read after all threads have joined. The three blocks hold 1000, 2000 and 3000, and the
    // processors that no thread used add 0.
    u64 total = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) total += u64_stats_read(&per_cpu_ptr(s, cpu)->bytes);
    EXPECT_EQ(total, 6000u);
    EXPECT_NE(per_cpu_ptr(s, 0), per_cpu_ptr(s, 1));
    free_percpu(s);
    EXPECT_EQ(zk_percpu_live(), 0);
    zk_fault_inject("alloc_percpu", 1);
    EXPECT_EQ(alloc_percpu(pcpu_lstats), nullptr);
}

TEST_F(HostDeath, MisusesStopTheHost) {
    // In this style the child process starts the test program afresh instead of continuing from a
    // bare fork, which suits a program whose tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An address on the stack, which kmalloc cannot have returned.
    int local;
    EXPECT_DEATH(kfree(&local), "not a live kmalloc block");
    auto relock = [] {
        DEFINE_SPINLOCK(l);
        spin_lock(&l);
        spin_lock(&l);
    };
    auto overrun = [] {
        // Asks for one byte more than the 64 the buffer was made for.
        sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        skb_put(skb, 65);
    };
    auto rtnl_twice = [] {
        rtnl_lock();
        rtnl_lock();
    };
    // Each call dies in a child process, so the locks it took do not stay held in this one.
    EXPECT_DEATH(relock(), "taken again");
    EXPECT_DEATH(overrun(), "past the end");
    EXPECT_DEATH(rtnl_twice(), "rtnl_lock taken again");
}

TEST_F(Host, DelaysMoveTheVirtualClock) {
    // 0x10c7 is 4295, or 2^32 / 1000000 rounded up, so that argument stands for one microsecond. A
    // smaller argument still waits a full one.
    struct {
        void (*wait)();
        u64 ns;
    } cases[] = {
        {[] { __const_udelay(0x10c7); }, 1000},
        {[] { __const_udelay(1); }, 1000}, // rounded up, never short
        {[] { __const_udelay(25 * 0x10c7); }, 25000},
        {[] { udelay(3); }, 3000},
        {[] { mdelay(2); }, 2000000},
        {[] { __ndelay(7); }, 7},
    };
    for (const auto &c : cases) {
        // The clock keeps running from case to case, so each one is measured as a difference.
        u64 before = zk_clock_ns();
        c.wait();
        EXPECT_EQ(zk_clock_ns() - before, c.ns);
    }
    unsigned long j = jiffies;
    mdelay(10);
    EXPECT_EQ(jiffies - j, 10u);
}

namespace {
int handled;
irqreturn_t count_handler(int irq, void *dev_id) {
    (void)irq;
    // Handlers run with interrupts off on their processor, and dev_id leads to the counter of
    // whoever requested the line.
    EXPECT_TRUE(irqs_disabled());
    (*static_cast<int *>(dev_id))++;
    handled++;
    return IRQ_HANDLED;
}
} // namespace

TEST_F(Host, InterruptLinesDeliverWhenAllowed) {
    int a = 0, b = 0;
    handled = 0;
    ASSERT_EQ(request_irq(5, count_handler, 0, "first", &a), 0);
    // Both sides have to agree to share. The first request did not, so the flag on the second does
    // not help.
    EXPECT_EQ(request_irq(5, count_handler, IRQF_SHARED, "second", &b), -EBUSY);
    EXPECT_TRUE(zk_irq_requested(5));
    zk_irq_raise(5);
    EXPECT_EQ(a, 1);
    EXPECT_FALSE(irqs_disabled());

    // Disabling nests: after two calls the depth is 2, and the interrupt raised meanwhile is
    // remembered until the second enable delivers it.
    disable_irq_nosync(5);
    disable_irq(5);
    zk_irq_raise(5);
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(zk_irq_pending(5));
    EXPECT_EQ(zk_irq_depth(5), 2);
    enable_irq(5);
    EXPECT_EQ(a, 1);
    enable_irq(5);
    EXPECT_EQ(a, 2);
    EXPECT_FALSE(zk_irq_pending(5));

    DEFINE_SPINLOCK(lock);
    unsigned long flags;
    // Here the line is enabled but the processor has interrupts off. The raise waits until the
    // saved flags are restored.
    spin_lock_irqsave(&lock, flags);
    zk_irq_raise(5);
    EXPECT_EQ(a, 2);
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_EQ(a, 3);

    // One enable too many is logged and otherwise ignored, and the line can still be freed.
    enable_irq(5);
    EXPECT_TRUE(zk_log_contains("Unbalanced enable for IRQ 5"));
    EXPECT_STREQ(static_cast<const char *>(free_irq(5, &a)), "first");
    EXPECT_FALSE(zk_irq_requested(5));

    ASSERT_EQ(request_irq(9, count_handler, IRQF_SHARED, "s1", &a), 0);
    ASSERT_EQ(request_irq(9, count_handler, IRQF_SHARED, "s2", &b), 0);
    // One raise on a shared line runs both handlers: a goes from 3 to 4 and b from 0 to 1.
    zk_irq_raise(9);
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 1);
    zk_fault_inject("request_irq", 1);
    EXPECT_NE(request_irq(10, count_handler, 0, "x", &a), 0);
}

namespace {
// Atomic because the handler's thread, the test and the releasing thread all look at them at the
// same time.
std::atomic<bool> handler_started, handler_release, handler_done;
irqreturn_t slow_handler(int, void *) {
    handler_started = true;
    // Keeps the handler running for as long as the test wants.
    while (!handler_release)
        std::this_thread::yield();
    handler_done = true;
    return IRQ_HANDLED;
}
} // namespace

// disable_irq waits for a handler running on another processor; the
// nosync variant does not. Threads on the same processor number contend
// for a spin lock without being taken for a relock.
TEST_F(Host, DisableIrqWaitsForARunningHandler) {
    handler_started = handler_release = handler_done = false;
    int dev = 0;
    ASSERT_EQ(request_irq(7, slow_handler, 0, "slow", &dev), 0);
    std::thread cpu1([] {
        zk_cpu_set_current(1);
        zk_irq_raise(7);
    });
    // Without this wait the line could be disabled before the interrupt is raised, and no handler
    // would be running.
    while (!handler_started)
        std::this_thread::yield();
    // Must return at once: nothing releases the handler yet, so waiting here would hang the test.
    disable_irq_nosync(7);
    EXPECT_FALSE(handler_done);
    // A separate thread has to do this because disable_irq blocks the test's own. The pause gives
    // that call time to start waiting.
    std::thread releaser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handler_release = true;
    });
    disable_irq(7);
    EXPECT_TRUE(handler_done);
    cpu1.join();
    releaser.join();
    // Two enables, one for each of the disables above.
    enable_irq(7);
    enable_irq(7);
    free_irq(7, &dev);

    DEFINE_SPINLOCK(lock);
    long counter = 0;
    std::vector<std::thread> same_cpu;
    for (int t = 0; t < 4; t++)
        same_cpu.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                spin_lock(&lock);
                // A plain long, so the total of 4 times 1000 comes out reliably only if the lock
                // keeps the threads apart.
                counter++;
                spin_unlock(&lock);
            }
        });
    for (std::thread &t : same_cpu)
        t.join();
    EXPECT_EQ(counter, 4000);
}

namespace {
// Stands in for a device: it records writes, and each read returns the next number. For 16-bit
// reads the byte is doubled, so 0x12 * 0x101 gives 0x1212.
struct fake_chip {
    std::vector<std::pair<unsigned long, u32>> writes;
    u32 next = 0x11;
};
const zk_port_handler chip_handler = {
    [](void *ctx, unsigned long port, int width) -> u32 {
        (void)port;
        return static_cast<fake_chip *>(ctx)->next++ * (width == 2 ? 0x101 : 1);
    },
    [](void *ctx, unsigned long port, int width, u32 value) {
        (void)width;
        static_cast<fake_chip *>(ctx)->writes.push_back({port, value});
    },
};
} // namespace

TEST_F(Host, PortBusReachesTheClaimingModel) {
    fake_chip chip;
    ASSERT_EQ(zk_port_bus_register(0x300, 0x20, &chip_handler, &chip), 0);
    // The first range ends at 0x31f, so a single shared port is enough for a refusal.
    EXPECT_EQ(zk_port_bus_register(0x31f, 2, &chip_handler, &chip), -EBUSY);
    outb(0x21, 0x300);
    outw(0xbeef, 0x310);
    EXPECT_EQ(inb(0x307), 0x11);
    // A read that no model answers gives all ones in the width asked for, as on an empty bus.
    EXPECT_EQ(inb(0x320), 0xff); // nobody there
    EXPECT_EQ(inw(0x2ff), 0xffff);
    u16 words[2];
    // Reads the same port twice and does not step through addresses. The earlier byte read used up
    // 0x11, so the values go on with 0x12 and 0x13.
    insw(0x310, words, 2);
    EXPECT_EQ(words[0], 0x1212);
    EXPECT_EQ(words[1], 0x1313);
    const u8 bytes[3] = {1, 2, 3};
    outsb(0x310, bytes, 3);
    // One outb, one outw and three bytes from outsb.
    ASSERT_EQ(chip.writes.size(), 5u);
    EXPECT_EQ(chip.writes[0], (std::pair<unsigned long, u32>{0x300, 0x21}));
    EXPECT_EQ(chip.writes[1], (std::pair<unsigned long, u32>{0x310, 0xbeef}));
    EXPECT_EQ(chip.writes[4], (std::pair<unsigned long, u32>{0x310, 3}));
    std::vector<zk_port_access> log = zk_port_log();
    // The log counts single transfers: two writes, three reads, two words and three bytes. Entry 3
    // is the read at 0x320, so accesses that no model answers are logged as well.
    ASSERT_EQ(log.size(), 10u);
    EXPECT_FALSE(log[3].write);
    EXPECT_EQ(log[3].port, 0x320u);
    EXPECT_EQ(log[3].value, 0xffu);
    zk_port_bus_unregister(0x300);
    EXPECT_EQ(inb(0x300), 0xff);
}

TEST_F(Host, IoRegions) {
    char name[8] = "board";
    ASSERT_NE(request_region(0x300, 4, name), nullptr);
    // Overwrites the caller's buffer to show that the region kept its own copy of the name, as
    // checked below.
    strcpy(name, "gone");
    // 0x303 is the last port of the board's range, so this overlaps by one. The next two requests
    // merely touch that range at either side and succeed.
    EXPECT_EQ(request_region(0x303, 2, "other"), nullptr);
    EXPECT_EQ(request_region(0x2ff, 1, "left") != nullptr, true);
    EXPECT_NE(request_region(0x304, 4, "next"), nullptr);
    // Four ports from 0xfffe would run to 0x10001, beyond the last port 0xffff.
    EXPECT_EQ(request_region(0xfffe, 4, "past the end"), nullptr);
    std::vector<zk_region> r = zk_ioport_regions();
    ASSERT_EQ(r.size(), 3u);
    // Regions are listed by address, not by order of request, so the board comes second after
    // 0x2ff.
    EXPECT_EQ(r[1].start, 0x300u);
    EXPECT_EQ(r[1].end, 0x303u);
    EXPECT_EQ(r[1].name, "board");
    release_region(0x300, 4);
    EXPECT_NE(request_region(0x301, 2, "again"), nullptr);
    // A release has to match a region exactly. What is there now is 0x301 to 0x302, so this is
    // logged and frees nothing.
    release_region(0x300, 4);
    EXPECT_TRUE(zk_log_contains("Trying to free nonexistent resource"));
    zk_fault_inject("request_region", 1);
    EXPECT_EQ(request_region(0x500, 1, "x"), nullptr);
}
