// Test module for the loader: uses the exports of zkt_provider and holds a
// reference to it while asked to.
#include "zk_host/module.h"
#include "zk_host/printk.h"

extern "C" int zkt_add(int a, int b);
extern "C" int zkt_counter;

extern "C" int zkt_result;
int zkt_result = 0;
static int hold = 0;
ZK_MODULE_PARAM_INT(hold, 0444, "Keep a reference to this module while loaded");

extern "C" int init_module(void) {
    zkt_result = zkt_add(40, 2);
    zkt_counter += 100;
    if (hold && !try_module_get(THIS_MODULE)) return -EBUSY;
    pr_info("zkt_consumer: got %d\n", zkt_result);
    return 0;
}

extern "C" void cleanup_module(void) {}

// For the test: drops the reference init took.
extern "C" void zkt_release(void) {
    module_put(THIS_MODULE);
}

ZK_MODULE_LICENSE("GPL");
ZK_MODULE_DESCRIPTION("Loader test module: imports from another module");
ZK_MODULE_ALIAS("zkt-consumer-alias");
