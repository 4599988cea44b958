// Network devices, the routing lock, link kinds, queue 0, Ethernet helpers.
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

struct nd_rec {
    std::atomic<long> wakeups{0};
};

std::recursive_mutex net_mutex;             // guards the lists below
std::vector<struct net_device *> devices;   // registered, in order
std::vector<struct net_device *> allocated; // every live device
struct rtnl_link_ops *link_kinds = nullptr;
std::vector<struct sk_buff *> rx_frames;

thread_local int self_marker;
std::atomic<void *> rtnl_owner{nullptr};

bool rtnl_held() {
    return rtnl_owner.load() == &self_marker;
}

bool check_rtnl(const char *fn) {
    if (rtnl_held()) return true;
    zk_host::log_f(3, "%s: called without rtnl_lock held\n", fn);
    return false;
}

nd_rec *rec(const struct net_device *dev) {
    return static_cast<nd_rec *>(dev->host);
}

bool is_allocated(const struct net_device *dev) {
    return std::find(allocated.begin(), allocated.end(), dev) != allocated.end();
}

struct net_device *find_registered(const char *name) {
    for (struct net_device *d : devices)
        if (strcmp(d->name, name) == 0) return d;
    return nullptr;
}

// Gives the device its final name: "%d" takes the lowest free number.
int choose_name(struct net_device *dev) {
    const char *pct = strchr(dev->name, '%');
    if (!pct) {
        if (!dev->name[0]) return -EINVAL;
        return find_registered(dev->name) ? -EEXIST : 0;
    }
    if (pct[1] != 'd' || strchr(pct + 2, '%')) return -EINVAL;
    char pattern[IFNAMSIZ];
    memcpy(pattern, dev->name, IFNAMSIZ);
    for (int i = 0; i < 32768; i++) {
        char name[IFNAMSIZ + 8];
        snprintf(name, sizeof name, pattern, i);
        if (strlen(name) >= IFNAMSIZ) return -EINVAL;
        if (!find_registered(name)) {
            memcpy(dev->name, name, strlen(name) + 1);
            return 0;
        }
    }
    return -ENFILE;
}

void mc_free(struct net_device *dev) {
    while (struct netdev_hw_addr *ha = dev->mc.head) {
        dev->mc.head = ha->next;
        delete ha;
    }
    dev->mc.count = 0;
}

void set_rx_mode(struct net_device *dev) {
    if (netif_running(dev) && dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void close_device(struct net_device *dev) {
    if (!netif_running(dev)) return;
    if (dev->netdev_ops && dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    clear_bit(__LINK_STATE_START, &dev->state);
    dev->flags &= ~IFF_UP;
}

// Takes the routing lock unless the caller already holds it.
struct rtnl_scope {
    bool taken;
    rtnl_scope() : taken(!rtnl_held()) {
        if (taken) rtnl_lock();
    }
    ~rtnl_scope() {
        if (taken) rtnl_unlock();
    }
};

} // namespace

extern "C" {
struct rw_semaphore net_namespace_rwsem = {0, nullptr};
}

ZK_API void rtnl_lock(void) {
    if (rtnl_held()) zk_host::host_bug("rtnl_lock taken again by its holder");
    for (;;) {
        void *expected = nullptr;
        if (rtnl_owner.compare_exchange_weak(expected, &self_marker)) return;
        sched_yield();
    }
}

ZK_API void rtnl_unlock(void) {
    if (!rtnl_held()) zk_host::host_bug("rtnl_unlock by a thread that does not hold it");
    rtnl_owner = nullptr;
}

ZK_API int rtnl_is_locked(void) {
    return rtnl_owner.load() != nullptr;
}

ZK_API struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
                                           unsigned char name_assign_type,
                                           void (*setup)(struct net_device *dev), unsigned int txqs,
                                           unsigned int rxqs) {
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || txqs > 64 || !name || strlen(name) >= IFNAMSIZ ||
        !setup) {
        zk_host::log_f(3, "alloc_netdev_mqs: invalid arguments\n");
        return nullptr;
    }
    if (zk_host::fault_hit("alloc_netdev")) return nullptr;
    size_t size = ZK_NETDEV_PRIV_OFFSET + static_cast<size_t>(sizeof_priv);
    void *mem = aligned_alloc(NETDEV_ALIGN, (size + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1));
    if (!mem) return nullptr;
    memset(mem, 0, size);
    struct net_device *dev = static_cast<struct net_device *>(mem);
    strcpy(dev->name, name);
    dev->name_assign_type = name_assign_type;
    dev->dev_addr = dev->dev_addr_storage;
    dev->_tx = new netdev_queue[txqs]{};
    for (unsigned int i = 0; i < txqs; i++)
        dev->_tx[i].dev = dev;
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->host = new nd_rec;
    dev->reg_state = NETREG_UNINITIALIZED;
    {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        allocated.push_back(dev);
    }
    setup(dev);
    return dev;
}

ZK_API void free_netdev(struct net_device *dev) {
    if (!dev) return;
    {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        if (!is_allocated(dev))
            zk_host::host_bug("free_netdev of %p, which is not a live device",
                              static_cast<void *>(dev));
        if (dev->reg_state == NETREG_REGISTERED) {
            // Freeing it would leave the device list pointing at freed memory.
            zk_host::log_f(3, "free_netdev: %s is still registered; not freed\n", dev->name);
            return;
        }
        allocated.erase(std::find(allocated.begin(), allocated.end(), dev));
    }
    mc_free(dev);
    delete[] dev->_tx;
    delete rec(dev);
    free(dev);
}

ZK_API int register_netdevice(struct net_device *dev) {
    if (!check_rtnl("register_netdevice")) return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    if (!is_allocated(dev) || dev->reg_state != NETREG_UNINITIALIZED) return -EINVAL;
    int err = choose_name(dev);
    if (err) return err;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        err = dev->netdev_ops->ndo_init(dev);
        if (err) {
            if (err > 0) err = -EIO;
            return err;
        }
    }
    if (zk_host::fault_hit("register_netdevice")) {
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
        return -ENOMEM;
    }
    if (dev->addr_len) memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    dev->reg_state = NETREG_REGISTERED;
    devices.push_back(dev);
    return 0;
}

ZK_API void unregister_netdevice_queue(struct net_device *dev, void *head) {
    (void)head;
    if (!check_rtnl("unregister_netdevice")) return;
    {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        auto it = std::find(devices.begin(), devices.end(), dev);
        if (it == devices.end()) {
            zk_host::log_f(3, "unregister_netdevice: device is not registered\n");
            return;
        }
        devices.erase(it);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    close_device(dev);
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    clear_bit(__LINK_STATE_PRESENT, &dev->state);
    dev->reg_state = NETREG_UNREGISTERED;
    if (dev->needs_free_netdev) {
        if (dev->priv_destructor) dev->priv_destructor(dev);
        free_netdev(dev);
    }
}

ZK_API int register_netdev(struct net_device *dev) {
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

ZK_API void unregister_netdev(struct net_device *dev) {
    rtnl_lock();
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

ZK_API int __rtnl_link_register(struct rtnl_link_ops *ops) {
    if (!check_rtnl("__rtnl_link_register")) return -EINVAL;
    if (!ops || !ops->kind || !ops->kind[0]) return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    for (struct rtnl_link_ops *o = link_kinds; o; o = o->next)
        if (o == ops || strcmp(o->kind, ops->kind) == 0) return -EEXIST;
    // Without a dellink of its own, devices of the kind are unregistered.
    ops->next = link_kinds;
    link_kinds = ops;
    return 0;
}

ZK_API void __rtnl_link_unregister(struct rtnl_link_ops *ops) {
    if (!check_rtnl("__rtnl_link_unregister")) return;
    std::vector<struct net_device *> kill;
    {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        struct rtnl_link_ops **link = &link_kinds;
        while (*link && *link != ops)
            link = &(*link)->next;
        if (!*link) {
            zk_host::log_f(3, "__rtnl_link_unregister: link kind is not registered\n");
            return;
        }
        *link = ops->next;
        ops->next = nullptr;
        for (struct net_device *d : devices)
            if (d->rtnl_link_ops == ops) kill.push_back(d);
    }
    // Devices of the kind go with it.
    for (struct net_device *d : kill) {
        if (ops->dellink)
            ops->dellink(d, nullptr);
        else
            unregister_netdevice_queue(d, nullptr);
    }
}

ZK_API int rtnl_link_register(struct rtnl_link_ops *ops) {
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

ZK_API void rtnl_link_unregister(struct rtnl_link_ops *ops) {
    down_write(&net_namespace_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&net_namespace_rwsem);
}

ZK_API void netif_tx_wake_queue(struct netdev_queue *queue) {
    clear_bit(__QUEUE_STATE_DRV_XOFF, &queue->state);
    if (queue->dev && queue->dev->host) rec(queue->dev)->wakeups++;
}

ZK_API unsigned long dev_trans_start(struct net_device *dev) {
    unsigned long latest = dev->_tx[0].trans_start;
    for (unsigned int i = 1; i < dev->num_tx_queues; i++)
        if (time_after(dev->_tx[i].trans_start, latest)) latest = dev->_tx[i].trans_start;
    return latest;
}

ZK_API void netif_carrier_on(struct net_device *dev) {
    clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

ZK_API void netif_carrier_off(struct net_device *dev) {
    set_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

ZK_API int netif_rx(struct sk_buff *skb) {
    if (!skb) return 1;
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    rx_frames.push_back(skb);
    return 0;
}

ZK_API void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes) {
    *packets = 0;
    *bytes = 0;
    if (!dev->lstats) return;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const struct pcpu_lstats *s = per_cpu_ptr(dev->lstats, cpu);
        *packets += u64_stats_read(&s->packets);
        *bytes += u64_stats_read(&s->bytes);
    }
}

ZK_API void ether_setup(struct net_device *dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = 68;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ALEN);
}

ZK_API int eth_mac_addr(struct net_device *dev, void *p) {
    const struct sockaddr *addr = static_cast<const struct sockaddr *>(p);
    if (netif_running(dev) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
    const u8 *a = reinterpret_cast<const u8 *>(addr->sa_data);
    if (!is_valid_ether_addr(a)) return -EADDRNOTAVAIL;
    eth_hw_addr_set(dev, a);
    dev->addr_assign_type = NET_ADDR_SET;
    return 0;
}

ZK_API int eth_validate_addr(struct net_device *dev) {
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

ZK_API u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev) {
    skb->dev = dev;
    skb->mac_header = static_cast<u16>(skb->data - skb->head);
    if (skb->len < ETH_HLEN) {
        zk_host::log_f(4, "eth_type_trans: frame of %u bytes has no Ethernet header\n", skb->len);
        skb->pkt_type = PACKET_OTHERHOST;
        return 0;
    }
    const u8 *eth = skb->data;
    u16 proto;
    memcpy(&proto, eth + 12, 2);
    skb_pull(skb, ETH_HLEN);
    if (is_multicast_ether_addr(eth))
        skb->pkt_type = is_broadcast_ether_addr(eth) ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (memcmp(eth, dev->dev_addr, ETH_ALEN) != 0)
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;
    auto be16 = [](u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); };
    if (be16(proto) >= 0x600) return proto;
    // Length field: raw 802.3 (IPX) when the payload starts 0xffff, else 802.2.
    if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff) return be16(ETH_P_802_3);
    return be16(ETH_P_802_2);
}

ZK_API void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr,
                         size_t len) {
    if (offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset)
        zk_host::host_bug("dev_addr_mod: %zu bytes at %u overrun the address", len, offset);
    memcpy(dev->dev_addr_storage + offset, addr, len);
}

ZK_API int ethtool_op_get_ts_info(struct net_device *dev, struct ethtool_ts_info *info) {
    (void)dev;
    info->so_timestamping =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

net_device *zk_netdev_find(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    return find_registered(name.c_str());
}

std::vector<net_device *> zk_netdevs() {
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    return devices;
}

bool zk_rtnl_link_kind_registered(const std::string &kind) {
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    for (struct rtnl_link_ops *o = link_kinds; o; o = o->next)
        if (kind == o->kind) return true;
    return false;
}

int zk_rtnl_newlink(const std::string &kind, const std::string &name, const u8 *addr,
                    int addr_len) {
    if (addr && (addr_len < 0 || addr_len > MAX_ADDR_LEN)) return -EINVAL;
    if (name.size() >= IFNAMSIZ) return -EINVAL;
    rtnl_scope lock;
    auto find_kind = [&]() -> struct rtnl_link_ops * {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        for (struct rtnl_link_ops *o = link_kinds; o; o = o->next)
            if (kind == o->kind) return o;
        return nullptr;
    };
    struct rtnl_link_ops *ops = find_kind();
    // An unknown kind may come with a module that names it in its alias;
    // its init takes the routing lock, so the lock is dropped meanwhile.
    if (!ops && lock.taken && zk_host::request_module) {
        rtnl_unlock();
        zk_host::request_module(("rtnl-link-" + kind).c_str());
        rtnl_lock();
        ops = find_kind();
    }
    if (!ops) return -EOPNOTSUPP;
    // The address attribute as the link interface hands it over.
    alignas(4) unsigned char attr[NLA_HDRLEN + MAX_ADDR_LEN] = {};
    struct nlattr *tb[IFLA_MAX + 1] = {};
    struct netlink_ext_ack ack = {};
    if (addr) {
        struct nlattr *a = reinterpret_cast<struct nlattr *>(attr);
        a->nla_len = static_cast<u16>(NLA_HDRLEN + addr_len);
        a->nla_type = IFLA_ADDRESS;
        memcpy(attr + NLA_HDRLEN, addr, addr_len);
        tb[IFLA_ADDRESS] = a;
    }
    if (ops->validate) {
        int err = ops->validate(tb, nullptr, &ack);
        if (err) return err;
    }
    std::string pattern = name.empty() ? kind + "%d" : name;
    if (pattern.size() >= IFNAMSIZ) return -EINVAL;
    struct net_device *dev =
        alloc_netdev_mqs(static_cast<int>(ops->priv_size), pattern.c_str(),
                         name.empty() ? NET_NAME_ENUM : NET_NAME_USER, ops->setup, 1, 1);
    if (!dev) return -ENOMEM;
    dev->rtnl_link_ops = ops;
    if (addr) {
        if (addr_len != dev->addr_len) {
            free_netdev(dev);
            return -EINVAL;
        }
        dev_addr_mod(dev, 0, addr, addr_len);
        dev->addr_assign_type = NET_ADDR_SET;
    }
    int err = ops->newlink ? ops->newlink(dev, tb, nullptr, &ack) : register_netdevice(dev);
    if (err) {
        free_netdev(dev);
        return err;
    }
    return 0;
}

int zk_rtnl_dellink(const std::string &name) {
    rtnl_scope lock;
    struct net_device *dev = zk_netdev_find(name);
    if (!dev) return -ENODEV;
    if (!dev->rtnl_link_ops) return -EOPNOTSUPP;
    if (dev->rtnl_link_ops->dellink)
        dev->rtnl_link_ops->dellink(dev, nullptr);
    else
        unregister_netdevice_queue(dev, nullptr);
    return 0;
}

int zk_netdev_open(net_device *dev) {
    rtnl_scope lock;
    if (netif_running(dev)) return 0;
    if (dev->reg_state != NETREG_REGISTERED) return -ENODEV;
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_validate_addr) {
        int err = ops->ndo_validate_addr(dev);
        if (err) return err;
    }
    set_bit(__LINK_STATE_START, &dev->state);
    if (ops && ops->ndo_open) {
        int err = ops->ndo_open(dev);
        if (err) {
            clear_bit(__LINK_STATE_START, &dev->state);
            return err;
        }
    }
    dev->flags |= IFF_UP;
    set_rx_mode(dev);
    return 0;
}

int zk_netdev_close(net_device *dev) {
    rtnl_scope lock;
    close_device(dev);
    return 0;
}

int zk_netdev_xmit(net_device *dev, sk_buff *skb) {
    skb->dev = dev;
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

bool zk_netdev_watchdog(net_device *dev) {
    if (!netif_running(dev) || !netif_carrier_ok(dev) || !netif_queue_stopped(dev)) return false;
    if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout) return false;
    long timeo = dev->watchdog_timeo > 0 ? dev->watchdog_timeo : 5 * HZ;
    if (!time_after(jiffies, dev_trans_start(dev) + timeo)) return false;
    dev->netdev_ops->ndo_tx_timeout(dev, 0);
    return true;
}

rtnl_link_stats64 zk_netdev_stats(net_device *dev) {
    rtnl_link_stats64 s{};
    const struct net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        ops->ndo_get_stats64(dev, &s);
        return s;
    }
    const net_device_stats *n = ops && ops->ndo_get_stats ? ops->ndo_get_stats(dev) : &dev->stats;
    const unsigned long *src = reinterpret_cast<const unsigned long *>(n);
    u64 *dst = reinterpret_cast<u64 *>(&s);
    static_assert(sizeof(net_device_stats) / sizeof(long) <= sizeof(s) / sizeof(u64));
    for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(long); i++)
        dst[i] = src[i];
    return s;
}

void zk_netdev_mc_add(net_device *dev, const u8 addr[6]) {
    struct netdev_hw_addr *ha = new netdev_hw_addr{};
    memcpy(ha->addr, addr, ETH_ALEN);
    ha->next = dev->mc.head;
    dev->mc.head = ha;
    dev->mc.count++;
    set_rx_mode(dev);
}

void zk_netdev_mc_clear(net_device *dev) {
    mc_free(dev);
    set_rx_mode(dev);
}

int zk_netdev_set_flags(net_device *dev, unsigned int flags) {
    bool up = flags & IFF_UP;
    dev->flags = (dev->flags & IFF_UP) | (flags & ~IFF_UP);
    if (up && !netif_running(dev)) return zk_netdev_open(dev);
    if (!up && netif_running(dev)) return zk_netdev_close(dev);
    set_rx_mode(dev);
    return 0;
}

std::vector<sk_buff *> zk_netif_rx_take() {
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    std::vector<sk_buff *> out;
    out.swap(rx_frames);
    return out;
}

long zk_netdev_wakeups(net_device *dev) {
    return rec(dev)->wakeups.load();
}

long zk_netdev_live() {
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    return static_cast<long>(allocated.size());
}

namespace zk_host {
int (*request_module)(const char *alias) = nullptr;

void net_refs(uintptr_t lo, uintptr_t hi, std::vector<std::string> *out) {
    auto in = [&](const void *p) { return reinterpret_cast<uintptr_t>(p) - lo < hi - lo; };
    std::lock_guard<std::recursive_mutex> g(net_mutex);
    for (struct rtnl_link_ops *o = link_kinds; o; o = o->next)
        if (in(o) || in(o->kind)) out->push_back(std::string("link kind ") + o->kind);
    for (struct net_device *d : allocated)
        if (in(d->netdev_ops) || in(d->ethtool_ops) || in(d->rtnl_link_ops))
            out->push_back(std::string("network device ") + d->name);
}

void reset_net() {
    std::vector<sk_buff *> left;
    {
        std::lock_guard<std::recursive_mutex> g(net_mutex);
        devices.clear();
        allocated.clear();
        link_kinds = nullptr;
        left.swap(rx_frames);
    }
    for (sk_buff *skb : left)
        kfree_skb(skb);
    if (rtnl_held()) rtnl_owner = nullptr;
}
} // namespace zk_host
