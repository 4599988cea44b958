// The linked 8390 core: the interrupt service, counter overflow, ring
// overrun recovery and polling.
#include "lib8390_fixture.h"

namespace lib8390_test {
namespace {

TEST_F(lib8390, interrupt_with_nothing_pending_is_not_ours) {
    up();
    chip().clear_log();
    EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_NONE);
    EXPECT_EQ(writes_of(chip().log()), (std::vector<access>{{true, 0, 0, 0x20}}));
}

TEST_F(lib8390, masked_interrupt_touches_no_tally_counter) {
    up();
    chip().count_tally(2, 4);
    chip().raise_isr(0x00);
    ei()->irq_masked = 1;
    chip().clear_log();
    EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_NONE);
    ei()->irq_masked = 0;
    EXPECT_TRUE(zk_log_contains("Interrupted while interrupts are masked! isr="));
    EXPECT_TRUE(writes_of(chip().log()).empty());
    EXPECT_EQ(chip().tally(2), 4); // not read (and so not cleared)
    ei_get_stats(board->dev);
    EXPECT_EQ(stats().rx_missed_errors, 4u);
}

TEST_F(lib8390, counter_overflow_interrupt_collects_the_tallies) {
    up();
    chip().count_tally(0, 0x80); // top bit set: the chip raises the counter interrupt
    EXPECT_EQ(stats().rx_frame_errors, 0x80u);
    EXPECT_EQ(chip().isr() & 0x20, 0);
}

TEST_F(lib8390, interrupt_from_a_stopped_card_is_acknowledged) {
    up();
    clear_bit(__LINK_STATE_START, &board->dev->state);
    disable_irq(static_cast<unsigned>(cfg.irq));
    ASSERT_TRUE(chip().receive(frame_for_us(100)));
    EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_HANDLED);
    enable_irq(static_cast<unsigned>(cfg.irq));
    set_bit(__LINK_STATE_START, &board->dev->state);
    EXPECT_TRUE(zk_log_contains("interrupt from stopped card"));
    EXPECT_EQ(chip().isr() & 0x01, 0);
    EXPECT_TRUE(board->take_received().empty());
}

TEST_F(lib8390, too_much_work_is_left_pending_unless_interrupt_messages_are_on) {
    struct work_case {
        u32 level;
        u32 status;
        bool acked, message;
    };
    up();
    for (const work_case &c :
         {work_case{0, 0x40, false, false}, work_case{NETIF_MSG_INTR, 0x40, true, true},
          work_case{NETIF_MSG_INTR, 0xff, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.status);
        ei()->msg_level = c.level;
        zk_log_clear();
        stuck_card card{c.status, {}, {}};
        board->unplug();
        ASSERT_EQ(zk_port_bus_register(cfg.base, ns8390::port_span, &stuck_handler, &card), 0);
        EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_HANDLED);
        zk_port_bus_unregister(cfg.base);
        board->plug();
        bool acked = false;
        for (auto &[port, v] : card.writes)
            if (port == cfg.base + 0x07 && v == 0x3f) acked = true;
        EXPECT_EQ(acked, c.acked);
        EXPECT_EQ(zk_log_contains("Too much work at interrupt"), c.message);
        if (c.message) {
            EXPECT_TRUE(zk_log_contains("status 0x40"));
        }
    }
}

TEST_F(lib8390, a_vanished_card_reads_all_ones_and_stays_in_the_ring) {
    up();
    ei()->msg_level = NETIF_MSG_INTR;
    board->unplug();
    EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_HANDLED);
    board->plug();
    EXPECT_FALSE(zk_log_contains("Too much work")); // status 0xff: silent
    for (int p : board->header_pages) {
        EXPECT_GE(p, cfg.ring_first);
        EXPECT_LT(p, cfg.ring_stop);
    }
    EXPECT_GE(ei()->ring_next_page, cfg.ring_first);
    EXPECT_LT(ei()->ring_next_page, cfg.ring_stop);
}

TEST_F(lib8390, overrun_recovery_empties_the_ring_and_resends) {
    up();
    const unsigned irq = static_cast<unsigned>(cfg.irq);
    auto tx = frame_for_us(300, 0x55);
    ASSERT_EQ(board->xmit(tx), NETDEV_TX_OK);
    ASSERT_TRUE(chip().transmitting());
    disable_irq(irq);
    std::vector<std::vector<uint8_t>> stored;
    for (int i = 0; i < 40; i++) {
        auto f = frame_for_us(1000, static_cast<uint8_t>(i));
        if (chip().receive(f)) stored.push_back(f);
    }
    ASSERT_EQ(chip().isr() & 0x10, 0x10);
    chip().clear_log();
    u64 t0 = zk_clock_ns();
    enable_irq(irq);
    EXPECT_GE(zk_clock_ns() - t0, 10'000'000u);
    EXPECT_EQ(stats().rx_over_errors, 1u);
    // Loopback while the ring drains, normal again afterwards, then the cut
    // transmission goes out again.
    auto w = writes_of(chip().log());
    auto pos = [&](access a) { return std::find(w.begin(), w.end(), a) - w.begin(); };
    EXPECT_LT(pos({true, 0, 0x00, 0x21}), pos({true, 0, 0x0d, 0x02}));
    EXPECT_LT(pos({true, 0, 0x0d, 0x02}), pos({true, 0, 0x07, 0x10}));
    EXPECT_LT(pos({true, 0, 0x07, 0x10}), pos({true, 0, 0x0d, 0x00}));
    EXPECT_LT(pos({true, 0, 0x0d, 0x00}), pos({true, 0, 0x00, 0x26}));
    EXPECT_TRUE(chip().transmitting());
    EXPECT_EQ(chip().pending_tx(), tx);
    std::vector<std::vector<uint8_t>> got = board->take_received();
    for (int i = 0; i < 10 && got.size() < stored.size(); i++) {
        chip().raise_isr(0x01);
        auto more = board->take_received();
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, stored);
    chip().complete_tx(0x01);
    EXPECT_EQ(chip().wire(), (std::vector<std::vector<uint8_t>>{tx}));
    EXPECT_EQ(stats().tx_packets, 1u);
    // Receiving works again after the overrun.
    ASSERT_TRUE(chip().receive(frame_for_us(100, 0x77)));
    EXPECT_EQ(board->take_received().size(), 1u);
}

TEST_F(lib8390, overrun_without_a_transmission_does_not_resend) {
    up();
    const unsigned irq = static_cast<unsigned>(cfg.irq);
    disable_irq(irq);
    for (int i = 0; i < 40; i++)
        chip().receive(frame_for_us(1000, static_cast<uint8_t>(i)));
    chip().clear_log();
    enable_irq(irq);
    for (const access &a : writes_of(chip().log()))
        EXPECT_FALSE(a.reg == 0 && a.value == 0x26);
    EXPECT_FALSE(chip().transmitting());
    EXPECT_EQ(stats().rx_over_errors, 1u);
    board->take_received();
}

TEST_F(lib8390, poll_runs_the_service_with_the_line_disabled) {
    up();
    const unsigned irq = static_cast<unsigned>(cfg.irq);
    disable_irq(irq);
    ASSERT_TRUE(chip().receive(frame_for_us(100)));
    ei_poll(board->dev);
    EXPECT_EQ(board->take_received().size(), 1u);
    EXPECT_EQ(zk_irq_depth(irq), 1);
    enable_irq(irq);
}

TEST_F(lib8390, debug_messages_follow_the_message_level) {
    zk_log_enable_debug(true);
    ei()->msg_level = NETIF_MSG_INTR | NETIF_MSG_RX_STATUS;
    up();
    ASSERT_TRUE(chip().store_frame(frame_for_us(2000), 0x01));
    EXPECT_TRUE(zk_log_contains("interrupt(isr="));
    EXPECT_TRUE(zk_log_contains("bogus packet size: 2004"));
    zk_log_clear();
    ei()->msg_level = 0;
    ASSERT_TRUE(chip().store_frame(frame_for_us(2000), 0x01));
    EXPECT_FALSE(zk_log_contains("interrupt(isr="));
    EXPECT_FALSE(zk_log_contains("bogus packet size"));
    zk_log_enable_debug(false);
}

} // namespace
} // namespace lib8390_test
