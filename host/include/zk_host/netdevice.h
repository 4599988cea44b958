// Network devices, link kinds, transmit queue 0, statistics and ethtool.
#pragma once

#include "zk_host/delay.h"
#include "zk_host/lock.h"
#include "zk_host/memory.h"
#include "zk_host/printk.h"
#include "zk_host/skbuff.h"
#include "zk_host/types.h"

// Lays out the device record and operation tables that a network module and its host both work on,
// and gives the small inline helpers that touch that record directly. A driver obtains a
// net_device from alloc_netdev_mqs, hangs its net_device_ops on it and registers it; frames then
// leave through ndo_start_xmit and arrive through netif_rx. Link state and transmit queue state
// live in bit words changed by atomic operations, while lockless traffic counters sit in
// per-processor copies that are summed on reading. Because the helpers are compiled into the
// module, field order and sizes here are a binary contract between both sides.
#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define ETH_ALEN 6
// Two 6-byte addresses plus a 2-byte type make 14. ETH_FRAME_LEN is this header plus ETH_DATA_LEN,
// 14 + 1500 = 1514; neither it nor ETH_ZLEN counts the 4-byte frame check sequence.
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define ARPHRD_ETHER 1
// These constants are in host byte order, whereas the protocol field of sk_buff is in network
// order. On a little-endian machine ETH_P_IP must be swapped to 0x0008 before the two are
// compared.
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800

// Device flags.
#define IFF_UP 0x1u
#define IFF_BROADCAST 0x2u
#define IFF_DEBUG 0x4u
#define IFF_LOOPBACK 0x8u
#define IFF_POINTOPOINT 0x10u
#define IFF_NOARP 0x80u
#define IFF_PROMISC 0x100u
#define IFF_ALLMULTI 0x200u
#define IFF_MULTICAST 0x1000u

// Private flags.
#define IFF_LIVE_ADDR_CHANGE 0x8000u
// Private flags belong in priv_flags, a separate word from flags, so the two sets of values must
// not be mixed.
#define IFF_TX_SKB_SHARING 0x10000u
#define IFF_NO_QUEUE 0x80000u

// Feature bits.
#define NETIF_F_SG_BIT 0
#define NETIF_F_HW_CSUM_BIT 3
#define NETIF_F_HIGHDMA_BIT 5
#define NETIF_F_FRAGLIST_BIT 6
#define NETIF_F_LLTX_BIT 12
#define NETIF_F_TSO_BIT 16
#define NETIF_F_TSO_ECN_BIT 18
#define NETIF_F_TSO_MANGLEID_BIT 19
#define NETIF_F_TSO6_BIT 20
#define NETIF_F_GSO_GRE_BIT 22
#define NETIF_F_GSO_GRE_CSUM_BIT 23
#define NETIF_F_GSO_IPXIP4_BIT 24
#define NETIF_F_GSO_IPXIP6_BIT 25
#define NETIF_F_GSO_UDP_TUNNEL_BIT 26
#define NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT 27
#define NETIF_F_GSO_SCTP_BIT 30
#define NETIF_F_GSO_UDP_L4_BIT 33
#define NETIF_F_GSO_FRAGLIST_BIT 34
typedef u64 netdev_features_t;
// Takes the middle part of the name: NETIF_F(TSO) pastes to NETIF_F_TSO_BIT and gives 1 << 16, or
// 0x10000. The cast comes before the shift because positions such as 33 and 34 do not fit a 32-bit
// one.
#define NETIF_F(bit) ((netdev_features_t)1 << NETIF_F_##bit##_BIT)

// Device state bits.
#define __LINK_STATE_START 0
#define __LINK_STATE_PRESENT 1
// The sense is inverted: a set bit means no carrier, so a zeroed state word reads as carrier
// present.
#define __LINK_STATE_NOCARRIER 2

// Transmit queue state bits.
#define __QUEUE_STATE_DRV_XOFF 0
// The driver and the stack have separate stop bits in one word. The start, stop and stopped
// helpers below touch the driver's bit alone, so they say nothing about a stop made through the
// other one.
#define __QUEUE_STATE_STACK_XOFF 1

typedef int netdev_tx_t;
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10

// How the device name was chosen.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3

// How the device address was chosen.
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

struct net_device;
struct ethtool_ops;
struct rtnl_link_ops;

struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
        tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
        rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors,
        tx_fifo_errors, tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};

// The fields follow net_device_stats in the same order, with rx_nohandler added at the end, so the
// two structures differ in size. Keep the common order in step when adding counters.
struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};

// Per-processor packet and byte counters of lockless devices. The update
// sequence needs no storage on a 64-bit host.
struct u64_stats_sync {};
// Wrapping the number in a structure stops plain arithmetic on it from compiling, which steers
// callers to the helpers below.
typedef struct {
    u64 v;
} u64_stats_t;
// An ordinary read, add and write, not an atomic one. Two threads adding to the same counter could
// lose an update, so each counter needs a single writer at a time.
inline void u64_stats_add(u64_stats_t *p, unsigned long val) { p->v += val; }
inline void u64_stats_inc(u64_stats_t *p) { p->v++; }
inline u64 u64_stats_read(const u64_stats_t *p) { return p->v; }
inline void u64_stats_update_begin(struct u64_stats_sync *) {}
inline void u64_stats_update_end(struct u64_stats_sync *) {}

struct alignas(16) pcpu_lstats {
    u64_stats_t packets;
    u64_stats_t bytes;
    // The attribute lets this empty member take no room of its own. Otherwise it would need a byte
    // after the two 8-byte counters, and the 16-byte alignment would round 17 up to 32.
    [[no_unique_address]] struct u64_stats_sync syncp;
};
static_assert(sizeof(struct pcpu_lstats) == 16, "pcpu_lstats is 16 bytes");

// Sums the per-processor counters of the device.
ZK_API void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);

// Declared ahead because the body reads dev->lstats and must wait until net_device is complete.
inline void dev_lstats_add(struct net_device *dev, unsigned int len);

struct netdev_hw_addr {
    struct netdev_hw_addr *next;
    unsigned char addr[MAX_ADDR_LEN];
};
// The count is stored apart from the chain. Whoever links or unlinks an entry must change both,
// since netdev_mc_count reads one and netdev_for_each_mc_addr follows the other.
struct netdev_hw_addr_list {
    struct netdev_hw_addr *head;
    int count;
};

struct netdev_queue {
    struct net_device *dev;
    volatile unsigned long state;
    volatile unsigned long trans_start;  // jiffies of the last transmit
};

// Shares its tag with the C library's structure, so a source file that also includes the system
// socket headers gets a redefinition error. The data area holds 14 bytes, less than MAX_ADDR_LEN,
// which bounds how long an address it can carry.
struct sockaddr {
    u16 sa_family;
    char sa_data[14];
};

struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    void (*ndo_tx_timeout)(struct net_device *dev, unsigned int txqueue);
    // The two statistics hooks differ in ownership: this one fills storage supplied by the caller,
    // while ndo_get_stats returns a pointer to a structure the driver keeps, such as dev->stats.
    void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
    void (*ndo_poll_controller)(struct net_device *dev);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
};

// Registration state, kept by the host.
#define NETREG_UNINITIALIZED 0
#define NETREG_REGISTERED 1
#define NETREG_UNREGISTERING 2
#define NETREG_UNREGISTERED 3

// Modules read and write these fields at offsets fixed when they were built, and the private
// block's position follows from the size of the whole. Adding, removing or reordering a field
// therefore means rebuilding host and modules together.
struct net_device {
    char name[IFNAMSIZ];
    // Board resources (I/O base, interrupt line, shared memory).
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    int irq;
    volatile unsigned long state;

    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t hw_enc_features;

    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct rtnl_link_ops *rtnl_link_ops;

    unsigned int flags;
    unsigned int priv_flags;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned char addr_len;
    unsigned char addr_assign_type;
    unsigned char name_assign_type;
    unsigned char reg_state;
    unsigned int tx_queue_len;
    int watchdog_timeo;  // jiffies
    u32 msg_enable;

    // Set to have the host free the device when it is unregistered.
    bool needs_free_netdev;
    void (*priv_destructor)(struct net_device *dev);

    // The pointer is to const, so code that changes the address has to write to dev_addr_storage,
    // not through this field.
    const unsigned char *dev_addr;  // points to dev_addr_storage
    unsigned char dev_addr_storage[MAX_ADDR_LEN];
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char broadcast[MAX_ADDR_LEN];

    struct netdev_hw_addr_list mc;  // multicast addresses

    struct net_device_stats stats;
    // dev_lstats_add uses this without a null check, so a driver that counts this way must
    // allocate it before its first frame.
    struct pcpu_lstats __percpu *lstats;

    struct netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;

    // Lock class given to the transmit busy-lock (debug bookkeeping only).
    struct lock_class_key *qdisc_tx_busylock;

    void *host;  // host bookkeeping
};

// The private block follows the device record, 32-byte aligned.
#define NETDEV_ALIGN 32
// Rounds the record size up to the next multiple of 32 by adding 31 and clearing the low five
// bits. A size of 1000 would become 1031 and then 1024, while 992 would stay 992.
#define ZK_NETDEV_PRIV_OFFSET ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1))
// Pure address arithmetic with no check that a private block exists, so it suits devices allocated
// with a nonzero sizeof_priv. The cast also drops const, giving a writable block even from a const
// device.
inline void *netdev_priv(const struct net_device *dev) {
    return (char *)dev + ZK_NETDEV_PRIV_OFFSET;
}

// Picks the copy of the current simulated processor, which is one per thread, so no lock is
// needed. Frames of 60 and 1000 bytes add 2 to packets and 1060 to bytes. The update markers are
// empty, so a concurrent reader may see the bytes of a frame before its packet count.
inline void dev_lstats_add(struct net_device *dev, unsigned int len) {
    struct pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);
    u64_stats_update_begin(&lstats->syncp);
    u64_stats_add(&lstats->bytes, len);
    u64_stats_inc(&lstats->packets);
    u64_stats_update_end(&lstats->syncp);
}

// Allocation, registration. The caller of register_netdevice holds
// rtnl_lock; register_netdev takes it itself.
ZK_API struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                           unsigned char name_assign_type,
                                           void (*setup)(struct net_device *dev),
                                           unsigned int txqs, unsigned int rxqs);
ZK_API int register_netdevice(struct net_device *dev);
ZK_API void unregister_netdevice_queue(struct net_device *dev, void *head);
ZK_API int register_netdev(struct net_device *dev);
ZK_API void unregister_netdev(struct net_device *dev);
ZK_API void free_netdev(struct net_device *dev);
inline void unregister_netdevice(struct net_device *dev) { unregister_netdevice_queue(dev, nullptr); }

ZK_API void rtnl_lock(void);
ZK_API void rtnl_unlock(void);
ZK_API int rtnl_is_locked(void);
// The host's network-namespace lock, taken for writing around link-kind
// registration.
ZK_API struct rw_semaphore net_namespace_rwsem;

// Transmit queue 0.
inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int i) {
    // The index is not checked against num_tx_queues, and _tx must already be set. The
    // single-queue helpers below pass 0.
    return &dev->_tx[i];
}
ZK_API void netif_tx_wake_queue(struct netdev_queue *queue);
// Merely clears the driver's stop bit, whereas netif_tx_wake_queue is a call into the host.
inline void netif_tx_start_queue(struct netdev_queue *q) {
    clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
// The atomic update leaves the neighbouring stack bit intact even if another thread changes it at
// the same moment.
inline void netif_tx_stop_queue(struct netdev_queue *q) {
    set_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
inline bool netif_tx_queue_stopped(const struct netdev_queue *q) {
    return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
inline void netif_start_queue(struct net_device *dev) {
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
}
inline void netif_stop_queue(struct net_device *dev) {
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
}
inline void netif_wake_queue(struct net_device *dev) {
    netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}
inline bool netif_queue_stopped(const struct net_device *dev) {
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
inline void txq_trans_update(struct netdev_queue *q) { q->trans_start = jiffies; }
inline void netif_trans_update(struct net_device *dev) {
    txq_trans_update(netdev_get_tx_queue(dev, 0));
}
// Last transmit time of the device (queue 0), in jiffies.
ZK_API unsigned long dev_trans_start(struct net_device *dev);

inline bool netif_running(const struct net_device *dev) {
    return test_bit(__LINK_STATE_START, &dev->state);
}
ZK_API void netif_carrier_on(struct net_device *dev);
ZK_API void netif_carrier_off(struct net_device *dev);
inline bool netif_carrier_ok(const struct net_device *dev) {
    return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

// Receive: hands a frame to the host.
ZK_API int netif_rx(struct sk_buff *skb);

// Multicast list.
inline int netdev_mc_count(const struct net_device *dev) { return dev->mc.count; }
inline bool netdev_mc_empty(const struct net_device *dev) { return dev->mc.count == 0; }
// The step reads next from the current entry after the body has run, so the body must not free or
// unlink that entry. An empty list has a null head and the body is skipped.
#define netdev_for_each_mc_addr(ha, dev) for ((ha) = (dev)->mc.head; (ha); (ha) = (ha)->next)

// Device messages, prefixed with the device name.
ZK_API void netdev_err(const struct net_device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void netdev_warn(const struct net_device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void netdev_notice(const struct net_device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void netdev_info(const struct net_device *dev, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
ZK_API void __dynamic_netdev_dbg(struct debug_site *site, const struct net_device *dev,
                                 const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The static record gives each call site one fixed address to hand to the host on every pass. The
// loop wrapper makes the macro a single statement, usable in an unbraced if with an else, and ##
// drops the comma when there are no arguments after the format.
#define netdev_dbg(dev, fmt, ...)                                                                \
    do {                                                                                         \
        static struct debug_site zk_site = {nullptr, __func__, fmt, __LINE__, 0};                \
        __dynamic_netdev_dbg(&zk_site, (dev), fmt, ##__VA_ARGS__);                               \
    } while (0)

// Message-level bits of network drivers.
#define NETIF_MSG_DRV 0x0001u
#define NETIF_MSG_PROBE 0x0002u
#define NETIF_MSG_LINK 0x0004u
#define NETIF_MSG_TIMER 0x0008u
#define NETIF_MSG_IFDOWN 0x0010u
#define NETIF_MSG_IFUP 0x0020u
#define NETIF_MSG_RX_ERR 0x0040u
#define NETIF_MSG_TX_ERR 0x0080u
#define NETIF_MSG_TX_QUEUED 0x0100u
#define NETIF_MSG_INTR 0x0200u
#define NETIF_MSG_TX_DONE 0x0400u
#define NETIF_MSG_RX_STATUS 0x0800u

// Netlink attributes handed to a link kind's validation.
struct nlattr {
    u16 nla_len;  // header included
    u16 nla_type;
};
#define NLA_HDRLEN 4
// A 6-byte hardware address has a stored length of 10, and this returns 6. The subtraction is done
// in int, so a stored length below 4 gives a negative result, not a huge one.
inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }

// Link attributes (index into the attribute table).
#define IFLA_UNSPEC 0
#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_MAX 64

struct netlink_ext_ack {
    // Both members are bare pointers, so what they refer to must outlive the callback that sets
    // them; a string literal does, a local buffer does not.
    const char *msg;
    const struct nlattr *bad_attr;
};

// A link kind: devices of it are created through the host's link interface
// (zk_host/control.h: zk_rtnl_newlink).
struct rtnl_link_ops {
    // The list link is inside the structure itself, so it must be writable, stay in place while
    // registered and be on one list at a time.
    struct rtnl_link_ops *next;  // host list
    const char *kind;
    size_t priv_size;
    void (*setup)(struct net_device *dev);
    int (*validate)(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack);
    int (*newlink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
                   struct netlink_ext_ack *extack);
    // Has the same signature as unregister_netdevice_queue, so that function can fill this slot
    // directly.
    void (*dellink)(struct net_device *dev, void *head);
};

ZK_API int __rtnl_link_register(struct rtnl_link_ops *ops);
ZK_API void __rtnl_link_unregister(struct rtnl_link_ops *ops);
ZK_API int rtnl_link_register(struct rtnl_link_ops *ops);
ZK_API void rtnl_link_unregister(struct rtnl_link_ops *ops);

// ethtool.
struct ethtool_drvinfo {
    u32 cmd;
    // Fixed arrays: a terminated string has room for 31 characters, so copies into them must be
    // bounded.
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};

#define SOF_TIMESTAMPING_TX_SOFTWARE (1u << 1)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1u << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1u << 4)

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    int phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};

struct ethtool_ops {
    void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
    int (*get_ts_info)(struct net_device *dev, struct ethtool_ts_info *info);
};

// Matches the get_ts_info member, so a driver can put it straight into its ethtool_ops table.
ZK_API int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info);
