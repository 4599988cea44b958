// Network devices, link kinds, socket buffers and class devices of the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zk_host/all.h"
#include "zk_host/control.h"

namespace {

// Every test starts from a reset host, which is why the tests can compare live counts and numbered
// names with absolute values.
class Net : public testing::Test {
  protected:
    void SetUp() override { zk_host_reset(); }
};

// Written by the callbacks below and, for init_result, read by them. They are plain globals
// outside the host, so a test that uses them zeroes them itself.
int inits, uninits, init_result;
int counting_init(net_device *) {
    inits++;
    return init_result;
}
void counting_uninit(net_device *) {
    uninits++;
}
net_device_ops make_counting_ops() {
    net_device_ops o{};
    o.ndo_init = counting_init;
    o.ndo_uninit = counting_uninit;
    return o;
}
const net_device_ops counting_ops = make_counting_ops();
// With needs_free_netdev set, unregistering also frees the device. A test must not touch or free
// the pointer after that; a device that never got registered is still the test's to free.
void counting_setup(net_device *dev) {
    ether_setup(dev);
    dev->netdev_ops = &counting_ops;
    dev->needs_free_netdev = true;
}

int validated;
// Runs before a device of this kind is created. tb[IFLA_ADDRESS] is null when the request carries
// no address, so it is tested before its length is read. No kind-specific attributes are sent
// here, hence the null data.
int validate_addr(nlattr *tb[], nlattr *data[], netlink_ext_ack *) {
    validated++;
    EXPECT_EQ(data, nullptr);
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
    return 0;
}
rtnl_link_ops test_kind = {nullptr, "testkind", 0, counting_setup, validate_addr, nullptr, nullptr};

} // namespace

TEST_F(Net, AllocationGivesAZeroedPrivateBlockAfterTheDevice) {
    net_device *dev = alloc_netdev_mqs(100, "eth%d", NET_NAME_ENUM, ether_setup, 1, 1);
    ASSERT_NE(dev, nullptr);
    auto *priv = static_cast<unsigned char *>(netdev_priv(dev));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(priv) % NETDEV_ALIGN, 0u);
    // dev + 1 is the first byte after the structure, so the private block may start there or
    // later, after padding for alignment, but must not overlap the device.
    EXPECT_GE(priv, reinterpret_cast<unsigned char *>(dev + 1));
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(priv[i], 0);
    // From here on the values come from ether_setup, which the allocation calls on the new device.
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->addr_len, ETH_ALEN);
    EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_MULTICAST);
    EXPECT_EQ(memcmp(dev->broadcast, "\xff\xff\xff\xff\xff\xff", 6), 0);
    // The address pointer refers to storage inside the device itself, so it needs no separate
    // release.
    EXPECT_EQ(dev->dev_addr, dev->dev_addr_storage);
    EXPECT_EQ(netdev_get_tx_queue(dev, 0)->dev, dev);
    EXPECT_EQ(zk_netdev_live(), 1);
    free_netdev(dev);
    EXPECT_EQ(zk_netdev_live(), 0);
    // A count of 1 makes the next allocation fail. That uses the fault up, so the second null
    // below comes from the negative private size.
    zk_fault_inject("alloc_netdev", 1);
    EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NET_NAME_ENUM, ether_setup, 1, 1), nullptr);
    EXPECT_EQ(alloc_netdev_mqs(-1, "eth%d", NET_NAME_ENUM, ether_setup, 1, 1), nullptr);
}

TEST_F(Net, RegistrationNamesChecksAndUndoes) {
    inits = uninits = init_result = 0;
    net_device *a = alloc_netdev_mqs(0, "zk%d", NET_NAME_ENUM, counting_setup, 1, 1);
    net_device *b = alloc_netdev_mqs(0, "zk%d", NET_NAME_ENUM, counting_setup, 1, 1);
    // Unlike the other two, c asks for a fixed name, the very one that a will be given.
    net_device *c = alloc_netdev_mqs(0, "zk0", NET_NAME_USER, counting_setup, 1, 1);
    EXPECT_EQ(register_netdevice(a), -EINVAL); // the routing lock is not held
    EXPECT_TRUE(zk_log_contains("register_netdevice: called without rtnl_lock held"));
    rtnl_lock();
    EXPECT_TRUE(rtnl_is_locked());
    ASSERT_EQ(register_netdevice(a), 0);
    ASSERT_EQ(register_netdevice(b), 0);
    // The %d pattern is resolved at registration, not at allocation, and takes the lowest free
    // number.
    EXPECT_STREQ(a->name, "zk0");
    EXPECT_STREQ(b->name, "zk1");
    EXPECT_EQ(register_netdevice(c), -EEXIST);
    // Still 2 after three locked attempts: the name clash with a is found before ndo_init runs, so
    // c has nothing to undo.
    EXPECT_EQ(inits, 2);
    unregister_netdevice(a); // freed by the host: needs_free_netdev
    EXPECT_EQ(uninits, 1);
    // The name became free when a went away, so the same device that was refused before now
    // registers.
    ASSERT_EQ(register_netdevice(c), 0);
    EXPECT_EQ(zk_netdev_find("zk0"), c);

    net_device *d = alloc_netdev_mqs(0, "zk%d", NET_NAME_ENUM, counting_setup, 1, 1);
    // An error from ndo_init reaches the caller unchanged.
    init_result = -12;
    EXPECT_EQ(register_netdevice(d), -12);
    EXPECT_EQ(uninits, 1); // init failed: nothing to undo
    init_result = 0;
    // This fault strikes after ndo_init has succeeded, so registration has to call ndo_uninit
    // before it reports the failure.
    zk_fault_inject("register_netdevice", 1);
    EXPECT_EQ(register_netdevice(d), -ENOMEM);
    EXPECT_EQ(uninits, 2); // failed after init: init undone
    // A failed registration leaves ownership with the caller, even though the setup function asked
    // for freeing by the host.
    free_netdev(d);
    free_netdev(b); // still registered: refused
    EXPECT_TRUE(zk_log_contains("free_netdev: zk1 is still registered"));
    // Only b and c are left in the list: a was unregistered and d never got in.
    EXPECT_EQ(zk_netdevs().size(), 2u);
    // Must come before the next two calls, because unregister_netdev takes the routing lock itself
    // and taking it twice stops the host.
    rtnl_unlock();
    unregister_netdev(b);
    unregister_netdev(c);
    EXPECT_EQ(zk_netdev_live(), 0);
}

TEST_F(Net, LinkKindsValidateCreateAndTakeTheirDevicesAlong) {
    validated = 0;
    rtnl_lock();
    ASSERT_EQ(__rtnl_link_register(&test_kind), 0);
    EXPECT_EQ(__rtnl_link_register(&test_kind), -EEXIST);
    // Released here because the calls below are made without the lock; the check further down
    // confirms that they do not leave it held.
    rtnl_unlock();
    EXPECT_TRUE(zk_rtnl_link_kind_registered("testkind"));
    const u8 good[6] = {0x02, 1, 2, 3, 4, 5}, five[5] = {};
    // One byte short of ETH_ALEN, so validate_addr rejects it and no device is created.
    EXPECT_EQ(zk_rtnl_newlink("testkind", "", five, 5), -EINVAL);
    EXPECT_EQ(zk_rtnl_newlink("nokind", "", nullptr, 0), -EOPNOTSUPP);
    ASSERT_EQ(zk_rtnl_newlink("testkind", "", good, 6), 0);
    ASSERT_EQ(zk_rtnl_newlink("testkind", "named", nullptr, 0), 0);
    // Three requests reached validate_addr: the short address, the good one and the one without an
    // address. The unknown kind failed before any callback.
    EXPECT_EQ(validated, 3);
    // An empty name makes the host number the device after its kind, starting at 0.
    net_device *dev = zk_netdev_find("testkind0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(memcmp(dev->dev_addr, good, 6), 0);
    EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
    EXPECT_EQ(dev->rtnl_link_ops, &test_kind);
    EXPECT_NE(zk_netdev_find("named"), nullptr);
    EXPECT_EQ(zk_rtnl_dellink("named"), 0);
    EXPECT_EQ(zk_netdev_find("named"), nullptr);
    EXPECT_FALSE(rtnl_is_locked());
    // testkind0 is still registered at this point. Removing the kind unregisters it too, and
    // needs_free_netdev then frees it, so both the list and the live count end up empty.
    rtnl_link_unregister(&test_kind);
    EXPECT_FALSE(zk_rtnl_link_kind_registered("testkind"));
    EXPECT_TRUE(zk_netdevs().empty());
    EXPECT_EQ(zk_netdev_live(), 0);
}

namespace {
int opens, stops, rx_modes, timeouts;
// The device already counts as running when ndo_open is called. Starting the transmit queue is
// left to the driver, so it happens here.
int t_open(net_device *dev) {
    EXPECT_TRUE(netif_running(dev));
    opens++;
    netif_start_queue(dev);
    return 0;
}
int t_stop(net_device *) {
    stops++;
    return 0;
}
void t_rx_mode(net_device *) {
    rx_modes++;
}
// The devices here have a single transmit queue, so the index can only be 0.
void t_timeout(net_device *, unsigned int q) {
    EXPECT_EQ(q, 0u);
    timeouts++;
}
net_device_ops make_up_ops() {
    net_device_ops o{};
    o.ndo_open = t_open;
    o.ndo_stop = t_stop;
    o.ndo_set_rx_mode = t_rx_mode;
    o.ndo_set_mac_address = eth_mac_addr;
    o.ndo_validate_addr = eth_validate_addr;
    o.ndo_tx_timeout = t_timeout;
    return o;
}
const net_device_ops up_ops = make_up_ops();
// Leaves needs_free_netdev unset, so the test has to call free_netdev after unregistering.
void up_setup(net_device *dev) {
    ether_setup(dev);
    dev->netdev_ops = &up_ops;
}
} // namespace

TEST_F(Net, OpenCloseAddressesQueueAndWatchdog) {
    opens = stops = rx_modes = timeouts = 0;
    net_device *dev = alloc_netdev_mqs(0, "up%d", NET_NAME_ENUM, up_setup, 1, 1);
    ASSERT_EQ(register_netdev(dev), 0);
    // The address check comes before ndo_open, which is why opens is 1, not 2, after the second
    // attempt succeeds.
    EXPECT_EQ(zk_netdev_open(dev), -EADDRNOTAVAIL); // all-zero address
    sockaddr sa = {};
    // The lowest bit of the first byte marks a group address, which a device may not have as its
    // own. The next one starts with 02, whose lowest bit is clear.
    memcpy(sa.sa_data, "\x01\x00\x5e\x00\x00\x01", 6);
    EXPECT_EQ(eth_mac_addr(dev, &sa), -EADDRNOTAVAIL);
    memcpy(sa.sa_data, "\x02\x00\x00\x00\x00\x07", 6);
    EXPECT_EQ(eth_mac_addr(dev, &sa), 0);
    ASSERT_EQ(zk_netdev_open(dev), 0);
    EXPECT_EQ(opens, 1);
    // Opening sets the receive mode once without being asked; adding a multicast address below
    // does it a second time.
    EXPECT_EQ(rx_modes, 1);
    EXPECT_TRUE(dev->flags & IFF_UP);
    EXPECT_EQ(eth_mac_addr(dev, &sa), -EBUSY); // no live address change
    const u8 mc[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    zk_netdev_mc_add(dev, mc);
    EXPECT_EQ(netdev_mc_count(dev), 1);
    EXPECT_EQ(rx_modes, 2);

    // Counted in jiffies, which advance once per virtual millisecond here.
    dev->watchdog_timeo = 50;
    // Moves the clock off 0, so that a transmit start of 10 shows a real stamp and not an
    // untouched field.
    mdelay(10);
    netif_trans_update(dev);
    EXPECT_EQ(dev_trans_start(dev), 10u);
    // The watchdog looks at stopped queues; a running queue is not stuck however long ago it last
    // sent.
    netif_stop_queue(dev);
    mdelay(50);
    // At 60 exactly 50 jiffies have passed since the stamp at 10, which is not yet too long. One
    // more, at 61, goes over the limit.
    EXPECT_FALSE(zk_netdev_watchdog(dev));
    mdelay(1);
    EXPECT_TRUE(zk_netdev_watchdog(dev));
    EXPECT_EQ(timeouts, 1);
    netif_wake_queue(dev);
    EXPECT_FALSE(netif_queue_stopped(dev));
    // The netif_start_queue call in t_open is not among these: just the wake of the stopped queue
    // counts.
    EXPECT_EQ(zk_netdev_wakeups(dev), 1);

    netif_carrier_off(dev);
    EXPECT_FALSE(netif_carrier_ok(dev));
    netif_carrier_on(dev);
    EXPECT_TRUE(netif_carrier_ok(dev));
    EXPECT_EQ(zk_netdev_close(dev), 0);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(netif_running(dev));
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST_F(Net, EthTypeTransClassifiesFrames) {
    net_device *dev = alloc_netdev_mqs(0, "e%d", NET_NAME_ENUM, ether_setup, 1, 1);
    const u8 me[6] = {0x02, 0, 0, 0, 0, 9};
    eth_hw_addr_set(dev, me);
    // dst and type go into the frame header and payload0 fills the first two payload bytes. A type
    // field too small to be a protocol number, such as 0x0040, is a length, and then the payload
    // decides between the two 802 kinds.
    struct {
        const char *name;
        u8 dst[6];
        u8 type[2];
        u8 payload0;
        u8 pkt_type;
        u16 proto_host_order;
    } cases[] = {
        {"to us, IP", {0x02, 0, 0, 0, 0, 9}, {0x08, 0x00}, 0x45, PACKET_HOST, 0x0800},
        {"broadcast",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         {0x08, 0x06},
         0,
         PACKET_BROADCAST,
         0x0806},
        {"multicast", {0x01, 0x00, 0x5e, 0, 0, 1}, {0x86, 0xdd}, 0, PACKET_MULTICAST, 0x86dd},
        {"someone else", {0x02, 0, 0, 0, 0, 8}, {0x08, 0x00}, 0, PACKET_OTHERHOST, 0x0800},
        {"802.3 raw", {0x02, 0, 0, 0, 0, 9}, {0x00, 0x40}, 0xff, PACKET_HOST, ETH_P_802_3},
        {"802.2", {0x02, 0, 0, 0, 0, 9}, {0x00, 0x40}, 0xaa, PACKET_HOST, ETH_P_802_2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sk_buff *skb = netdev_alloc_skb(dev, 64);
        ASSERT_NE(skb, nullptr);
        // Two bytes in front of the 14-byte Ethernet header put the payload at offset 16, on a
        // four-byte boundary.
        skb_reserve(skb, 2);
        u8 *p = static_cast<u8 *>(skb_put(skb, 60));
        memset(p, 0xff, 60);
        memcpy(p, c.dst, 6);
        memcpy(p + 12, c.type, 2);
        // Both bytes matter for frames with a length field: ff ff marks a raw 802.3 frame, while
        // aa aa is taken as 802.2.
        p[14] = c.payload0;
        p[15] = c.payload0;
        u16 proto = eth_type_trans(skb, dev);
        // The protocol comes back in network byte order. IP reads as 0x0008 on a little-endian
        // machine, and the swap makes it 0x0800.
        EXPECT_EQ(static_cast<u16>((proto >> 8) | (proto << 8)), c.proto_host_order);
        EXPECT_EQ(skb->pkt_type, c.pkt_type);
        // The 14-byte header has been pulled off the 60-byte frame, leaving 46, and data now
        // points behind it.
        EXPECT_EQ(skb->len, 46u);
        EXPECT_EQ(skb->data, p + 14);
        EXPECT_EQ(skb->dev, dev);
        consume_skb(skb);
    }
    free_netdev(dev);
}

TEST_F(Net, SocketBuffers) {
    sk_buff *skb = __netdev_alloc_skb(nullptr, 100, GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    // The allocator leaves some room of its own in front, so later checks are relative to this
    // value.
    unsigned int head = skb_headroom(skb);
    EXPECT_GT(head, 0u);
    skb_reserve(skb, 2);
    EXPECT_EQ(skb_headroom(skb), head + 2);
    EXPECT_GE(skb_tailroom(skb), 98);
    u8 *start = static_cast<u8 *>(skb_put(skb, 98));
    EXPECT_EQ(start, skb->data);
    EXPECT_EQ(skb->len, 98u);
    // Pulling more than the 98 bytes present returns null and leaves the buffer as it was; the
    // next pull proves it by starting from the same place.
    EXPECT_EQ(skb_pull(skb, 200), nullptr);
    EXPECT_EQ(skb_pull(skb, 8), start + 8);
    EXPECT_EQ(skb_push(skb, 8), start);
    EXPECT_EQ(zk_skb_live(), 1);
    // Without this flag the driver's timestamp call would not stamp the buffer.
    skb->tx_flags |= SKBTX_SW_TSTAMP;
    mdelay(3);
    skb_tx_timestamp(skb);
    EXPECT_EQ(zk_skb_tx_timestamps(), 1);
    // Three virtual milliseconds in nanoseconds, counted from the reset.
    EXPECT_EQ(skb->tstamp, 3000000u);
    dev_consume_skb_any(skb);
    // Consuming means the packet was sent or used, while the kfree variant below reports a loss.
    // The host counts the two apart.
    EXPECT_EQ(zk_skb_consumed(), 1);
    sk_buff *other = alloc_skb(10, GFP_KERNEL);
    dev_kfree_skb_any(other);
    EXPECT_EQ(zk_skb_dropped(), 1);
    EXPECT_EQ(zk_skb_live(), 0);
    zk_fault_inject("alloc_skb", 1);
    EXPECT_EQ(netdev_alloc_skb(nullptr, 60), nullptr);

    sk_buff *rx = alloc_skb(10, GFP_KERNEL);
    // With deferral off the call declines the buffer, so the test still owns it and may pass it to
    // netif_rx.
    EXPECT_FALSE(skb_defer_rx_timestamp(rx));
    EXPECT_EQ(netif_rx(rx), 0);
    // Taking the queue returns ownership to the test, which therefore frees the buffer itself.
    std::vector<sk_buff *> got = zk_netif_rx_take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], rx);
    kfree_skb(rx);
    zk_skb_defer_rx(true);
    // A true result means the host has taken the buffer. It must not be freed here, and the live
    // count of 0 shows that the host disposed of it.
    EXPECT_TRUE(skb_defer_rx_timestamp(alloc_skb(10, GFP_KERNEL)));
    EXPECT_EQ(zk_skb_deferred(), 1);
    EXPECT_EQ(zk_skb_live(), 0);
}

TEST_F(Net, PerProcessorCountersAndTimestampInfo) {
    net_device *dev = alloc_netdev_mqs(0, "c%d", NET_NAME_ENUM, ether_setup, 1, 1);
    // Nonzero at first, so that reading a device without counters is seen to write zeros instead
    // of leaving the variables alone.
    u64 packets = 1, bytes = 1;
    dev_lstats_read(dev, &packets, &bytes);
    EXPECT_EQ(packets, 0u);
    dev->lstats = alloc_percpu(pcpu_lstats);
    // The two packets are counted on different processors, 3 and 0, and the read has to add up
    // both: 1000 + 500 bytes.
    zk_cpu_set_current(3);
    dev_lstats_add(dev, 1000);
    zk_cpu_set_current(0);
    dev_lstats_add(dev, 500);
    dev_lstats_read(dev, &packets, &bytes);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(bytes, 1500u);
    // The counters were allocated by the test, so it frees them before the device that points to
    // them.
    free_percpu(dev->lstats);
    ethtool_ts_info info = {};
    EXPECT_EQ(ethtool_op_get_ts_info(dev, &info), 0);
    // -1 says that there is no hardware clock; the flags below list software stamping alone.
    EXPECT_EQ(info.phc_index, -1);
    EXPECT_EQ(info.so_timestamping, SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                                        SOF_TIMESTAMPING_SOFTWARE);
    free_netdev(dev);
}

namespace {
ssize_t name_show(struct device *dev, struct device_attribute *, char *buf) {
    return sysfs_emit(buf, "%s\n", static_cast<const char *>(dev_get_drvdata(dev)));
}
std::string stored;
ssize_t value_store(struct device *, struct device_attribute *, const char *buf, size_t count) {
    // The host puts a terminator behind the written bytes, so a store function may treat the
    // buffer as a string.
    EXPECT_EQ(buf[count], '\0');
    stored.assign(buf, count);
    return static_cast<ssize_t>(count);
}
char blob[100];
ssize_t blob_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf,
                  loff_t off, size_t count) {
    EXPECT_NE(kobj_to_dev(kobj), nullptr);
    // Has no range check of its own: it relies on the host to cut off and count to the declared
    // size before calling.
    memcpy(buf, blob + off, count);
    return static_cast<ssize_t>(count);
}
ssize_t blob_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
                   size_t count) {
    memcpy(blob + off, buf, count);
    return static_cast<ssize_t>(count);
}
device_attribute attr_name = {{"name", 0444}, name_show, nullptr};
// A mode without read bits goes with a null show function. Access is refused by mode, so the
// missing function is not reached.
device_attribute attr_value = {{"value", 0200}, nullptr, value_store};
device_attribute attr_both = {{"both", 0644}, name_show, value_store};
attribute *attrs[] = {&attr_name.attr, &attr_value.attr, &attr_both.attr, nullptr};
// The size given here is the limit to which the host clamps reads and writes.
bin_attribute attr_blob = {{"blob", 0644}, sizeof blob, nullptr, blob_read, blob_write};
bin_attribute *bin_attrs[] = {&attr_blob, nullptr};
attribute_group group = {nullptr, attrs, bin_attrs};
const attribute_group *groups[] = {&group, nullptr};
} // namespace

TEST_F(Net, ClassDevicesAndTheirFiles) {
    struct class_ *cls = class_create(nullptr, "zkclass");
    ASSERT_FALSE(IS_ERR(cls));
    EXPECT_EQ(PTR_ERR(class_create(nullptr, "zkclass")), -EEXIST);
    // Set before any device is created, since the files are added to a device as it is made.
    cls->dev_groups = groups;
    char data[] = "port-a";
    struct device *dev = device_create(cls, nullptr, 0, data, "zk%d", 0);
    ASSERT_FALSE(IS_ERR(dev));
    // The device number differs, but the formatted name is zk0 again, and that alone is enough to
    // be refused.
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, 1, data, "zk%d", 0)), -EEXIST);
    EXPECT_EQ(zk_device_find("zkclass", "zk0"), dev);
    EXPECT_EQ(zk_device_attrs(dev), (std::vector<std::string>{"name", "value", "both", "blob"}));

    std::string text;
    EXPECT_EQ(zk_attr_read(dev, "name", &text), 7);
    EXPECT_EQ(text, "port-a\n");
    EXPECT_EQ(zk_attr_write(dev, "name", "x"), -EACCES);
    EXPECT_EQ(zk_attr_read(dev, "value", &text), -EACCES);
    EXPECT_EQ(zk_attr_write(dev, "value", "12\n"), 3);
    EXPECT_EQ(stored, "12\n");
    // One byte of the page is kept for the terminator, so with 4096-byte pages 4095 of the 5000
    // bytes are accepted.
    EXPECT_EQ(zk_attr_write(dev, "value", std::string(5000, 'a')),
              static_cast<ssize_t>(PAGE_SIZE - 1));
    EXPECT_EQ(zk_attr_read(dev, "missing", &text), -ENOENT);

    EXPECT_EQ(zk_bin_attr_size(dev, "blob"), sizeof blob);
    // The file holds 100 bytes, so from offset 96 only four of the six fit.
    EXPECT_EQ(zk_bin_attr_write(dev, "blob", "abcdef", 96, 6), 4); // clamped at the end
    char out[10] = {};
    EXPECT_EQ(zk_bin_attr_read(dev, "blob", out, 96, 10), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // At the very end a read reports end of file with 0, whereas a write is an error.
    EXPECT_EQ(zk_bin_attr_read(dev, "blob", out, 100, 10), 0);
    EXPECT_EQ(zk_bin_attr_write(dev, "blob", "a", 100, 1), -EFBIG);

    zk_fault_inject("device_create", 1);
    EXPECT_EQ(PTR_ERR(device_create(cls, nullptr, 2, data, "zk%d", 2)), -ENOMEM);
    device_destroy(cls, 0);
    EXPECT_EQ(zk_device_find("zkclass", "zk0"), nullptr);
    EXPECT_EQ(zk_attr_read(dev, "name", &text), -ENODEV); // stale handle refused
    // Left in the class on purpose, so that destroying the class has something to complain about.
    ASSERT_FALSE(IS_ERR(device_create(cls, nullptr, 3, data, "left")));
    class_destroy(cls);
    EXPECT_TRUE(zk_log_contains("class zkclass destroyed with device left still in it"));
    EXPECT_EQ(zk_class_find("zkclass"), nullptr);
    zk_fault_inject("class_create", 1);
    EXPECT_TRUE(IS_ERR(class_create(nullptr, "other")));
}
