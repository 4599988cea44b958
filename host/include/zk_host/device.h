// Device model: classes, class devices and their attribute files.
//
// A class carries attribute groups; every device created in the class gets
// those files (text files through show/store, binary ones through
// read/write). Tests reach the files through zk_host/control.h.
#pragma once

#include "zk_host/lock.h"
#include "zk_host/types.h"

#define PAGE_SIZE 4096UL

struct module;
struct device;

struct attribute {
    const char *name;
    u16 mode;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
                     size_t count);
};

// Stands for the open file of a binary attribute; modules only pass it on.
struct file;
struct kobject {
    const char *name;
    struct kobject *parent;
};

struct bin_attribute {
    struct attribute attr;
    size_t size;  // advertised file size; 0 means unbounded
    void *priv;
    ssize_t (*read)(struct file *file, struct kobject *kobj, struct bin_attribute *attr, char *buf,
                    loff_t off, size_t count);
    ssize_t (*write)(struct file *file, struct kobject *kobj, struct bin_attribute *attr,
                     char *buf, loff_t off, size_t count);
};

struct attribute_group {
    const char *name;  // subdirectory; null for none
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};

struct class_ {
    const char *name;
    struct module *owner;
    const struct attribute_group **dev_groups;
    void *host;  // host bookkeeping
};
// "class" is a keyword in C++; modules use struct class_ or this alias.
typedef struct class_ device_class;

struct device {
    struct kobject kobj;  // kobj.name is the device name
    struct device *parent;
    struct class_ *cls;
    dev_t devt;
    void *driver_data;
    void *host;  // host bookkeeping
};

inline struct device *kobj_to_dev(struct kobject *kobj) {
    return container_of(kobj, struct device, kobj);
}
inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
inline const char *dev_name(const struct device *dev) { return dev->kobj.name; }

// Returns the class or an error pointer.
ZK_API struct class_ *__class_create(struct module *owner, const char *name,
                                     struct lock_class_key *key);
ZK_API void class_destroy(struct class_ *cls);
inline struct class_ *class_create(struct module *owner, const char *name) {
    static struct lock_class_key key;
    return __class_create(owner, name, &key);
}

// Returns the device or an error pointer; its attribute files exist from
// then on.
ZK_API struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
                                    void *drvdata, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Removes the first device of the class with that number.
ZK_API void device_destroy(struct class_ *cls, dev_t devt);
// Removes exactly this device.
ZK_API void device_unregister(struct device *dev);

// Device messages, prefixed with the device name.
ZK_API void _dev_err(const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void _dev_warn(const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void _dev_notice(const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void _dev_info(const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#define dev_err(dev, fmt, ...) _dev_err((dev), fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn((dev), fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice((dev), fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info((dev), fmt, ##__VA_ARGS__)
