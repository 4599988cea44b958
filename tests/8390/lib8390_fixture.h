// The fixture of the linked 8390 core tests: the core linked into the test,
// driving the simulated NS8390 through the host's port bus with the NE-style
// test board; helpers that build frames and expected register writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ne_test_board.h"
#include "zk_host/control.h"

namespace lib8390_test {

using zk_sim::ns8390;
using access = ns8390::reg_access;

inline const ei_api linked = {
    __alloc_ei_netdev, ei_open,      ei_close, ei_start_xmit, ei_get_stats,  ei_set_multicast_list,
    ei_tx_timeout,     ei_interrupt, ei_poll,  NS8390_init,   &ei_netdev_ops};

inline const uint8_t our_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

inline std::vector<uint8_t> frame_to(const uint8_t *dest, size_t len, uint8_t seed = 0) {
    std::vector<uint8_t> f(len);
    std::iota(f.begin(), f.end(), seed);
    std::copy(dest, dest + 6, f.begin());
    std::copy(our_mac, our_mac + 6, f.begin() + 6);
    f[12] = 0x08, f[13] = 0x00;
    return f;
}
inline std::vector<uint8_t> frame_for_us(size_t len, uint8_t seed = 0) {
    return frame_to(our_mac, len, seed);
}

// Builds an expected write sequence, tracking the page CR selects.
struct writes {
    int page = 0;
    std::vector<access> v;
    writes &w(uint8_t reg, uint8_t value) {
        v.push_back({true, page, reg, value});
        if (reg == 0) page = value >> 6;
        return *this;
    }
    writes &init(uint8_t dcr, const ne_board_config &c, bool start, bool running,
                 const uint8_t *mar, uint8_t rcr) {
        w(0, 0x21).w(0x0e, dcr).w(0x0a, 0).w(0x0b, 0).w(0x0c, 0x20).w(0x0d, 0x02);
        w(0x04, c.tx_page_base).w(0x01, c.ring_first).w(0x03, c.ring_stop - 1);
        w(0x02, c.ring_stop).w(0x07, 0xff).w(0x0f, 0x00).w(0, 0x61);
        for (int i = 0; i < 6; i++)
            w(static_cast<uint8_t>(1 + i), c.mac[i]);
        w(0x07, c.ring_first).w(0, 0x21);
        if (start) {
            w(0x07, 0xff).w(0x0f, 0x3f).w(0, 0x22).w(0x0d, 0x00).w(0x0c, 0x04);
            multicast(running, mar, rcr);
        }
        return *this;
    }
    writes &multicast(bool running, const uint8_t *mar, uint8_t rcr) {
        if (running) w(0x0c, 0x04);
        w(0, 0x60);
        for (int i = 0; i < 8; i++)
            w(static_cast<uint8_t>(8 + i), mar[i]);
        w(0, 0x20).w(0x0c, rcr);
        return *this;
    }
};

inline std::vector<access> writes_of(const std::vector<access> &log) {
    std::vector<access> out;
    for (const access &a : log)
        if (a.write) out.push_back(a);
    return out;
}

inline const uint8_t no_mar[8] = {};
inline const uint8_t all_mar[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A card whose every register reads one value, with the writes recorded.
struct stuck_card {
    u32 value;
    std::vector<std::pair<unsigned long, u32>> writes;
    std::map<unsigned long, u32> regs; // offsets that read something else
    static u32 read(void *ctx, unsigned long port, int) {
        auto *c = static_cast<stuck_card *>(ctx);
        auto it = c->regs.find(port & 0x1f);
        return it == c->regs.end() ? c->value : it->second;
    }
    static void write(void *ctx, unsigned long port, int, u32 v) {
        static_cast<stuck_card *>(ctx)->writes.push_back({port, v});
    }
};
inline const zk_port_handler stuck_handler = {stuck_card::read, stuck_card::write};

struct lib8390 : ::testing::Test {
    std::unique_ptr<ne_test_board> board;
    ne_board_config cfg;

    void SetUp() override {
        zk_host_reset();
        make_board();
    }
    void make_board() {
        board = std::make_unique<ne_test_board>(linked, cfg);
        ASSERT_NE(board->dev, nullptr);
        ASSERT_EQ(board->register_device(), 0);
    }
    void TearDown() override {
        if (board) {
            EXPECT_EQ(board->chip.errors(), std::vector<std::string>{});
        }
        board.reset();
        EXPECT_EQ(zk_skb_live(), 0);
    }
    ns8390 &chip() { return board->chip; }
    ei_state *ei() { return board->ei(); }
    net_device_stats &stats() { return board->dev->stats; }
    void up() { ASSERT_EQ(board->up(), 0); }
    void interrupt() { zk_irq_raise(static_cast<unsigned>(cfg.irq)); }
};

} // namespace lib8390_test
