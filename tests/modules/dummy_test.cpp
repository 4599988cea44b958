// The dummy module's code linked with the host library: loading with
// numdummies, links made through the link interface, transmit on several
// processors, failures at load.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dummy_devices.h"
#include "zk_host/control.h"
#include "zk_host/etherdevice.h"
#include "zk_host/module.h"
#include "zk_host/netdevice.h"

// The parameter records of the linked module code.
extern "C" const struct module_param __start_zk_params[];
// The two symbols bound one contiguous array of records. This one marks the place just past the
// last record, so it is compared as an address and never read through.
extern "C" const struct module_param __stop_zk_params[];

namespace {

// Walks the records in order and returns the first whose name matches exactly, or null when none
// does; set_param turns that null into -ENOENT.
const struct module_param *find_param(const char *name) {
    for (const struct module_param *p = __start_zk_params; p < __stop_zk_params; p++)
        if (!strcmp(p->name, name)) return p;
    return nullptr;
}

// Hands the text to the record's own set operation, so the module's variable changes without the
// test having to name it. The result is that operation's, 0 on success.
int set_param(const char *name, const char *value) {
    const struct module_param *p = find_param(name);
    if (!p) return -ENOENT;
    return p->ops->set(value, p);
}

// Every test runs between a host reset and a check that nothing is left over. A test must
// therefore load through load(), which tells TearDown whether there is something to unload.
class Dummy : public testing::Test {
  protected:
    void SetUp() override {
        zk_host_reset();
        // Read after the reset, so TearDown compares with what was already allocated at this point
        // and does not demand zero.
        kmalloc_before_ = zk_kmalloc_live();
        ASSERT_EQ(set_param("numdummies", "1"), 0);
    }
    void TearDown() override {
        // cleanup_module pairs only with an init_module that returned 0. A failed load has already
        // undone its own work, and unloading after it would undo it twice.
        if (loaded_) cleanup_module();
        // Unloading takes the kind, its devices and their counters with it.
        EXPECT_FALSE(zk_rtnl_link_kind_registered("dummy"));
        EXPECT_TRUE(dummy_devices().empty());
        EXPECT_EQ(zk_percpu_live(), 0);
        EXPECT_EQ(zk_netdev_live(), 0);
        EXPECT_EQ(zk_kmalloc_live(), kmalloc_before_);
        EXPECT_EQ(zk_skb_live(), 0);
    }
    // Sets the parameter before init_module, which reads it to decide how many devices to make. It
    // may be called again after a failure: load("3") failing leaves loaded_ false, and a following
    // load("2") that succeeds sets it to true.
    int load(const char *numdummies) {
        EXPECT_EQ(set_param("numdummies", numdummies), 0);
        int err = init_module();
        loaded_ = err == 0;
        return err;
    }
    // The size check does not stop the test, so callers must still assert that the pointer is not
    // null. With several devices the first is returned, but the test has already failed.
    net_device *only_device() {
        auto devs = dummy_devices();
        EXPECT_EQ(devs.size(), 1u);
        return devs.empty() ? nullptr : devs[0];
    }

    bool loaded_ = false;
    long kmalloc_before_ = 0;
};

TEST_F(Dummy, ParameterIsAnIntDefaultingToOneHiddenAtRunTime) {
    const struct module_param *p = find_param("numdummies");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ops, &param_ops_int);
    // A permission of 0 gives the parameter no run-time file. It can then be set at load time
    // only.
    EXPECT_EQ(p->perm, 0);
}

class DummyCount : public Dummy, public testing::WithParamInterface<int> {};

TEST_P(DummyCount, LoadCreatesNumdummiesDevices) {
    int n = GetParam();
    ASSERT_EQ(load(std::to_string(n).c_str()), 0);
    EXPECT_TRUE(zk_rtnl_link_kind_registered("dummy"));

    auto devs = dummy_devices();
    ASSERT_EQ(devs.size(), static_cast<size_t>(n));
    std::vector<std::string> addrs;
    for (int i = 0; i < n; i++) {
        // Names must run from 0 without gaps: for n = 4 these are dummy0 to dummy3.
        net_device *dev = zk_netdev_find("dummy" + std::to_string(i));
        ASSERT_NE(dev, nullptr) << "dummy" << i;
        EXPECT_EQ(dev->reg_state, NETREG_REGISTERED);
        EXPECT_NE(dev->lstats, nullptr);
        const u8 *a = dev->dev_addr;
        // Bit 0 of the first byte marks a group address and bit 1 a locally administered one. A
        // first byte of 0x02 passes both checks, while 0x01 fails both.
        EXPECT_FALSE(a[0] & 0x01) << "multicast address";
        EXPECT_TRUE(a[0] & 0x02) << "not locally administered";
        EXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
        // An address is binary and may contain zero bytes, so its length is passed explicitly;
        // without it the copy would end at the first zero.
        addrs.emplace_back(reinterpret_cast<const char *>(a), ETH_ALEN);
    }
    // Random addresses: 46 random bits each.
    for (size_t i = 0; i < addrs.size(); i++)
        for (size_t j = i + 1; j < addrs.size(); j++)
            EXPECT_NE(addrs[i], addrs[j]);
}

// With 0 the kind is registered but both loops have nothing to do; with 4 the address comparison
// covers 6 pairs.
INSTANTIATE_TEST_SUITE_P(Numdummies, DummyCount, testing::Values(0, 1, 4),
                         [](const testing::TestParamInfo<int> &i) {
                             return "n" + std::to_string(i.param);
                         });

// A negative count is not an error: the load succeeds and behaves as it does for 0, leaving the
// kind ready for links made later.
TEST_F(Dummy, NegativeNumdummiesCreatesNone) {
    ASSERT_EQ(load("-3"), 0);
    EXPECT_TRUE(zk_rtnl_link_kind_registered("dummy"));
    EXPECT_TRUE(dummy_devices().empty());
}

TEST_F(Dummy, DeviceSetUp) {
    ASSERT_EQ(load("1"), 0);
    net_device *dev = only_device();
    ASSERT_NE(dev, nullptr);

    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->addr_len, ETH_ALEN);
    EXPECT_TRUE(dev->flags & IFF_NOARP);
    EXPECT_FALSE(dev->flags & IFF_MULTICAST);
    // Comparing with the whole mask requires both of its bits; testing the masked value for
    // non-zero would accept just one. The feature checks below work the same way, and extra bits
    // do not fail them.
    EXPECT_EQ(dev->priv_flags & 0x88000u, 0x88000u);
    const netdev_features_t features = 0x64fdd1069ull;
    EXPECT_EQ(dev->features & features, features);
    EXPECT_EQ(dev->hw_features & features, features);
    EXPECT_EQ(dev->hw_enc_features & features, features);
    // ether_setup fills in Ethernet's limits, so zeros here mean the module overwrote them
    // afterwards. The network core takes a max_mtu of 0 as no upper limit.
    EXPECT_EQ(dev->min_mtu, 0u);
    EXPECT_EQ(dev->max_mtu, 0u);
    EXPECT_TRUE(dev->needs_free_netdev);
    EXPECT_NE(dev->qdisc_tx_busylock, nullptr);

    const net_device_ops *ops = dev->netdev_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->ndo_set_mac_address, eth_mac_addr);
    EXPECT_EQ(ops->ndo_validate_addr, eth_validate_addr);
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_get_stats, nullptr);
    EXPECT_EQ(ops->ndo_tx_timeout, nullptr);
    EXPECT_EQ(ops->ndo_change_mtu, nullptr);

    ethtool_drvinfo info;
    // The filler leaves no zero byte behind, so the terminator must come from get_drvinfo.
    // Comparing 6 bytes covers the five letters and that terminator.
    memset(&info, 0x5a, sizeof info);
    dev->ethtool_ops->get_drvinfo(dev, &info);
    EXPECT_EQ(memcmp(info.driver, "dummy", 6), 0);
    EXPECT_EQ(dev->ethtool_ops->get_ts_info, ethtool_op_get_ts_info);
}

// Turning the carrier off and then on shows a change in both directions, whatever state the device
// started in.
TEST_F(Dummy, CarrierFollowsRequests) {
    ASSERT_EQ(load("1"), 0);
    net_device *dev = only_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, false), 0);
    EXPECT_FALSE(netif_carrier_ok(dev));
    EXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, true), 0);
    EXPECT_TRUE(netif_carrier_ok(dev));
}

struct link_case {
    const char *label;
    std::vector<u8> addr; // empty: no address attribute
    // Chooses between passing addr's bytes and passing null; the length comes from addr.size() in
    // both cases.
    bool with_addr;
    int result;
};

class DummyLink : public Dummy, public testing::WithParamInterface<link_case> {};

TEST_P(DummyLink, NewlinkValidatesTheAddress) {
    const link_case &c = GetParam();
    // Loading with 0 leaves only the kind, so any device found below was made by this test's link.
    ASSERT_EQ(load("0"), 0);
    int err = zk_rtnl_newlink("dummy", "", c.with_addr ? c.addr.data() : nullptr,
                              static_cast<int>(c.addr.size()));
    EXPECT_EQ(err, c.result);
    auto devs = dummy_devices();
    // A refused link must leave no half-made device behind.
    if (c.result != 0) {
        EXPECT_TRUE(devs.empty());
        return;
    }
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(devs[0]->name, "dummy0");
    if (c.with_addr) {
        EXPECT_EQ(memcmp(devs[0]->dev_addr, c.addr.data(), ETH_ALEN), 0);
    }
}

// A wrong length gives -EINVAL, while six bytes that cannot serve as a station address give
// -EADDRNOTAVAIL. Five and seven bytes test both sides of the length check.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DummyLink,
    testing::Values(
        link_case{"none", {}, false, 0},
        link_case{"unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, 0},
        link_case{"five_bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, true, -EINVAL},
        link_case{"seven_bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true, -EINVAL},
        link_case{"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, true, -EADDRNOTAVAIL},
        link_case{"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true, -EADDRNOTAVAIL},
        link_case{"zero", {0, 0, 0, 0, 0, 0}, true, -EADDRNOTAVAIL}),
    [](const testing::TestParamInfo<link_case> &i) { return std::string(i.param.label); });

// The load makes dummy0, the unnamed link takes the next number, dummy1, and dm7 keeps its own
// name: 3 devices, then 2 once dm7 is deleted.
TEST_F(Dummy, LinksMadeLaterGoWithTheModule) {
    ASSERT_EQ(load("1"), 0);
    ASSERT_EQ(zk_rtnl_newlink("dummy", "", nullptr, 0), 0);
    ASSERT_EQ(zk_rtnl_newlink("dummy", "dm7", nullptr, 0), 0);
    EXPECT_EQ(dummy_devices().size(), 3u);
    EXPECT_NE(zk_netdev_find("dummy1"), nullptr);
    ASSERT_EQ(zk_rtnl_dellink("dm7"), 0);
    EXPECT_EQ(dummy_devices().size(), 2u);
    // TearDown checks that unloading removes the rest and frees their counters.
}

// Builds a frame whose counted length is exactly len; the 64 extra bytes are room in the buffer
// only. A len of 0 is valid and fills nothing. Ownership passes to zk_netdev_xmit, so callers must
// not touch the frame after sending it.
sk_buff *frame(unsigned int len) {
    sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    memset(skb_put(skb, len), 0xa5, len);
    return skb;
}

// Frames each simulated processor sends, all at once on their own threads.
struct xmit_case {
    const char *label;
    // The outer index is the processor number. An empty inner list is a processor that sends
    // nothing.
    std::vector<std::vector<unsigned int>> per_cpu; // frame lengths
};

class DummyXmit : public Dummy, public testing::WithParamInterface<xmit_case> {};

TEST_P(DummyXmit, EveryProcessorCountsItsOwnFrames) {
    const xmit_case &c = GetParam();
    ASSERT_LE(c.per_cpu.size(), nr_cpu_ids);
    ASSERT_EQ(load("1"), 0);
    net_device *dev = only_device();
    ASSERT_NE(dev, nullptr);

    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed. Elements of int are separate
    // objects, unlike the packed bits of a bool vector.
    std::vector<int> bad(c.per_cpu.size(), 0);
    for (unsigned int cpu = 0; cpu < c.per_cpu.size(); cpu++) {
        threads.emplace_back([&, cpu] {
            // Must come before the first send, because the processor chosen here decides which
            // counters the frames are added to. cpu is captured by value since the loop goes on
            // changing it.
            zk_cpu_set_current(cpu);
            for (unsigned int len : c.per_cpu[cpu])
                if (zk_netdev_xmit(dev, frame(len)) != NETDEV_TX_OK) bad[cpu]++;
        });
    }
    // The counters and the bad list are read only after every thread has ended, so the sums are
    // final.
    for (auto &t : threads)
        t.join();

    u64 packets = 0, bytes = 0;
    // Runs over all processors, also those the case does not use, whose counters must still be 0.
    // For {60, 1514} the expected values are 2 packets and 1574 bytes.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        u64 p = 0, b = 0;
        if (cpu < c.per_cpu.size()) {
            EXPECT_EQ(bad[cpu], 0);
            p = c.per_cpu[cpu].size();
            for (unsigned int len : c.per_cpu[cpu])
                b += len;
        }
        const pcpu_lstats *s = per_cpu_ptr(dev->lstats, cpu);
        EXPECT_EQ(u64_stats_read(&s->packets), p) << "processor " << cpu;
        EXPECT_EQ(u64_stats_read(&s->bytes), b) << "processor " << cpu;
        packets += p;
        bytes += b;
    }

    rtnl_link_stats64 st = zk_netdev_stats(dev);
    EXPECT_EQ(st.tx_packets, packets);
    EXPECT_EQ(st.tx_bytes, bytes);
    EXPECT_EQ(st.rx_packets, 0u);
    EXPECT_EQ(st.rx_bytes, 0u);
    EXPECT_EQ(st.tx_dropped, 0u);
    EXPECT_EQ(st.tx_errors, 0u);
    // Every frame is released as consumed, none dropped.
    EXPECT_EQ(zk_skb_consumed(), static_cast<long>(packets));
    EXPECT_EQ(zk_skb_dropped(), 0);
    EXPECT_EQ(zk_skb_live(), 0);
}

std::vector<unsigned int> many(unsigned int n, unsigned int len) {
    return std::vector<unsigned int>(n, len);
}

// The last case needs eight processors and sends 9000 frames in all. Its 500 frames of length 0
// raise the packet count but add no bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, DummyXmit,
    testing::Values(xmit_case{"two_processors_1000_bytes", {{1000}, {1000}}},
                    xmit_case{"idle_processor_between", {{60, 1514}, {}, {9000, 1}}},
                    xmit_case{"all_processors_at_once",
                              {many(2000, 64), many(1500, 1514), many(1000, 9000), many(500, 0),
                               many(700, 1), many(900, 60), many(1100, 128), many(1300, 1500)}}),
    [](const testing::TestParamInfo<xmit_case> &i) { return std::string(i.param.label); });

TEST_F(Dummy, SoftwareTimestampOnlyWhenAsked) {
    ASSERT_EQ(load("1"), 0);
    net_device *dev = only_device();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(zk_netdev_xmit(dev, frame(100)), NETDEV_TX_OK);
    EXPECT_EQ(zk_skb_tx_timestamps(), 0);
    sk_buff *skb = frame(100);
    // The request has to be on the frame before it is sent, since sending gives the frame away.
    // The count then goes from 0 to 1, which shows the first frame was not stamped.
    skb->tx_flags |= SKBTX_SW_TSTAMP;
    EXPECT_EQ(zk_netdev_xmit(dev, skb), NETDEV_TX_OK);
    EXPECT_EQ(zk_skb_tx_timestamps(), 1);
    EXPECT_EQ(zk_skb_consumed(), 2);
}

struct load_failure_case {
    const char *label;
    const char *service;
    // Which call of the service fails, counted from 1.
    int nth;
    int result;
};

class DummyLoadFailure : public Dummy, public testing::WithParamInterface<load_failure_case> {};

// A device that cannot be made fails the load; the kind and the devices made
// before it are gone again.
TEST_P(DummyLoadFailure, UndoesTheLinkKind) {
    const load_failure_case &c = GetParam();
    // Armed before the load, because the calls to be failed happen inside init_module.
    zk_fault_inject(c.service, c.nth);
    EXPECT_EQ(load("3"), c.result);
    EXPECT_FALSE(zk_rtnl_link_kind_registered("dummy"));
    EXPECT_TRUE(dummy_devices().empty());
    EXPECT_EQ(zk_netdev_live(), 0);
    EXPECT_EQ(zk_percpu_live(), 0);
    // The failure path must also give back the lock it took, or the second load below could not
    // take it.
    EXPECT_FALSE(rtnl_is_locked());

    // The module can be loaded again afterwards.
    zk_fault_clear();
    ASSERT_EQ(load("2"), 0);
    EXPECT_EQ(dummy_devices().size(), 2u);
}

// A fault at the second call leaves one finished device to undo, one at the third leaves two, and
// first_register fails before any device is registered.
INSTANTIATE_TEST_SUITE_P(
    Faults, DummyLoadFailure,
    testing::Values(load_failure_case{"second_alloc", "alloc_netdev", 2, -ENOMEM},
                    load_failure_case{"second_counters", "alloc_percpu", 2, -ENOMEM},
                    load_failure_case{"second_register", "register_netdevice", 2, -ENOMEM},
                    load_failure_case{"first_register", "register_netdevice", 1, -ENOMEM},
                    load_failure_case{"third_alloc", "alloc_netdev", 3, -ENOMEM}),
    [](const testing::TestParamInfo<load_failure_case> &i) { return std::string(i.param.label); });

TEST_F(Dummy, LinkCreationFailsCleanlyWithoutCounters) {
    ASSERT_EQ(load("0"), 0);
    // The load made no devices, so the first per-processor allocation from here on belongs to the
    // new link.
    zk_fault_inject("alloc_percpu", 1);
    EXPECT_EQ(zk_rtnl_newlink("dummy", "", nullptr, 0), -ENOMEM);
    EXPECT_TRUE(dummy_devices().empty());
    EXPECT_EQ(zk_netdev_live(), 0);
}

} // namespace
