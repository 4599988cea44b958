// Test module for the loader: exports a function and a variable, takes
// parameters, touches the port bus, host data and memory.
#include "zk_host/delay.h"
#include "zk_host/interrupt.h"
#include "zk_host/io.h"
#include "zk_host/lib.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/printk.h"

static int offset = 0;
static int fail = 0;
static int hidden = 7;
ZK_MODULE_PARAM_INT(offset, 0644, "Added to every sum");
ZK_MODULE_PARAM_INT(fail, 0444, "Error number init_module returns negated");
ZK_MODULE_PARAM_INT(hidden, 0, "Not visible at run time");
static int leak_irq = 0;
ZK_MODULE_PARAM_INT(leak_irq, 0444, "Interrupt line requested at load and never freed");
static int irqs_seen = 0;
static irqreturn_t count_irq(int, void *) {
    irqs_seen++;
    return IRQ_HANDLED;
}

extern "C" int zkt_counter;
int zkt_counter = 0;
ZK_EXPORT(zkt_counter);

extern "C" int zkt_add(int a, int b);
int zkt_add(int a, int b) {
    zkt_counter++;
    // offset is writable at run time, so equal arguments can give different sums: 40 and 2 give
    // 42, or 47 with offset at 5.
    return a + b + offset;
}
ZK_EXPORT(zkt_add);

// init_module reverses the bits of each byte, so the port receives 80 40 01 5a; the last one reads
// the same both ways.
static const unsigned char pattern[4] = {0x01, 0x02, 0x80, 0x5a};
static int *scratch;

extern "C" int init_module(void) {
    // Comes before the fail check, so with both parameters set the load fails after the line was
    // requested. cleanup_module does not free it either.
    if (leak_irq && request_irq(leak_irq, count_irq, 0, "zkt_provider", &irqs_seen)) return -EBUSY;
    if (fail) return -fail;
    scratch = static_cast<int *>(kzalloc(sizeof(int) * 4, GFP_KERNEL));
    if (!scratch) return -ENOMEM;
    // Table data through the host, sent to the port bus.
    for (unsigned i = 0; i < sizeof pattern; i++)
        outb(bitrev8(pattern[i]), 0x3f0);
    u8 in = inb(0x3f1);
    // udelay moves the virtual clock, so the message reports 2 ms. The checksum is printed without
    // the usual final inversion.
    unsigned long now = jiffies;
    udelay(2000);
    pr_info("zkt_provider: loaded, port said %#x, %lu ms passed, crc %08x\n", in, jiffies - now,
            crc32_le(~0u, pattern, sizeof pattern));
    return 0;
}

extern "C" void cleanup_module(void) {
    kfree(scratch);
    pr_info("zkt_provider: unloaded after %d sums\n", zkt_counter);
}

ZK_MODULE_LICENSE("GPL");
ZK_MODULE_DESCRIPTION("Loader test module: exports for another module");
ZK_MODULE_ALIAS("zkt-provider-alias");
