// Interface of the C2 port core for board drivers: the line callbacks a
// board supplies and the record of a registered port.
#pragma once

#include "zk_host/device.h"
#include "zk_host/lock.h"
#include "zk_host/types.h"

struct c2port_device;

// Kept by pointer, not copied: it must outlive the registration.
struct c2port_ops {
    u16 block_size;
    u16 blocks_num;
    void (*access)(struct c2port_device *dev, int on);
    void (*c2d_dir)(struct c2port_device *dev, int dir); // 0 driven, 1 released
    int (*c2d_get)(struct c2port_device *dev);
    void (*c2d_set)(struct c2port_device *dev, int level);
    void (*c2ck_set)(struct c2port_device *dev, int level); // called with interrupts off
};

struct c2port_device {
    unsigned int access : 1;
    unsigned int flash_access : 1;
    int id;
    char name[32];
    struct c2port_ops *ops;
    struct mutex mutex;
    struct device *dev;
};

ZK_API struct c2port_device *c2port_device_register(char *name, struct c2port_ops *ops);
ZK_API void c2port_device_unregister(struct c2port_device *dev);
