// The real 8390.ko through the host's loader: signature, parameter,
// exports, and the loaded code driving the simulated card on the same port
// bus as the linked tests. Peers read the file too (modinfo, openssl).
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "ne_test_board.h"
#include "module_peers.h"
#include "zk_host/control.h"
#include "zk_host/loader.h"

namespace {

using zk_sim::ns8390;

const uint8_t our_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<uint8_t> frame_for_us(size_t len, uint8_t seed) {
    std::vector<uint8_t> f(len);
    std::iota(f.begin(), f.end(), seed);
    std::copy(our_mac, our_mac + 6, f.begin());
    f[12] = 0x08, f[13] = 0x00;
    return f;
}

template <typename T> T sym(module *m, const char *name) {
    return reinterpret_cast<T>(zk_module_symbol(m, name));
}

struct module_8390 : ::testing::Test {
    module *mod = nullptr;
    ei_api api{};

    void SetUp() override { zk_peers::signed_only_host(ZK_TEST_CERT); }
    void TearDown() override {
        zk_module_unload_all();
        EXPECT_EQ(zk_kmalloc_live(), 0);
        EXPECT_EQ(zk_skb_live(), 0);
    }
    void load(const std::string &params = "") {
        ASSERT_EQ(zk_module_load(ZK_TEST_KO, params, &mod), 0) << zk_loader_last_error();
        api.alloc = sym<decltype(api.alloc)>(mod, "__alloc_ei_netdev");
        api.open = sym<decltype(api.open)>(mod, "ei_open");
        api.close = sym<decltype(api.close)>(mod, "ei_close");
        api.xmit = sym<decltype(api.xmit)>(mod, "ei_start_xmit");
        api.get_stats = sym<decltype(api.get_stats)>(mod, "ei_get_stats");
        api.set_multicast_list =
            sym<decltype(api.set_multicast_list)>(mod, "ei_set_multicast_list");
        api.tx_timeout = sym<decltype(api.tx_timeout)>(mod, "ei_tx_timeout");
        api.interrupt = sym<decltype(api.interrupt)>(mod, "ei_interrupt");
        api.poll = sym<decltype(api.poll)>(mod, "ei_poll");
        api.init = sym<decltype(api.init)>(mod, "NS8390_init");
        api.ops = static_cast<const net_device_ops *>(zk_module_symbol(mod, "ei_netdev_ops"));
    }
};

TEST_F(module_8390, loads_signed_and_exports_every_entry) {
    load();
    EXPECT_EQ(zk_modules_loaded(), std::vector<std::string>{"8390"});
    for (const char *name : {"ei_open", "ei_close", "ei_start_xmit", "ei_get_stats",
                             "ei_set_multicast_list", "ei_tx_timeout", "ei_interrupt", "ei_poll",
                             "ei_netdev_ops", "__alloc_ei_netdev", "NS8390_init"})
        EXPECT_NE(zk_module_symbol(mod, name), nullptr) << name;
    // Internal routines stay inside the module.
    EXPECT_EQ(zk_module_symbol(mod, "ei_receive"), nullptr);
    ASSERT_NE(api.ops, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(api.ops->ndo_open), reinterpret_cast<void *>(api.open));
    EXPECT_EQ(reinterpret_cast<void *>(api.ops->ndo_poll_controller),
              reinterpret_cast<void *>(api.poll));
    EXPECT_EQ(reinterpret_cast<void *>(api.ops->ndo_set_mac_address),
              reinterpret_cast<void *>(eth_mac_addr));
    EXPECT_EQ(zk_module_unload("8390"), 0);
}

TEST_F(module_8390, message_level_from_the_parameter_and_one_banner) {
    struct level_case {
        const char *params;
        u32 level;
        int banners;
    };
    for (const level_case &c :
         {level_case{"", 0, 0}, level_case{"msg_enable=0", 0, 0},
          level_case{"msg_enable=1", 0x01, 1}, level_case{"msg_enable=3", 0x07, 1},
          level_case{"msg_enable=31", 0x7fffffff, 1}, level_case{"msg_enable=32", 0xc3, 1},
          level_case{"msg_enable=-1", 0xc3, 1}, level_case{"msg_enable=2", 0x03, 1}}) {
        SCOPED_TRACE(c.params);
        zk_log_clear();
        load(c.params);
        {
            ne_test_board a(api), b(api, [] {
                ne_board_config cfg;
                cfg.base = 0x320;
                cfg.irq = 9;
                return cfg;
            }());
            ASSERT_NE(a.dev, nullptr);
            ASSERT_NE(b.dev, nullptr);
            EXPECT_EQ(a.ei()->msg_level, c.level);
            EXPECT_EQ(b.ei()->msg_level, c.level);
            EXPECT_EQ(a.dev->netdev_ops, api.ops);
        }
        int banners = 0;
        for (const zk_log_record &r : zk_log_records())
            if (r.text.find("v1.10cvs 9/23/94") != std::string::npos) {
                banners++;
                EXPECT_EQ(r.level, 6);
            }
        EXPECT_EQ(banners, c.banners);
        ASSERT_EQ(zk_module_unload("8390"), 0);
    }
}

TEST_F(module_8390, loaded_core_drives_the_card_end_to_end) {
    load();
    {
        ne_test_board board(api);
        ASSERT_NE(board.dev, nullptr);
        ASSERT_EQ(board.register_device(), 0);
        ASSERT_EQ(board.up(), 0);
        EXPECT_TRUE(board.chip.started());
        EXPECT_EQ(board.chip.imr(), 0x3f);
        EXPECT_EQ(board.chip.pstart(), 0x4c);
        EXPECT_EQ(board.chip.pstop(), 0x80);
        EXPECT_EQ(board.chip.dcr(), 0x48);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(board.chip.par(i), our_mac[i]);

        // Out: two buffers, chained by the completion interrupt.
        std::vector<std::vector<uint8_t>> sent;
        for (size_t len : {42u, 100u, 1514u}) {
            auto f = frame_for_us(len, static_cast<uint8_t>(len));
            ASSERT_EQ(board.xmit(f), NETDEV_TX_OK);
            if (f.size() < 60) f.resize(60, 0);
            sent.push_back(f);
            if (sent.size() == 2) {
                board.chip.complete_tx(0x01);
                board.chip.complete_tx(0x01);
            }
        }
        board.chip.complete_tx(0x01);
        EXPECT_EQ(board.chip.wire(), sent);
        EXPECT_EQ(board.dev->stats.tx_packets, 3u);
        EXPECT_EQ(board.dev->stats.tx_bytes, 60u + 100 + 1514);

        // In: across the ring's wrap, through the interrupt line.
        std::vector<std::vector<uint8_t>> arrived;
        for (int i = 0; i < 20; i++) {
            arrived.push_back(frame_for_us(60 + 73 * i, static_cast<uint8_t>(i)));
            ASSERT_TRUE(board.chip.receive(arrived.back()));
            auto got = board.take_received();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], arrived.back());
        }
        EXPECT_EQ(board.dev->stats.rx_packets, 20u);

        board.chip.count_tally(1, 9);
        EXPECT_EQ(zk_netdev_stats(board.dev).rx_crc_errors, 9u);
        EXPECT_EQ(board.chip.errors(), std::vector<std::string>{});
    }
    EXPECT_EQ(zk_module_unload("8390"), 0);
}

TEST_F(module_8390, peers_read_the_module_information_and_signature) {
    int st = 0;
    std::string info = zk_peers::run(std::string(ZK_TEST_MODINFO) + " " + ZK_TEST_KO, &st);
    ASSERT_EQ(st, 0) << info;
    for (const char *line :
         {"license:        GPL\n", "depends:        \n", "retpoline:      Y\n",
          "intree:         Y\n", "name:           8390\n", "vermagic:       " ZK_TEST_VERMAGIC "\n",
          "sig_id:         PKCS#7\n", "sig_hashalgo:   sha256\n",
          "parm:           msg_enable:Debug message level (see zarku/netdevice.h for bitmap) "
          "(int)\n"})
        EXPECT_NE(info.find(line), std::string::npos) << line << info;

    // The appended block is a detached CMS signature of everything before it.
    std::vector<char> file = zk_peers::read_file(ZK_TEST_KO);
    const std::string marker = "~Module signature appended~\n";
    ASSERT_GT(file.size(), marker.size() + 12);
    ASSERT_EQ(std::string(file.end() - 28, file.end()), marker);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(&file[file.size() - 40]);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1], 0);
    EXPECT_EQ(t[2], 2);
    std::string out = zk_peers::openssl_verify_appended(file, ZK_TEST_CERT, "8390", &st);
    EXPECT_EQ(st, 0) << out;
}

} // namespace
