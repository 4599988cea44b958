// The real dummy and 8255 module files through the host's loader: load with
// parameters, dependencies on the Zintar core and its 8255 subdevice
// module, behaviour once loaded, unload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dummy_devices.h"
#include "zk_host/control.h"
#include "zk_host/loader.h"
#include "zk_host/zintar.h"

namespace {

std::string ko(const std::string &name) {
    return std::string(ZK_TEST_MODULE_DIR) + "/" + name + ".ko";
}

// Starts and ends every test with no module loaded, so a test may finish, or stop early, with
// modules still in place.
class ModuleFiles : public testing::Test {
  protected:
    void SetUp() override {
        // Unloading comes before the reset, so that a module left over from an earlier test can
        // still take back what it registered with the host.
        zk_module_unload_all();
        zk_host_reset();
        zk_loader_configure({});
    }
    void TearDown() override {
        zk_module_unload_all();
        EXPECT_TRUE(zk_modules_loaded().empty());
        EXPECT_EQ(zk_kmalloc_live(), 0);
        EXPECT_EQ(zk_percpu_live(), 0);
        // This covers ports claimed by the test itself too, so a test that calls request_region
        // must release them before it ends.
        EXPECT_TRUE(zk_ioport_regions().empty());
    }
};

struct dummy_load_case {
    const char *label;
    const char *params;
    size_t devices;
};

class DummyFile : public ModuleFiles, public testing::WithParamInterface<dummy_load_case> {};

TEST_P(DummyFile, LoadMakesNumdummiesDevicesAndUnloadRemovesThem) {
    const dummy_load_case &c = GetParam();
    ASSERT_EQ(zk_module_load(ko("dummy"), c.params), 0) << zk_loader_last_error();
    EXPECT_TRUE(zk_rtnl_link_kind_registered("dummy"));
    auto devs = dummy_devices();
    ASSERT_EQ(devs.size(), c.devices);
    for (size_t i = 0; i < c.devices; i++)
        EXPECT_NE(zk_netdev_find("dummy" + std::to_string(i)), nullptr);

    // Unloaded here and not left to TearDown, so that the kind and its devices can be checked
    // right afterwards.
    ASSERT_EQ(zk_module_unload("dummy"), 0);
    EXPECT_FALSE(zk_rtnl_link_kind_registered("dummy"));
    EXPECT_TRUE(dummy_devices().empty());
}

INSTANTIATE_TEST_SUITE_P(Params, DummyFile,
                         testing::Values(dummy_load_case{"default_one", "", 1},
                                         dummy_load_case{"none", "numdummies=0", 0},
                                         dummy_load_case{"several", "numdummies=5", 5}),
                         [](const testing::TestParamInfo<dummy_load_case> &i) {
                             return std::string(i.param.label);
                         });

TEST_F(ModuleFiles, DummyParameterHiddenAtRunTimeAndChecked) {
    // Text that is not a number stops the load before the module registers anything, and the
    // module must not stay in the loader's list.
    EXPECT_EQ(zk_module_load(ko("dummy"), "numdummies=two"), -EINVAL);
    EXPECT_EQ(zk_module_find("dummy"), nullptr);
    EXPECT_FALSE(zk_rtnl_link_kind_registered("dummy"));

    ASSERT_EQ(zk_module_load(ko("dummy"), "numdummies=2"), 0) << zk_loader_last_error();
    std::string text;
    // The value cannot be read back although it was set at load time; the two devices show that it
    // was used.
    EXPECT_EQ(zk_module_param_read("dummy", "numdummies", &text), -ENOENT);
    EXPECT_EQ(dummy_devices().size(), 2u);
}

TEST_F(ModuleFiles, DummyLinksAndTransmitThroughTheLoadedFile) {
    ASSERT_EQ(zk_module_load(ko("dummy"), "numdummies=0"), 0) << zk_loader_last_error();
    const u8 five[] = {0x02, 0, 0, 0, 1};
    const u8 multicast[] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const u8 zero[6] = {};
    EXPECT_EQ(zk_rtnl_newlink("dummy", "", five, sizeof five), -EINVAL);
    EXPECT_EQ(zk_rtnl_newlink("dummy", "", multicast, sizeof multicast), -EADDRNOTAVAIL);
    EXPECT_EQ(zk_rtnl_newlink("dummy", "", zero, sizeof zero), -EADDRNOTAVAIL);
    ASSERT_EQ(zk_rtnl_newlink("dummy", "", nullptr, 0), 0);
    // The load made no devices, so finding dummy0 also shows that the three refused links did not
    // use up a number.
    net_device *dev = zk_netdev_find("dummy0");
    ASSERT_NE(dev, nullptr);

    // A 1000-byte frame on each of two processors.
    std::vector<std::thread> threads;
    // Each thread first selects its processor, so the two frames land in separate counters. The
    // totals must add them up: 2 packets and 2 x 1000 = 2000 bytes. The 100 spare bytes in each
    // buffer are not counted.
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        threads.emplace_back([dev, cpu] {
            zk_cpu_set_current(cpu);
            sk_buff *skb = alloc_skb(1100, GFP_KERNEL);
            memset(skb_put(skb, 1000), 0, 1000);
            EXPECT_EQ(zk_netdev_xmit(dev, skb), NETDEV_TX_OK);
        });
    }
    for (auto &t : threads)
        t.join();
    rtnl_link_stats64 st = zk_netdev_stats(dev);
    EXPECT_EQ(st.tx_packets, 2u);
    EXPECT_EQ(st.tx_bytes, 2000u);
    EXPECT_EQ(st.rx_packets, 0u);
    EXPECT_EQ(st.rx_bytes, 0u);
    EXPECT_EQ(zk_skb_consumed(), 2);
}

TEST_F(ModuleFiles, DummyFailingSecondDeviceFailsTheLoad) {
    // Armed before the load, since the devices are registered during it. One of the three devices
    // is complete when the second fails, and it has to be removed again with its counters.
    zk_fault_inject("register_netdevice", 2);
    EXPECT_EQ(zk_module_load(ko("dummy"), "numdummies=3"), -ENOMEM);
    EXPECT_EQ(zk_module_find("dummy"), nullptr);
    EXPECT_FALSE(zk_rtnl_link_kind_registered("dummy"));
    EXPECT_TRUE(dummy_devices().empty());
    EXPECT_EQ(zk_percpu_live(), 0);
}

class Zintar8255File : public ModuleFiles {
  protected:
    // The order matters: zintar_8255 and 8255 use symbols of modules loaded before them, and a
    // module whose dependency is absent is refused.
    void load_all() {
        ASSERT_EQ(zk_module_load(ko("zintar")), 0) << zk_loader_last_error();
        ASSERT_EQ(zk_module_load(ko("zintar_8255")), 0) << zk_loader_last_error();
        ASSERT_EQ(zk_module_load(ko("8255")), 0) << zk_loader_last_error();
        struct module *core = zk_module_find("zintar");
        ASSERT_NE(core, nullptr);
        // The core is a loaded file here, so its functions are reached by symbol name. The cast
        // must match their real signatures, as nothing checks it, and the pointers are good only
        // while zintar stays loaded.
        config_ =
            reinterpret_cast<decltype(config_)>(zk_module_symbol(core, "zintar_device_config"));
        remove_ =
            reinterpret_cast<decltype(remove_)>(zk_module_symbol(core, "zintar_device_remove"));
        ASSERT_NE(config_, nullptr);
        ASSERT_NE(remove_, nullptr);
    }
    // Options that are not given stay 0. The list must not be longer than the options array.
    // Failure comes back as an error pointer, so callers test it with IS_ERR and not against null.
    zintar_device *attach(const std::vector<int> &options) {
        zintar_devconfig it = {};
        for (size_t i = 0; i < options.size(); i++)
            it.options[i] = options[i];
        return config_("8255", &it);
    }

    struct zintar_device *(*config_)(const char *, const struct zintar_devconfig *) = nullptr;
    void (*remove_)(struct zintar_device *) = nullptr;
};

TEST_F(Zintar8255File, NeedsTheCoreAndTheSubdeviceModule) {
    // Dependencies are added one at a time, and after each refusal the error text must name the
    // module that is still needed.
    EXPECT_NE(zk_module_load(ko("8255")), 0);
    EXPECT_EQ(zk_module_find("8255"), nullptr);
    EXPECT_NE(zk_loader_last_error().find("zintar"), std::string::npos) << zk_loader_last_error();
    ASSERT_EQ(zk_module_load(ko("zintar")), 0) << zk_loader_last_error();
    EXPECT_NE(zk_module_load(ko("8255")), 0);
    EXPECT_NE(zk_loader_last_error().find("zintar_8255"), std::string::npos)
        << zk_loader_last_error();
    ASSERT_EQ(zk_module_load(ko("zintar_8255")), 0) << zk_loader_last_error();
    EXPECT_EQ(zk_module_load(ko("8255")), 0) << zk_loader_last_error();
    // The driver holds on to what it uses.
    EXPECT_EQ(zk_module_unload("zintar"), -EBUSY);
    EXPECT_EQ(zk_module_unload("zintar_8255"), -EBUSY);
}

TEST_F(Zintar8255File, AttachAndDetach) {
    load_all();
    // Takes ports 0x304 to 0x307 first, so that the second address in the options below is already
    // in use.
    ASSERT_NE(request_region(0x304, 4, "other"), nullptr);

    // The 0 ends the list, so 0x308 is never looked at and there are two subdevices, not three.
    zintar_device *dev = attach({0x300, 0x304, 0, 0x308});
    ASSERT_FALSE(IS_ERR(dev)) << PTR_ERR(dev);
    ASSERT_EQ(dev->n_subdevices, 2);
    EXPECT_EQ(dev->subdevices[0].type, ZINTAR_SUBD_DIO);
    // An address whose ports are taken does not fail the attach; its subdevice is marked unused
    // and the others go on working.
    EXPECT_EQ(dev->subdevices[1].type, ZINTAR_SUBD_UNUSED);
    auto regions = zk_ioport_regions();
    ASSERT_EQ(regions.size(), 2u);
    // Each 8255 takes four ports and the end is inclusive, hence 0x300 to 0x303.
    EXPECT_EQ(regions[0].start, 0x300u);
    EXPECT_EQ(regions[0].end, 0x303u);
    EXPECT_EQ(regions[0].name, "8255");
    EXPECT_EQ(regions[1].name, "other");

    // An attached device keeps its driver loaded.
    EXPECT_EQ(zk_module_unload("8255"), -EBUSY);
    // Detaching frees the driver's own ports and ends its use of the module, so the later unload
    // succeeds. The region named "other" must survive, as the driver never owned it.
    remove_(dev);
    regions = zk_ioport_regions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].name, "other");
    release_region(0x304, 4);
    EXPECT_EQ(zk_module_unload("8255"), 0) << zk_loader_last_error();
}

TEST_F(Zintar8255File, NoOptionsIsRefused) {
    load_all();
    // Cleared after loading, so the message looked for below can only come from this attach.
    zk_log_clear();
    // With every option 0 the list ends at its first entry. The attach must then fail with -EINVAL
    // and claim no ports.
    zintar_device *dev = attach({});
    ASSERT_TRUE(IS_ERR(dev));
    EXPECT_EQ(PTR_ERR(dev), -EINVAL);
    EXPECT_TRUE(zk_log_contains("no devices specified")) << zk_log_text();
    EXPECT_TRUE(zk_ioport_regions().empty());
}

} // namespace
