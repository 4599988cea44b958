// dummy: a network device that counts every packet it is given and drops it.
//
// The link kind "dummy" lets more devices be created through the link
// interface; numdummies of them are created at load.
#include "zk_host/delay.h"
#include "zk_host/etherdevice.h"
#include "zk_host/lib.h"
#include "zk_host/lock.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/netdevice.h"
#include "zk_host/skbuff.h"

#define DRV_NAME "dummy"

#define DUMMY_FEATURES                                                                             \
    (NETIF_F(SG) | NETIF_F(HW_CSUM) | NETIF_F(HIGHDMA) | NETIF_F(FRAGLIST) | NETIF_F(LLTX) |       \
     NETIF_F(TSO) | NETIF_F(TSO_ECN) | NETIF_F(TSO_MANGLEID) | NETIF_F(TSO6) | NETIF_F(GSO_GRE) |  \
     NETIF_F(GSO_GRE_CSUM) | NETIF_F(GSO_IPXIP4) | NETIF_F(GSO_IPXIP6) | NETIF_F(GSO_UDP_TUNNEL) | \
     NETIF_F(GSO_UDP_TUNNEL_CSUM) | NETIF_F(GSO_SCTP) | NETIF_F(GSO_UDP_L4) |                      \
     NETIF_F(GSO_FRAGLIST))
static_assert(DUMMY_FEATURES == 0x64fdd1069ull, "feature set of dummy devices");

static int numdummies = 1;

static void set_multicast_list(struct net_device *) {}

static void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats) {
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

static netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev) {
    dev_lstats_add(dev, skb->len);
    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static struct lock_class_key dummy_tx_busylock_key;

static int dummy_dev_init(struct net_device *dev) {
    dev->lstats = alloc_percpu_gfp(struct pcpu_lstats, GFP_KERNEL);
    if (!dev->lstats) return -ENOMEM;
    dev->qdisc_tx_busylock = &dummy_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(struct net_device *dev) {
    free_percpu(dev->lstats);
    dev->lstats = nullptr;
}

static int dummy_change_carrier(struct net_device *dev, bool new_carrier) {
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_open = nullptr,
    .ndo_stop = nullptr,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = nullptr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_get_stats = nullptr,
    .ndo_change_carrier = dummy_change_carrier,
    .ndo_poll_controller = nullptr,
    .ndo_change_mtu = nullptr,
};

static void dummy_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info) {
    strscpy(info->driver, DRV_NAME, sizeof(info->driver));
}

static const struct ethtool_ops dummy_ethtool_ops = {
    .get_drvinfo = dummy_get_drvinfo,
    .get_ts_info = ethtool_op_get_ts_info,
};

static void dummy_setup(struct net_device *dev) {
    ether_setup(dev);

    dev->netdev_ops = &dummy_netdev_ops;
    dev->ethtool_ops = &dummy_ethtool_ops;
    dev->needs_free_netdev = true;

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->features |= DUMMY_FEATURES;
    dev->hw_features |= DUMMY_FEATURES;
    dev->hw_enc_features |= DUMMY_FEATURES;
    eth_hw_addr_random(dev);

    // No MTU limits.
    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(struct nlattr *tb[], struct nlattr *[], struct netlink_ext_ack *) {
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

static struct rtnl_link_ops dummy_link_ops = {
    .next = nullptr,
    .kind = DRV_NAME,
    .priv_size = 0,
    .setup = dummy_setup,
    .validate = dummy_validate,
    .newlink = nullptr,
    .dellink = nullptr,
};

ZK_MODULE_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");

static int dummy_init_one(void) {
    struct net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
    if (!dev) return -ENOMEM;

    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0) free_netdev(dev);
    return err;
}

extern "C" int init_module(void) {
    down_write(&net_namespace_rwsem);
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0) goto out;

    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_init_one();
        cond_resched();
    }
    // The host removes the devices already made along with their kind.
    if (err < 0) __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&net_namespace_rwsem);
    return err;
}

extern "C" void cleanup_module(void) {
    rtnl_link_unregister(&dummy_link_ops);
}

ZK_MODULE_LICENSE("GPL");
ZK_MODULE_ALIAS("rtnl-link-" DRV_NAME);
