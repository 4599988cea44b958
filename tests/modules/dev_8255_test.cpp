// The 8255 driver's code linked with the host library, the fake Zintar core
// and its 8255 subdevice module: attach from the configured bases, ports
// another driver holds, failures, and detach releasing what attach took.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zintar_linked.h"
#include "zk_host/control.h"
#include "zk_host/io.h"
#include "zk_host/module.h"
#include "zk_host/zintar.h"

namespace {

zintar_devconfig config(const std::vector<int> &options) {
    zintar_devconfig it = {};
    for (size_t i = 0; i < options.size() && i < ZINTAR_NDEVCONFOPTS; i++)
        it.options[i] = options[i];
    return it;
}

struct region {
    unsigned long start, end;
    std::string name;
    bool operator==(const region &) const = default;
};

void PrintTo(const region &r, std::ostream *os) {
    *os << std::hex << "[" << r.start << "-" << r.end << " " << r.name << "]";
}

std::vector<region> regions() {
    std::vector<region> out;
    for (const zk_region &r : zk_ioport_regions())
        out.push_back({r.start, r.end, r.name});
    return out;
}

region chip(unsigned long base, const char *owner = "8255") {
    return {base, base + 3, owner};
}

class Dev8255 : public testing::Test {
  protected:
    void SetUp() override {
        zk_host_reset();
        zintar_8255_fail_nth = 0;
        zintar_8255_fail_error = -ENOMEM;
        ASSERT_EQ(zintar_core_load(), 0);
        ASSERT_EQ(zintar_8255_load(), 0);
        ASSERT_EQ(init_module(), 0);
        kmalloc_base_ = zk_kmalloc_live();
    }
    void TearDown() override {
        for (zintar_device *dev : devices_)
            zintar_device_remove(dev);
        cleanup_module();
        zintar_8255_unload();
        zintar_core_unload();
        EXPECT_EQ(zk_kmalloc_live(), 0);
        // Nothing was released that was not reserved.
        EXPECT_FALSE(zk_log_contains("nonexistent resource")) << zk_log_text();
    }
    zintar_device *attach(const std::vector<int> &options) {
        zintar_devconfig it = config(options);
        zintar_device *dev = zintar_device_config("8255", &it);
        if (!IS_ERR(dev)) devices_.push_back(dev);
        return dev;
    }
    void remove(zintar_device *dev) {
        std::erase(devices_, dev);
        zintar_device_remove(dev);
    }

    std::vector<zintar_device *> devices_;
    long kmalloc_base_ = 0;
};

struct attach_case {
    const char *label;
    std::vector<int> options;
    std::vector<int> held;            // four-port ranges another driver holds first
    std::vector<unsigned long> chips; // base of each subdevice; 0: unused
};

void PrintTo(const attach_case &c, std::ostream *os) {
    *os << c.label;
}

class Dev8255Attach : public Dev8255, public testing::WithParamInterface<attach_case> {};

TEST_P(Dev8255Attach, SubdevicesAndRegions) {
    const attach_case &c = GetParam();
    for (int base : c.held)
        ASSERT_NE(request_region(base, 4, "other"), nullptr);
    std::vector<region> before = regions();
    zk_port_log_clear();

    zintar_device *dev = attach(c.options);
    ASSERT_FALSE(IS_ERR(dev)) << PTR_ERR(dev);
    ASSERT_EQ(dev->n_subdevices, static_cast<int>(c.chips.size()));

    std::vector<region> expected = before;
    std::vector<unsigned long> ctrl_writes;
    for (size_t i = 0; i < c.chips.size(); i++) {
        zintar_subdevice *s = &dev->subdevices[i];
        if (!c.chips[i]) {
            EXPECT_EQ(s->type, ZINTAR_SUBD_UNUSED) << "subdevice " << i;
            continue;
        }
        EXPECT_EQ(s->type, ZINTAR_SUBD_DIO) << "subdevice " << i;
        EXPECT_EQ(s->n_chan, 24) << "subdevice " << i;
        EXPECT_EQ(subdev_8255_regbase(s), c.chips[i]) << "subdevice " << i;
        expected.push_back(chip(c.chips[i]));
        ctrl_writes.push_back(c.chips[i] + 3);
    }
    std::sort(expected.begin(), expected.end(),
              [](const region &a, const region &b) { return a.start < b.start; });
    EXPECT_EQ(regions(), expected);

    // Each chip is set up (control word, all inputs) exactly once, at its own base.
    std::vector<unsigned long> seen;
    for (const zk_port_access &a : zk_port_log())
        if (a.write && a.value == 0x9b) seen.push_back(a.port);
    EXPECT_EQ(seen, ctrl_writes);

    // Detach gives back exactly what attach took: other holders keep theirs.
    remove(dev);
    EXPECT_EQ(regions(), before);
    EXPECT_EQ(zk_kmalloc_live(), kmalloc_base_);
}

std::vector<int> all_32() {
    std::vector<int> v;
    for (int i = 0; i < ZINTAR_NDEVCONFOPTS; i++)
        v.push_back(0x1000 + 4 * i);
    return v;
}

std::vector<unsigned long> all_32_chips() {
    std::vector<unsigned long> v;
    for (int i = 0; i < ZINTAR_NDEVCONFOPTS; i++)
        v.push_back(0x1000 + 4ul * i);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Configs, Dev8255Attach,
    testing::Values(
        attach_case{"one", {0x300}, {}, {0x300}},
        attach_case{"list_ends_at_first_zero", {0x300, 0x304, 0, 0x308}, {}, {0x300, 0x304}},
        attach_case{"all_32_options", all_32(), {}, all_32_chips()},
        attach_case{"middle_held_elsewhere", {0x300, 0x304, 0x308}, {0x304}, {0x300, 0, 0x308}},
        attach_case{"first_held_elsewhere", {0x300, 0x304}, {0x300}, {0, 0x304}},
        attach_case{"all_held_elsewhere", {0x300, 0x304}, {0x300, 0x304}, {0, 0}},
        // Overlapping the other holder's range by two ports is enough to lose the chip.
        attach_case{"overlap_held_elsewhere", {0x302, 0x310}, {0x304}, {0, 0x310}},
        // The second entry asks for the ports the first one already took.
        attach_case{"same_base_twice", {0x300, 0x300}, {}, {0x300, 0}}),
    [](const testing::TestParamInfo<attach_case> &i) { return std::string(i.param.label); });

struct refused_case {
    const char *label;
    std::vector<int> options;
};

class Dev8255NoDevices : public Dev8255, public testing::WithParamInterface<refused_case> {};

TEST_P(Dev8255NoDevices, WarnsAndRefuses) {
    const refused_case &c = GetParam();
    zk_log_clear();
    zintar_device *dev = attach(c.options);
    ASSERT_TRUE(IS_ERR(dev));
    EXPECT_EQ(PTR_ERR(dev), -EINVAL);

    bool warned = false;
    for (const zk_log_record &r : zk_log_records())
        if (r.level == 4 && r.text.find("no devices specified\n") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned) << zk_log_text();
    EXPECT_TRUE(regions().empty());
    EXPECT_EQ(zk_kmalloc_live(), kmalloc_base_);
}

INSTANTIATE_TEST_SUITE_P(Configs, Dev8255NoDevices,
                         testing::Values(refused_case{"no_options", {}},
                                         refused_case{"first_option_zero", {0, 0x300, 0x304}}),
                         [](const testing::TestParamInfo<refused_case> &i) {
                             return std::string(i.param.label);
                         });

struct init_failure_case {
    const char *label;
    int fail_nth; // which subdev_8255_init call fails
    int error;
};

class Dev8255InitFailure : public Dev8255, public testing::WithParamInterface<init_failure_case> {};

// A chip that cannot be set up fails the attach with its error; the ports of
// that chip and of those set up before it are all given back.
TEST_P(Dev8255InitFailure, ReturnsTheErrorAndReleasesEverything) {
    const init_failure_case &c = GetParam();
    ASSERT_NE(request_region(0x400, 4, "other"), nullptr);
    std::vector<region> before = regions();
    zintar_8255_fail_nth = c.fail_nth;
    zintar_8255_fail_error = c.error;

    zintar_device *dev = attach({0x300, 0x304, 0x400, 0x308});
    ASSERT_TRUE(IS_ERR(dev));
    EXPECT_EQ(PTR_ERR(dev), c.error);
    EXPECT_EQ(regions(), before);
    EXPECT_EQ(zk_kmalloc_live(), kmalloc_base_);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Dev8255InitFailure,
    testing::Values(init_failure_case{"first_chip", 1, -ENOMEM},
                    init_failure_case{"second_chip", 2, -EIO},
                    // The held base takes no init call: the third call is the last chip.
                    init_failure_case{"last_chip", 3, -EBUSY}),
    [](const testing::TestParamInfo<init_failure_case> &i) { return std::string(i.param.label); });

// Whatever allocation fails during configuration, the attach fails cleanly:
// no ports held, nothing leaked, and the next attempt works.
TEST_F(Dev8255, EveryAllocationFailureIsClean) {
    for (int nth = 1;; nth++) {
        ASSERT_LT(nth, 100) << "configuration never succeeded";
        zk_fault_inject("kmalloc", nth);
        zintar_device *dev = attach({0x300, 0x304});
        zk_fault_clear();
        if (!IS_ERR(dev)) {
            ASSERT_GT(nth, 1);
            ASSERT_EQ(dev->n_subdevices, 2);
            // The injected failure did not happen inside the attach any more.
            EXPECT_EQ(regions(), (std::vector<region>{chip(0x300), chip(0x304)}));
            break;
        }
        EXPECT_EQ(PTR_ERR(dev), -ENOMEM) << "allocation " << nth;
        EXPECT_TRUE(regions().empty()) << "allocation " << nth;
        EXPECT_EQ(zk_kmalloc_live(), kmalloc_base_) << "allocation " << nth;
    }
}

TEST_F(Dev8255, SeveralDevicesKeepTheirOwnChips) {
    zintar_device *a = attach({0x300, 0x304});
    zintar_device *b = attach({0x304, 0x308});
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(b->subdevices[0].type, ZINTAR_SUBD_UNUSED);
    EXPECT_EQ(b->subdevices[1].type, ZINTAR_SUBD_DIO);

    remove(a);
    EXPECT_EQ(regions(), (std::vector<region>{chip(0x308)}));
    remove(b);
    EXPECT_TRUE(regions().empty());
}

TEST(Dev8255Driver, RegistersAsDriver8255) {
    zk_host_reset();
    ASSERT_EQ(zintar_core_load(), 0);
    zintar_devconfig it = config({0x300});
    // Not registered before the driver's own load.
    EXPECT_TRUE(IS_ERR(zintar_device_config("8255", &it)));
    ASSERT_EQ(init_module(), 0);
    ASSERT_EQ(zintar_8255_load(), 0);
    zintar_device *dev = zintar_device_config("8255", &it);
    ASSERT_FALSE(IS_ERR(dev));
    EXPECT_STREQ(dev->board_name, "8255");
    zintar_device_remove(dev);
    cleanup_module();
    EXPECT_TRUE(IS_ERR(zintar_device_config("8255", &it)));
    zintar_8255_unload();
    zintar_core_unload();
    EXPECT_EQ(zk_kmalloc_live(), 0);
}

} // namespace
