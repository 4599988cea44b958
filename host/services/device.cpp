// Classes, class devices and their attribute files. A device is removed
// only after every attribute handler running on it has returned.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <vector>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {

struct dev_rec {
    std::atomic<int> active{0};
};

struct class_rec {
    std::vector<struct device *> devices;
};

std::recursive_mutex dev_mutex;
std::vector<struct class_ *> classes;
thread_local std::vector<struct device *> in_handler;

class_rec *rec(struct class_ *cls) {
    return static_cast<class_rec *>(cls->host);
}

bool class_live(const struct class_ *cls) {
    return std::find(classes.begin(), classes.end(), cls) != classes.end();
}

bool device_live(const struct device *dev) {
    for (struct class_ *c : classes)
        for (struct device *d : rec(c)->devices)
            if (d == dev) return true;
    return false;
}

// The group's files under their path names ("group/file" for named groups).
template <typename F> void for_each_group(struct device *dev, F f) {
    if (!dev->cls || !dev->cls->dev_groups) return;
    for (const struct attribute_group *const *g = dev->cls->dev_groups; *g; g++)
        f(**g, (*g)->name ? std::string((*g)->name) + "/" : std::string());
}

struct device_attribute *find_attr(struct device *dev, const std::string &name) {
    struct device_attribute *found = nullptr;
    for_each_group(dev, [&](const attribute_group &g, const std::string &dir) {
        for (struct attribute **a = g.attrs; a && *a && !found; a++)
            if (dir + (*a)->name == name) found = container_of(*a, struct device_attribute, attr);
    });
    return found;
}

struct bin_attribute *find_bin_attr(struct device *dev, const std::string &name) {
    struct bin_attribute *found = nullptr;
    for_each_group(dev, [&](const attribute_group &g, const std::string &dir) {
        for (struct bin_attribute **a = g.bin_attrs; a && *a && !found; a++)
            if (dir + (*a)->attr.name == name) found = *a;
    });
    return found;
}

// The file a call goes to, or null with *r set: no such file, not open in
// that direction, or no handler for it.
template <typename A, typename H> A *usable(A *a, unsigned mode, H A::*handler, ssize_t *r) {
    if (!a)
        *r = -ENOENT;
    else if (!(a->attr.mode & mode))
        *r = -EACCES;
    else if (!(a->*handler))
        *r = -EIO;
    else
        return a;
    return nullptr;
}

// A binary file for a transfer at off, with count cut to the file's size;
// null with *r set when nothing is to be transferred (0: a read at the end).
template <typename H>
struct bin_attribute *bin_transfer(struct device *dev, const std::string &attr, unsigned mode,
                                   H bin_attribute::*handler, loff_t off, size_t *count,
                                   ssize_t past_end, ssize_t *r) {
    struct bin_attribute *a = usable(find_bin_attr(dev, attr), mode, handler, r);
    if (!a) return nullptr;
    if (off < 0) {
        *r = -EINVAL;
        return nullptr;
    }
    if (a->size && static_cast<size_t>(off) >= a->size) {
        *r = past_end;
        return nullptr;
    }
    if (a->size) *count = std::min(*count, a->size - static_cast<size_t>(off));
    return a;
}

// Marks a handler running on the device; false when the device is gone.
bool enter(struct device *dev) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    if (!device_live(dev)) return false;
    static_cast<dev_rec *>(dev->host)->active++;
    in_handler.push_back(dev);
    return true;
}

void leave(struct device *dev) {
    in_handler.pop_back();
    static_cast<dev_rec *>(dev->host)->active--;
}

void free_device(struct device *dev) {
    dev_rec *r = static_cast<dev_rec *>(dev->host);
    if (std::find(in_handler.begin(), in_handler.end(), dev) != in_handler.end())
        zk_host::host_bug("device %s removed from its own attribute handler", dev_name(dev));
    while (r->active.load())
        sched_yield();
    delete r;
    free(const_cast<char *>(dev->kobj.name));
    delete dev;
}

} // namespace

ZK_API struct class_ *__class_create(struct module *owner, const char *name,
                                     struct lock_class_key *key) {
    (void)key;
    if (!name || !*name) return ERR_PTR<struct class_>(-EINVAL);
    if (zk_host::fault_hit("class_create")) return ERR_PTR<struct class_>(-ENOMEM);
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    for (struct class_ *c : classes)
        if (strcmp(c->name, name) == 0) return ERR_PTR<struct class_>(-EEXIST);
    struct class_ *cls = new class_{};
    cls->name = strdup(name);
    cls->owner = owner;
    cls->host = new class_rec;
    classes.push_back(cls);
    return cls;
}

ZK_API void class_destroy(struct class_ *cls) {
    if (IS_ERR_OR_NULL(cls)) return;
    std::vector<struct device *> left;
    {
        std::lock_guard<std::recursive_mutex> g(dev_mutex);
        if (!class_live(cls)) {
            zk_host::log_f(3, "class_destroy of a class that does not exist\n");
            return;
        }
        classes.erase(std::find(classes.begin(), classes.end(), cls));
        left = rec(cls)->devices;
    }
    // Devices left behind would point to the freed class.
    for (struct device *d : left) {
        zk_host::log_f(4, "class %s destroyed with device %s still in it\n", cls->name,
                       dev_name(d));
        free_device(d);
    }
    delete rec(cls);
    free(const_cast<char *>(cls->name));
    delete cls;
}

ZK_API struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
                                    void *drvdata, const char *fmt, ...) {
    if (IS_ERR_OR_NULL(cls) || !fmt) return ERR_PTR<struct device>(-EINVAL);
    char name[128];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(name, sizeof name, fmt, args);
    va_end(args);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name || strchr(name, '/'))
        return ERR_PTR<struct device>(-EINVAL);
    if (zk_host::fault_hit("device_create")) return ERR_PTR<struct device>(-ENOMEM);
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    if (!class_live(cls)) return ERR_PTR<struct device>(-EINVAL);
    for (struct device *d : rec(cls)->devices)
        if (strcmp(dev_name(d), name) == 0) {
            zk_host::log_f(3, "cannot create duplicate device %s in class %s\n", name, cls->name);
            return ERR_PTR<struct device>(-EEXIST);
        }
    struct device *dev = new device{};
    dev->kobj.name = strdup(name);
    dev->kobj.parent = parent ? &parent->kobj : nullptr;
    dev->parent = parent;
    dev->cls = cls;
    dev->devt = devt;
    dev->driver_data = drvdata;
    dev->host = new dev_rec;
    rec(cls)->devices.push_back(dev);
    return dev;
}

ZK_API void device_unregister(struct device *dev) {
    if (IS_ERR_OR_NULL(dev)) return;
    {
        std::lock_guard<std::recursive_mutex> g(dev_mutex);
        if (!device_live(dev)) {
            zk_host::log_f(3, "device_unregister of a device that does not exist\n");
            return;
        }
        auto &list = rec(dev->cls)->devices;
        list.erase(std::find(list.begin(), list.end(), dev));
    }
    free_device(dev);
}

ZK_API void device_destroy(struct class_ *cls, dev_t devt) {
    struct device *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(dev_mutex);
        if (IS_ERR_OR_NULL(cls) || !class_live(cls)) return;
        for (struct device *d : rec(cls)->devices)
            if (d->devt == devt) {
                found = d;
                break;
            }
    }
    if (found) device_unregister(found);
}

struct class_ *zk_class_find(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    for (struct class_ *c : classes)
        if (name == c->name) return c;
    return nullptr;
}

struct device *zk_device_find(const std::string &class_name, const std::string &dev_name_) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    struct class_ *c = zk_class_find(class_name);
    if (!c) return nullptr;
    for (struct device *d : rec(c)->devices)
        if (dev_name_ == dev_name(d)) return d;
    return nullptr;
}

std::vector<std::string> zk_device_attrs(struct device *dev) {
    std::vector<std::string> names;
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    if (!device_live(dev)) return names;
    for_each_group(dev, [&](const attribute_group &grp, const std::string &dir) {
        for (struct attribute **a = grp.attrs; a && *a; a++)
            names.push_back(dir + (*a)->name);
    });
    for_each_group(dev, [&](const attribute_group &grp, const std::string &dir) {
        for (struct bin_attribute **a = grp.bin_attrs; a && *a; a++)
            names.push_back(dir + (*a)->attr.name);
    });
    return names;
}

ssize_t zk_attr_read(struct device *dev, const std::string &attr, std::string *text) {
    if (!enter(dev)) return -ENODEV;
    ssize_t r;
    if (struct device_attribute *a =
            usable(find_attr(dev, attr), 0444, &device_attribute::show, &r)) {
        std::vector<char> page(PAGE_SIZE + 1, '\0');
        r = a->show(dev, a, page.data());
        if (r > static_cast<ssize_t>(PAGE_SIZE)) {
            zk_host::log_f(3, "%s/%s: show returned %ld bytes, more than a page\n", dev_name(dev),
                           attr.c_str(), static_cast<long>(r));
            r = PAGE_SIZE;
        }
        if (r >= 0 && text) text->assign(page.data(), r);
    }
    leave(dev);
    return r;
}

ssize_t zk_attr_write(struct device *dev, const std::string &attr, const std::string &text) {
    if (!enter(dev)) return -ENODEV;
    ssize_t r;
    if (struct device_attribute *a =
            usable(find_attr(dev, attr), 0222, &device_attribute::store, &r)) {
        // Handlers get a NUL-terminated copy of at most a page less one.
        std::vector<char> page(PAGE_SIZE + 1, '\0');
        size_t count = std::min(text.size(), static_cast<size_t>(PAGE_SIZE - 1));
        memcpy(page.data(), text.data(), count);
        r = a->store(dev, a, page.data(), count);
    }
    leave(dev);
    return r;
}

ssize_t zk_bin_attr_read(struct device *dev, const std::string &attr, char *buf, loff_t off,
                         size_t count) {
    if (!enter(dev)) return -ENODEV;
    ssize_t r;
    if (struct bin_attribute *a =
            bin_transfer(dev, attr, 0444, &bin_attribute::read, off, &count, 0, &r))
        r = a->read(nullptr, &dev->kobj, a, buf, off, count);
    leave(dev);
    return r;
}

ssize_t zk_bin_attr_write(struct device *dev, const std::string &attr, const char *buf, loff_t off,
                          size_t count) {
    if (!enter(dev)) return -ENODEV;
    ssize_t r;
    if (struct bin_attribute *a =
            bin_transfer(dev, attr, 0222, &bin_attribute::write, off, &count, -EFBIG, &r)) {
        // The handler may scribble on its buffer; it gets a copy.
        std::vector<char> copy(count + 1, '\0');
        if (count) memcpy(copy.data(), buf, count);
        r = a->write(nullptr, &dev->kobj, a, copy.data(), off, count);
    }
    leave(dev);
    return r;
}

size_t zk_bin_attr_size(struct device *dev, const std::string &attr) {
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    if (!device_live(dev)) return 0;
    struct bin_attribute *a = find_bin_attr(dev, attr);
    return a ? a->size : 0;
}

namespace zk_host {
void device_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out) {
    auto in = [&](const void *p) { return reinterpret_cast<uintptr_t>(p) - lo < hi - lo; };
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    for (struct class_ *c : classes)
        if (in(c->dev_groups)) out->push_back(std::string("class ") + c->name);
}

void reset_devices() {
    // Objects still registered belong to whoever forgot them; they are let
    // go, not freed, so that stale pointers stay harmless.
    std::lock_guard<std::recursive_mutex> g(dev_mutex);
    classes.clear();
}
} // namespace zk_host
