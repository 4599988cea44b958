// The linked 8390 core: the receive ring walk, frame checks and the
// socket buffers that take the frames.
#include "lib8390_fixture.h"

#include <random>

namespace lib8390_test {
namespace {

TEST_F(lib8390, received_frames_reach_the_host_unchanged) {
    cfg.bus16 = true;
    board.reset();
    make_board();
    up();
    std::vector<std::vector<uint8_t>> sent;
    for (size_t len : {60u, 61u, 255u, 256u, 1000u, 1518u}) {
        sent.push_back(frame_for_us(len, static_cast<uint8_t>(len)));
        ASSERT_TRUE(chip().receive(sent.back()));
    }
    EXPECT_EQ(board->take_received(), sent);
    EXPECT_EQ(stats().rx_packets, sent.size());
    EXPECT_EQ(stats().rx_bytes, 60u + 61 + 255 + 256 + 1000 + 1518);
    EXPECT_EQ(ei()->ring_next_page, chip().curr());
    EXPECT_EQ(chip().isr() & 0x05, 0);
}

TEST_F(lib8390, frames_across_the_ring_wrap) {
    up();
    // Park the ring pointers two pages before the stop page.
    uint8_t start = cfg.ring_stop - 2;
    chip().set_curr(start);
    chip().set_bnry(start - 1);
    ei()->ring_next_page = start;
    auto f1 = frame_for_us(1200, 1), f2 = frame_for_us(700, 2);
    disable_irq(static_cast<unsigned>(cfg.irq));
    ASSERT_TRUE(chip().receive(f1));
    ASSERT_TRUE(chip().receive(f2));
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_EQ(board->take_received(), (std::vector<std::vector<uint8_t>>{f1, f2}));
    EXPECT_EQ(board->header_pages, (std::vector<int>{start, cfg.ring_first + 3}));
    EXPECT_EQ(ei()->ring_next_page, chip().curr());
    EXPECT_EQ(chip().bnry(), chip().curr() - 1);
}

TEST_F(lib8390, nine_frames_per_walk) {
    up();
    disable_irq(static_cast<unsigned>(cfg.irq));
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(chip().receive(frame_for_us(100, static_cast<uint8_t>(i))));
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_EQ(board->take_received().size(), 9u);
    // The tenth waits for the next receive interrupt.
    chip().raise_isr(0x01);
    auto rest = board->take_received();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], frame_for_us(100, 9));
}

TEST_F(lib8390, empty_ring_reads_no_header) {
    up();
    chip().clear_log();
    chip().raise_isr(0x01);
    EXPECT_TRUE(board->header_pages.empty());
    EXPECT_EQ(chip().isr() & 0x05, 0);
    EXPECT_EQ(stats().rx_errors, 0u);
}

TEST_F(lib8390, length_bounds) {
    struct len_case {
        size_t len;
        bool delivered;
    };
    up();
    for (const len_case &c : {len_case{59, false}, len_case{60, true}, len_case{1518, true},
                              len_case{1519, false}, len_case{20, false}}) {
        SCOPED_TRACE(c.len);
        unsigned long errors = stats().rx_length_errors;
        ASSERT_TRUE(chip().store_frame(frame_for_us(c.len), 0x01));
        EXPECT_EQ(board->take_received().size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(stats().rx_length_errors, errors + (c.delivered ? 0 : 1));
        EXPECT_EQ(ei()->ring_next_page, chip().curr()); // skipped either way
    }
    EXPECT_EQ(stats().rx_errors, 3u);
}

TEST_F(lib8390, bad_status_frames_are_counted_and_skipped) {
    struct status_case {
        uint8_t status;
        unsigned long fifo, multicast;
        bool delivered;
    };
    up();
    // Received-OK (0x01) makes a good frame only with no error bit beside it:
    // CRC 0x02, frame alignment 0x04, FIFO overrun 0x08.
    for (const status_case &c : {status_case{0x02, 0, 0, false}, status_case{0x08, 1, 0, false},
                                 status_case{0x0a, 1, 0, false}, status_case{0x21, 0, 1, true},
                                 status_case{0x41, 0, 0, true}, status_case{0x09, 1, 0, false},
                                 status_case{0x03, 0, 0, false}, status_case{0x05, 0, 0, false},
                                 status_case{0x29, 1, 0, false}, status_case{0x0f, 1, 0, false}}) {
        SCOPED_TRACE(int(c.status));
        net_device_stats before = stats();
        ASSERT_TRUE(chip().store_frame(frame_for_us(100), c.status));
        EXPECT_EQ(board->take_received().size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(stats().rx_fifo_errors - before.rx_fifo_errors, c.fifo);
        EXPECT_EQ(stats().multicast - before.multicast, c.multicast);
        EXPECT_EQ(stats().rx_errors - before.rx_errors, c.delivered ? 0u : 1u);
    }
}

TEST_F(lib8390, implausible_header_resynchronises_to_curr) {
    up();
    disable_irq(static_cast<unsigned>(cfg.irq));
    ASSERT_TRUE(chip().receive(frame_for_us(100, 1)));
    ASSERT_TRUE(chip().receive(frame_for_us(100, 2)));
    chip().memory()[(cfg.ring_first << 8) + 1] = cfg.ring_first + 9; // bad next page
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_TRUE(board->take_received().empty()); // both dropped by the resync
    EXPECT_EQ(stats().rx_errors, 1u);
    EXPECT_EQ(ei()->ring_next_page, chip().curr());
    EXPECT_EQ(chip().bnry(), chip().curr() - 1);
    // The ring works on from there.
    ASSERT_TRUE(chip().receive(frame_for_us(100, 3)));
    EXPECT_EQ(board->take_received(), (std::vector<std::vector<uint8_t>>{frame_for_us(100, 3)}));
}

TEST_F(lib8390, a_link_below_the_ring_does_not_take_the_walk_out) {
    up();
    // A header whose count makes a page below the ring look plausible.
    uint8_t page = cfg.ring_first;
    disable_irq(static_cast<unsigned>(cfg.irq));
    ASSERT_TRUE(chip().receive(frame_for_us(100)));
    auto &m = chip().memory();
    unsigned expected_low = 0x10;
    unsigned count = ((expected_low - page - 1) & 0xff) << 8 | 0x40;
    m[(page << 8) + 1] = static_cast<uint8_t>(expected_low);
    m[(page << 8) + 2] = count & 0xff;
    m[(page << 8) + 3] = static_cast<uint8_t>(count >> 8);
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_TRUE(zk_log_contains("next frame inconsistency"));
    EXPECT_EQ(ei()->ring_next_page, cfg.ring_first);
    EXPECT_GE(chip().bnry(), cfg.ring_first);
    EXPECT_LT(chip().bnry(), cfg.ring_stop);
    chip().raise_isr(0x01);
    for (int p : board->header_pages) {
        EXPECT_GE(p, cfg.ring_first);
        EXPECT_LT(p, cfg.ring_stop);
    }
}

TEST_F(lib8390, boundary_stays_in_the_ring_after_a_wrap) {
    up();
    const unsigned irq = static_cast<unsigned>(cfg.irq);
    // One frame in the last page: reading it leaves the next frame at the
    // first page, and BNRY must then be the last page, not one below the ring.
    uint8_t last = cfg.ring_stop - 1;
    chip().set_curr(last);
    chip().set_bnry(last - 1);
    ei()->ring_next_page = last;
    ASSERT_TRUE(chip().receive(frame_for_us(200, 0xee)));
    ASSERT_EQ(board->take_received().size(), 1u);
    EXPECT_EQ(chip().bnry(), last);

    // More one-page frames than the ring holds, all before the driver reads.
    unsigned capacity = cfg.ring_stop - cfg.ring_first - 1;
    disable_irq(irq);
    std::vector<std::vector<uint8_t>> stored;
    for (unsigned i = 0; i < capacity + 8; i++) {
        auto f = frame_for_us(200, static_cast<uint8_t>(i));
        if (chip().receive(f)) stored.push_back(f);
    }
    EXPECT_EQ(stored.size(), capacity); // the chip stopped at the boundary
    EXPECT_EQ(chip().isr() & 0x10, 0x10);
    enable_irq(irq);
    std::vector<std::vector<uint8_t>> got = board->take_received();
    for (int i = 0; i < 20 && got.size() < stored.size(); i++) {
        chip().raise_isr(0x01);
        auto more = board->take_received();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, stored); // nothing overwritten
    EXPECT_EQ(stats().rx_over_errors, 1u);
}

TEST_F(lib8390, garbage_in_the_ring_never_takes_the_walk_outside) {
    up();
    std::mt19937 rng(8390);
    auto &m = chip().memory();
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        for (unsigned a = cfg.ring_first << 8; a < unsigned(cfg.ring_stop) << 8; a++)
            m[a] = static_cast<uint8_t>(rng());
        // Now and then a header that links plausibly, to get past the first check.
        unsigned page = cfg.ring_first + rng() % (cfg.ring_stop - cfg.ring_first);
        if (rng() % 2) {
            unsigned count = rng() & 0xffff;
            m[(page << 8) + 1] = static_cast<uint8_t>(page + 1 + (count >> 8));
            m[(page << 8) + 2] = count & 0xff;
            m[(page << 8) + 3] = static_cast<uint8_t>(count >> 8);
        }
        chip().set_curr(
            static_cast<uint8_t>(cfg.ring_first + rng() % (cfg.ring_stop - cfg.ring_first)));
        chip().set_bnry(
            static_cast<uint8_t>(page == cfg.ring_first ? cfg.ring_stop - 1 : page - 1));
        chip().raise_isr(0x01);
        for (const auto &f : board->take_received()) {
            EXPECT_GE(f.size(), 60u);
            EXPECT_LE(f.size(), 1518u);
        }
        for (int p : board->header_pages) {
            ASSERT_GE(p, cfg.ring_first);
            ASSERT_LT(p, cfg.ring_stop);
        }
        board->header_pages.clear();
        EXPECT_GE(chip().bnry(), cfg.ring_first);
        EXPECT_LT(chip().bnry(), cfg.ring_stop);
        EXPECT_GE(ei()->ring_next_page, cfg.ring_first);
        EXPECT_LT(ei()->ring_next_page, cfg.ring_stop);
    }
}

TEST_F(lib8390, socket_buffer_shortage_keeps_the_frame_in_the_ring) {
    ei()->msg_level = NETIF_MSG_RX_ERR;
    up();
    uint8_t bnry = chip().bnry();
    zk_fault_inject("alloc_skb", 1);
    ASSERT_TRUE(chip().receive(frame_for_us(100, 5)));
    EXPECT_TRUE(board->take_received().empty());
    EXPECT_EQ(stats().rx_dropped, 1u);
    EXPECT_EQ(chip().bnry(), bnry);
    EXPECT_TRUE(zk_log_contains("Couldn't allocate a sk_buff of size 100"));
    chip().raise_isr(0x01);
    EXPECT_EQ(board->take_received(), (std::vector<std::vector<uint8_t>>{frame_for_us(100, 5)}));
}

TEST_F(lib8390, deferred_receive_timestamps_take_the_frame) {
    up();
    zk_skb_defer_rx(true);
    ASSERT_TRUE(chip().receive(frame_for_us(100)));
    zk_skb_defer_rx(false);
    EXPECT_TRUE(board->take_received().empty());
    EXPECT_EQ(zk_skb_deferred(), 1);
    EXPECT_EQ(stats().rx_packets, 1u);
}

} // namespace
} // namespace lib8390_test
