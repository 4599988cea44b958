// The test side of the host: what unit tests and simulated devices use to
// drive and observe the host. Hosted code only; modules never include it.
#pragma once

#include <string>
#include <vector>

#include "zk_host/device.h"
#include "zk_host/etherdevice.h"
#include "zk_host/interrupt.h"
#include "zk_host/io.h"
#include "zk_host/netdevice.h"

// Back to a fresh host: empties the log, the clock, the bus, fault
// injection, interrupt lines and netdev bookkeeping. Loaded modules and
// still-registered objects are the caller's business (unload them first).
void zk_host_reset();

// Log capture. Each record is one _printk/dev/netdev call after formatting;
// level is the prefix digit (or -1 for none), text has the prefix removed.
struct zk_log_record {
    int level;
    std::string text;
};
std::vector<zk_log_record> zk_log_records();
void zk_log_clear();
// Whole log as text, one record a line, each "<level>text".
std::string zk_log_text();
// True when some record's text contains the fragment.
bool zk_log_contains(const std::string &fragment);
// Debug sites print only when enabled: all of them, or none.
void zk_log_enable_debug(bool on);
// Echo records to stderr as they are made (off by default).
void zk_log_echo(bool on);

// Virtual clock: nanoseconds since reset; jiffies = ns / 1000000.
u64 zk_clock_ns();
void zk_clock_advance_ns(u64 ns);

// Simulated processors: the calling thread's processor number.
void zk_cpu_set_current(unsigned int cpu);

// Port I/O bus: a simulated device claims [first, first + count).
struct zk_port_handler {
    // width is 1, 2 or 4 bytes; port is the absolute port number.
    u32 (*read)(void *ctx, unsigned long port, int width);
    void (*write)(void *ctx, unsigned long port, int width, u32 value);
};
// Returns 0, or -16 when the range overlaps a claimed one.
int zk_port_bus_register(unsigned long first, unsigned long count,
                         const zk_port_handler *handler, void *ctx);
void zk_port_bus_unregister(unsigned long first);
// Every access since reset or the last clear.
struct zk_port_access {
    bool write;
    int width;
    unsigned long port;
    u32 value;
};
std::vector<zk_port_access> zk_port_log();
void zk_port_log_clear();

// Fault injection: the nth call (1 = next) from now of the named service
// fails (null, or its error). Names: "kmalloc", "alloc_percpu",
// "alloc_netdev", "register_netdevice", "class_create", "device_create",
// "idr_alloc", "alloc_skb", "request_region", "request_irq".
void zk_fault_inject(const std::string &service, int nth);
void zk_fault_clear();

// Memory accounting: live kmalloc blocks and per-processor blocks.
long zk_kmalloc_live();
long zk_percpu_live();

// Interrupt lines: raising runs the handlers of the line on the calling
// thread (or leaves it pending while disabled or with local interrupts off).
void zk_irq_raise(unsigned int irq);
int zk_irq_depth(unsigned int irq);
bool zk_irq_pending(unsigned int irq);
bool zk_irq_requested(unsigned int irq);

// I/O regions currently reserved in the port space.
struct zk_region {
    unsigned long start, end;
    std::string name;
};
std::vector<zk_region> zk_ioport_regions();

// Network devices.
net_device *zk_netdev_find(const std::string &name);
// Devices allocated by alloc_netdev_mqs and not yet freed.
long zk_netdev_live();
std::vector<net_device *> zk_netdevs();
// Creates a link of the kind as the link interface does: looks the kind up,
// runs its validation with the given attributes, allocates and registers
// the device. addr null: no address attribute. Returns 0 or an error.
int zk_rtnl_newlink(const std::string &kind, const std::string &name, const u8 *addr,
                    int addr_len);
bool zk_rtnl_link_kind_registered(const std::string &kind);
// Removes the device as the link interface does (dellink or unregister).
int zk_rtnl_dellink(const std::string &name);
// Brings the device up (ndo_open) or down (ndo_stop).
int zk_netdev_open(net_device *dev);
int zk_netdev_close(net_device *dev);
// Transmits through ndo_start_xmit; returns its result.
int zk_netdev_xmit(net_device *dev, sk_buff *skb);
// Statistics as the host reports them (ndo_get_stats64, else ndo_get_stats,
// else the device's own record).
rtnl_link_stats64 zk_netdev_stats(net_device *dev);
void zk_netdev_mc_add(net_device *dev, const u8 addr[6]);
void zk_netdev_mc_clear(net_device *dev);
int zk_netdev_set_flags(net_device *dev, unsigned int flags);
// Frames handed over by netif_rx, oldest first; the caller frees them.
std::vector<sk_buff *> zk_netif_rx_take();
// Socket buffers freed as consumed / dropped, and those still live.
long zk_skb_consumed();
long zk_skb_dropped();
long zk_skb_live();
// Software transmit time stamps taken (skb_tstamp_tx).
long zk_skb_tx_timestamps();
// With on, skb_defer_rx_timestamp takes (and frees) every received buffer.
void zk_skb_defer_rx(bool on);
long zk_skb_deferred();
// Queue-0 wake-ups (netif_tx_wake_queue) of the device.
long zk_netdev_wakeups(net_device *dev);
// The transmit watchdog: calls ndo_tx_timeout when the running device's
// queue 0 has been stopped longer than watchdog_timeo; true when it did.
bool zk_netdev_watchdog(net_device *dev);

// Class devices and their attribute files.
struct class_ *zk_class_find(const std::string &name);
struct device *zk_device_find(const std::string &class_name, const std::string &dev_name);
std::vector<std::string> zk_device_attrs(struct device *dev);
// Reads a text file: its show result (negative error) and the text.
ssize_t zk_attr_read(struct device *dev, const std::string &attr, std::string *text);
ssize_t zk_attr_write(struct device *dev, const std::string &attr, const std::string &text);
// Binary files, clamped to the advertised size when it is non-zero: reads
// at or past it give 0, writes -27 (EFBIG), without calling the handler.
// Text files refuse reads and writes the mode does not allow (-13).
ssize_t zk_bin_attr_read(struct device *dev, const std::string &attr, char *buf, loff_t off,
                         size_t count);
ssize_t zk_bin_attr_write(struct device *dev, const std::string &attr, const char *buf,
                          loff_t off, size_t count);
size_t zk_bin_attr_size(struct device *dev, const std::string &attr);
