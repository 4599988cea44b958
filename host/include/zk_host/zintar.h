// The Zintar acquisition core and its 8255 subdevice module, as drivers see
// them. Both are modules of their own ("zintar", "zintar_8255").
#pragma once

#include "zk_host/device.h"
#include "zk_host/types.h"

struct module;
struct zintar_device;
struct zintar_devconfig;

#define ZINTAR_SUBD_UNUSED 0
#define ZINTAR_SUBD_AI 1
#define ZINTAR_SUBD_AO 2
#define ZINTAR_SUBD_DI 3
#define ZINTAR_SUBD_DO 4
#define ZINTAR_SUBD_DIO 5

#define ZINTAR_NDEVCONFOPTS 32

struct zintar_devconfig {
    char board_name[20];
    int options[ZINTAR_NDEVCONFOPTS];
};

struct zintar_driver {
    struct zintar_driver *next;  // core's list
    const char *driver_name;
    struct module *module;
    int (*attach)(struct zintar_device *dev, struct zintar_devconfig *it);
    void (*detach)(struct zintar_device *dev);
    const void *board_name;  // board table; null: none
    int num_names;
    int offset;
};

struct zintar_subdevice {
    struct zintar_device *device;
    int index;
    int type;
    int n_chan;
    int subdev_flags;
    unsigned int maxdata;
    unsigned int state;  // digital I/O: last written value
    unsigned int io_bits;  // digital I/O: 1 = output
    void *private_data;  // owned by the subdevice module, freed by the core
};

struct zintar_device {
    int minor;
    struct device *class_dev;
    struct zintar_driver *driver;
    const char *board_name;
    int attached;
    int n_subdevices;
    struct zintar_subdevice *subdevices;
    void *private_data;
    void *host;  // core bookkeeping (reserved regions)
};

// Core services.
ZK_API int zintar_driver_register(struct zintar_driver *driver);
ZK_API void zintar_driver_unregister(struct zintar_driver *driver);
// 0 with n zeroed subdevices, or a negative error.
ZK_API int zintar_alloc_subdevices(struct zintar_device *dev, int n);
// 0 when the ports are reserved for the device, non-zero when they are not.
ZK_API int __zintar_request_region(struct zintar_device *dev, unsigned long start,
                                   unsigned long len);
// Configures a device as a user would: finds the driver by name, creates the
// device and calls attach; returns the device or an error pointer (the
// attach error; the device is detached again).
ZK_API struct zintar_device *zintar_device_config(const char *driver_name,
                                                  const struct zintar_devconfig *it);
// Detaches (driver detach, then the core frees subdevices) and removes it.
ZK_API void zintar_device_remove(struct zintar_device *dev);

// The 8255 subdevice module.
typedef int (*subdev_8255_io_t)(struct zintar_device *dev, int dir, int port, int data,
                                unsigned long regbase);
// Sets the subdevice up as an 8255 at regbase (24 digital lines, all
// inputs); 0 or a negative error.
ZK_API int subdev_8255_init(struct zintar_device *dev, struct zintar_subdevice *s,
                            subdev_8255_io_t io, unsigned long regbase);
ZK_API unsigned long subdev_8255_regbase(struct zintar_subdevice *s);
