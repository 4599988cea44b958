// The Zintar acquisition core, as far as its drivers need it: the driver
// list, device configuration (attach, detach), subdevice arrays and I/O
// port reservation. Devices are class devices "zintar<minor>" of class
// "zintar".
#include "zk_host/device.h"
#include "zk_host/idr.h"
#include "zk_host/io.h"
#include "zk_host/lib.h"
#include "zk_host/lock.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/printk.h"
#include "zk_host/zintar.h"

#include "zintar_linked.h"

namespace {

struct device_entry {
    struct zintar_device dev;
    struct zintar_devconfig config; // the driver's own copy
    struct device_entry *next;
};

struct class_ *zintar_class;
struct mutex zintar_mutex;
struct zintar_driver *driver_list;
struct device_entry *device_list;
DEFINE_IDR(zintar_minors);

struct zintar_driver *find_driver(const char *name) {
    for (struct zintar_driver *d = driver_list; d; d = d->next)
        if (!strcmp(d->driver_name, name)) return d;
    return nullptr;
}

void free_subdevices(struct zintar_device *dev) {
    for (int i = 0; i < dev->n_subdevices; i++)
        kfree(dev->subdevices[i].private_data);
    kfree(dev->subdevices);
    dev->subdevices = nullptr;
    dev->n_subdevices = 0;
}

// Detaches and frees the device; the caller holds zintar_mutex.
void destroy_device(struct device_entry *e) {
    struct zintar_device *dev = &e->dev;
    if (dev->driver->detach) dev->driver->detach(dev);
    dev->attached = 0;
    free_subdevices(dev);
    if (dev->class_dev) device_unregister(dev->class_dev);
    idr_remove(&zintar_minors, dev->minor);
    module_put(dev->driver->module);
    kfree(e);
}

void unlink_device(struct device_entry *e) {
    for (struct device_entry **p = &device_list; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            return;
        }
    }
}

int zintar_init(void) {
    mutex_init(&zintar_mutex);
    zintar_class = class_create(THIS_MODULE, "zintar");
    if (IS_ERR(zintar_class)) return (int)PTR_ERR(zintar_class);
    return 0;
}

void zintar_exit(void) {
    mutex_lock(&zintar_mutex);
    while (device_list) {
        struct device_entry *e = device_list;
        device_list = e->next;
        destroy_device(e);
    }
    mutex_unlock(&zintar_mutex);
    class_destroy(zintar_class);
    idr_destroy(&zintar_minors);
}

} // namespace

ZK_API int zintar_driver_register(struct zintar_driver *driver) {
    if (!driver || !driver->driver_name || !driver->attach) return -EINVAL;
    mutex_lock(&zintar_mutex);
    int ret = 0;
    if (find_driver(driver->driver_name)) {
        ret = -EBUSY;
    } else {
        driver->next = driver_list;
        driver_list = driver;
    }
    mutex_unlock(&zintar_mutex);
    return ret;
}

ZK_API void zintar_driver_unregister(struct zintar_driver *driver) {
    mutex_lock(&zintar_mutex);
    // Devices still attached through the driver go with it.
    for (struct device_entry **p = &device_list; *p;) {
        struct device_entry *e = *p;
        if (e->dev.driver == driver) {
            *p = e->next;
            destroy_device(e);
        } else {
            p = &e->next;
        }
    }
    for (struct zintar_driver **p = &driver_list; *p; p = &(*p)->next) {
        if (*p == driver) {
            *p = driver->next;
            break;
        }
    }
    mutex_unlock(&zintar_mutex);
}

ZK_API int zintar_alloc_subdevices(struct zintar_device *dev, int n) {
    if (n < 1 || dev->subdevices) return -EINVAL;
    auto *s = static_cast<struct zintar_subdevice *>(
        kcalloc((size_t)n, sizeof(struct zintar_subdevice), GFP_KERNEL));
    if (!s) return -ENOMEM;
    for (int i = 0; i < n; i++) {
        s[i].device = dev;
        s[i].index = i;
    }
    dev->subdevices = s;
    dev->n_subdevices = n;
    return 0;
}

ZK_API int __zintar_request_region(struct zintar_device *dev, unsigned long start,
                                   unsigned long len) {
    if (!start || !len) {
        _dev_warn(dev->class_dev, "invalid I/O range %#lx,%lu\n", start, len);
        return -EINVAL;
    }
    if (!__request_region(&ioport_resource, start, len, dev->board_name, 0)) {
        _dev_warn(dev->class_dev, "I/O port conflict (%#lx,%lu)\n", start, len);
        return -EIO;
    }
    return 0;
}

ZK_API struct zintar_device *zintar_device_config(const char *driver_name,
                                                  const struct zintar_devconfig *it) {
    mutex_lock(&zintar_mutex);
    struct zintar_driver *driver = find_driver(driver_name);
    if (!driver || !try_module_get(driver->module)) {
        mutex_unlock(&zintar_mutex);
        pr_warn("zintar: no driver \"%s\"\n", driver_name);
        return ERR_PTR<struct zintar_device>(-ENODEV);
    }

    int ret = -ENOMEM;
    auto *e = static_cast<struct device_entry *>(kzalloc(sizeof(struct device_entry), GFP_KERNEL));
    if (!e) goto put;
    ret = idr_alloc(&zintar_minors, &e->dev, 0, 0, GFP_KERNEL);
    if (ret < 0) goto free;
    e->dev.minor = ret;
    e->dev.class_dev = device_create(zintar_class, nullptr, (dev_t)ret, &e->dev, "zintar%d", ret);
    if (IS_ERR(e->dev.class_dev)) {
        ret = (int)PTR_ERR(e->dev.class_dev);
        e->dev.class_dev = nullptr;
        idr_remove(&zintar_minors, e->dev.minor);
        goto free;
    }
    e->dev.driver = driver;
    e->dev.board_name = driver->driver_name;
    e->config = *it;

    ret = driver->attach(&e->dev, &e->config);
    if (ret) {
        // A failed attach is undone by the driver's own detach.
        destroy_device(e);
        mutex_unlock(&zintar_mutex);
        return ERR_PTR<struct zintar_device>(ret);
    }
    e->dev.attached = 1;
    e->next = device_list;
    device_list = e;
    mutex_unlock(&zintar_mutex);
    return &e->dev;

free:
    kfree(e);
put:
    module_put(driver->module);
    mutex_unlock(&zintar_mutex);
    return ERR_PTR<struct zintar_device>(ret);
}

ZK_API void zintar_device_remove(struct zintar_device *dev) {
    if (IS_ERR_OR_NULL(dev)) return;
    mutex_lock(&zintar_mutex);
    auto *e = container_of(dev, struct device_entry, dev);
    unlink_device(e);
    destroy_device(e);
    mutex_unlock(&zintar_mutex);
}

ZK_EXPORT(zintar_driver_register);
ZK_EXPORT(zintar_driver_unregister);
ZK_EXPORT(zintar_alloc_subdevices);
ZK_EXPORT(__zintar_request_region);
ZK_EXPORT(zintar_device_config);
ZK_EXPORT(zintar_device_remove);

#ifdef ZK_MODULE_LINKED
extern "C" int zintar_core_load(void) {
    return zintar_init();
}
extern "C" void zintar_core_unload(void) {
    zintar_exit();
}
#else
ZK_MODULE_INIT(zintar_init)
ZK_MODULE_EXIT(zintar_exit)
#endif

ZK_MODULE_DESCRIPTION("Zintar acquisition core (host layer)");
ZK_MODULE_LICENSE("GPL");
