// The real core.ko through the host's loader: signature, class device,
// registration through its exports and the attribute files end to end on
// the simulated C2 target. Peers read the file too (modinfo, openssl).
#include <gtest/gtest.h>

#include "c2_test_board.h"
#include "module_peers.h"
#include "zk_host/control.h"
#include "zk_host/loader.h"

namespace {

struct module_core : ::testing::Test {
    module *mod = nullptr;
    c2_api api{};

    void SetUp() override {
        zk_peers::signed_only_host(ZK_TEST_CERT);
        ASSERT_EQ(zk_module_load(ZK_TEST_KO, "", &mod), 0) << zk_loader_last_error();
        api.reg =
            reinterpret_cast<decltype(api.reg)>(zk_module_symbol(mod, "c2port_device_register"));
        api.unreg = reinterpret_cast<decltype(api.unreg)>(
            zk_module_symbol(mod, "c2port_device_unregister"));
        ASSERT_NE(api.reg, nullptr);
        ASSERT_NE(api.unreg, nullptr);
    }
    void TearDown() override {
        zk_module_unload_all();
        EXPECT_EQ(zk_class_find("c2port"), nullptr);
        EXPECT_EQ(zk_kmalloc_live(), 0);
    }
};

TEST_F(module_core, load_creates_the_class_and_unload_removes_it) {
    EXPECT_EQ(zk_modules_loaded(), std::vector<std::string>{"core"});
    EXPECT_NE(zk_class_find("c2port"), nullptr);
    EXPECT_TRUE(zk_log_contains("Silicon Labs C2 port support v. 0.51.0"));
    EXPECT_EQ(zk_module_symbol(mod, "c2port_strobe_ck"), nullptr); // internal
    EXPECT_EQ(zk_module_unload("core"), 0);
    EXPECT_EQ(zk_class_find("c2port"), nullptr);
}

TEST_F(module_core, loaded_core_identifies_and_programs_the_target) {
    zk_sim::c2_target::config cfg;
    cfg.device_id = 0x22;
    cfg.revision_id = 0x05;
    cfg.wait_low = 2;
    cfg.flash_size = 512 * 16;
    c2_test_board b(cfg, 512, 16);
    b.port = api.reg(const_cast<char *>("board"), &b.ops);
    ASSERT_FALSE(IS_ERR_OR_NULL(b.port));
    device *dev = zk_device_find("c2port", "c2port0");
    ASSERT_EQ(dev, b.port->dev);
    EXPECT_EQ(b.trace(), "A0");

    std::string text;
    EXPECT_EQ(zk_attr_read(dev, "dev_id", &text), -EBUSY);
    ASSERT_EQ(zk_attr_write(dev, "access", "1"), 1);
    ASSERT_GT(zk_attr_read(dev, "dev_id", &text), 0);
    EXPECT_EQ(text, "34\n");
    ASSERT_GT(zk_attr_read(dev, "rev_id", &text), 0);
    EXPECT_EQ(text, "5\n");
    ASSERT_GT(zk_attr_read(dev, "flash_size", &text), 0);
    EXPECT_EQ(text, "8192\n");

    ASSERT_EQ(zk_attr_write(dev, "flash_access", "1"), 1);
    ASSERT_EQ(zk_attr_write(dev, "flash_erase", "1"), 1);
    std::vector<char> image(300);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<char>(i * 11);
    for (size_t off = 0; off < image.size();) {
        ssize_t n = zk_bin_attr_write(dev, "flash_data", image.data() + off,
                                      static_cast<loff_t>(off + 4000), image.size() - off);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, 128);
        off += static_cast<size_t>(n);
    }
    std::vector<char> back(300);
    for (size_t off = 0; off < back.size();) {
        ssize_t n = zk_bin_attr_read(dev, "flash_data", back.data() + off,
                                     static_cast<loff_t>(off + 4000), back.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(back, image);
    EXPECT_TRUE(std::equal(image.begin(), image.end(),
                           reinterpret_cast<char *>(b.target.flash.data()) + 4000));

    ASSERT_EQ(zk_attr_write(dev, "reset", "1"), 1);
    ASSERT_GT(zk_attr_read(dev, "flash_access", &text), 0);
    EXPECT_EQ(text, "0\n");
    EXPECT_EQ(b.target.errors(), std::vector<std::string>{});

    api.unreg(b.port);
    EXPECT_EQ(zk_device_find("c2port", "c2port0"), nullptr);
}

TEST_F(module_core, peers_read_the_module_information_and_signature) {
    int st = 0;
    std::string info = zk_peers::run(std::string(ZK_TEST_MODINFO) + " " + ZK_TEST_KO, &st);
    ASSERT_EQ(st, 0) << info;
    for (const char *line :
         {"description:    Silicon Labs C2 port support v. 0.51.0\n", "license:        GPL\n",
          "depends:        \n", "retpoline:      Y\n", "intree:         Y\n",
          "name:           core\n", "vermagic:       " ZK_TEST_VERMAGIC "\n",
          "sig_id:         PKCS#7\n", "sig_hashalgo:   sha256\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << info;

    std::vector<char> file = zk_peers::read_file(ZK_TEST_KO);
    ASSERT_GT(file.size(), 40u);
    ASSERT_EQ(std::string(file.end() - 28, file.end()), "~Module signature appended~\n");
    const unsigned char *t = reinterpret_cast<const unsigned char *>(&file[file.size() - 40]);
    EXPECT_EQ(std::vector<unsigned char>(t, t + 8),
              (std::vector<unsigned char>{0, 0, 2, 0, 0, 0, 0, 0}));
    std::string out = zk_peers::openssl_verify_appended(file, ZK_TEST_CERT, "core", &st);
    EXPECT_EQ(st, 0) << out;
}

} // namespace
