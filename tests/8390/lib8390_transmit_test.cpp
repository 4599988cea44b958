// The linked 8390 core: transmission, its completion, time-outs and
// the transmit lock against the interrupt service.
#include "lib8390_fixture.h"

#include <atomic>
#include <thread>

namespace lib8390_test {
namespace {

TEST_F(lib8390, short_frame_is_padded_to_60_bytes) {
    up();
    auto f = frame_for_us(42, 9);
    ASSERT_EQ(board->xmit(f), NETDEV_TX_OK);
    std::vector<uint8_t> padded = f;
    padded.resize(60, 0);
    ASSERT_TRUE(chip().transmitting());
    EXPECT_EQ(chip().pending_tx(), padded);
    EXPECT_EQ(chip().tbcr(), 60);
    EXPECT_EQ(stats().tx_bytes, 60u);
    EXPECT_EQ(stats().tx_packets, 0u); // counted on completion
    EXPECT_EQ(ei()->tx1, -1);
    EXPECT_EQ(ei()->lasttx, -1);
    EXPECT_EQ(zk_skb_consumed(), 1);
    chip().complete_tx(0x01);
    EXPECT_EQ(stats().tx_packets, 1u);
    ASSERT_EQ(chip().wire().size(), 1u);
    EXPECT_EQ(chip().wire()[0], padded);
    EXPECT_EQ(ei()->txing, 0);
    EXPECT_EQ(ei()->lasttx, 20);
}

TEST_F(lib8390, two_buffers_busy_return_and_chaining) {
    up();
    auto f1 = frame_for_us(100, 1), f2 = frame_for_us(200, 2), f3 = frame_for_us(300, 3);
    ASSERT_EQ(board->xmit(f1), NETDEV_TX_OK);
    EXPECT_EQ(ei()->tx1, -1);
    EXPECT_EQ(chip().tpsr(), cfg.tx_page_base);
    EXPECT_FALSE(netif_queue_stopped(board->dev));

    ASSERT_EQ(board->xmit(f2), NETDEV_TX_OK);
    EXPECT_EQ(ei()->tx2, 200);
    EXPECT_EQ(ei()->tx_backlog, 1);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    // Copied into buffer 2 while buffer 1 is on the wire.
    EXPECT_TRUE(
        std::equal(f2.begin(), f2.end(), chip().memory().begin() + ((cfg.tx_page_base + 6) << 8)));

    long live = zk_skb_live();
    sk_buff *skb = board->make_skb(f3);
    EXPECT_EQ(ei_start_xmit(skb, board->dev), NETDEV_TX_BUSY);
    EXPECT_EQ(zk_skb_live(), live + 1); // still the caller's
    kfree_skb(skb);
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    EXPECT_EQ(chip().imr(), 0x3f);
    EXPECT_EQ(zk_irq_depth(static_cast<unsigned>(cfg.irq)), 0);
    EXPECT_EQ(ei()->irq_masked, 0);

    long wakeups = zk_netdev_wakeups(board->dev);
    chip().complete_tx(0x01); // buffer 1 done: buffer 2 starts from its own pages
    EXPECT_TRUE(chip().transmitting());
    EXPECT_EQ(chip().tpsr(), cfg.tx_page_base + 6);
    EXPECT_EQ(chip().pending_tx(), f2);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, -1);
    EXPECT_EQ(ei()->lasttx, 2);
    EXPECT_EQ(zk_netdev_wakeups(board->dev), wakeups + 1);

    ASSERT_EQ(board->xmit(f3), NETDEV_TX_OK); // waits in buffer 1
    EXPECT_EQ(ei()->tx1, 300);
    chip().complete_tx(0x01);
    EXPECT_EQ(ei()->lasttx, 1);
    EXPECT_EQ(chip().tpsr(), cfg.tx_page_base);
    chip().complete_tx(0x01);
    EXPECT_EQ(ei()->lasttx, 20);
    EXPECT_EQ(ei()->txing, 0);

    EXPECT_EQ(chip().wire(), (std::vector<std::vector<uint8_t>>{f1, f2, f3}));
    EXPECT_EQ(stats().tx_packets, 3u);
    EXPECT_EQ(stats().tx_bytes, 600u);
    EXPECT_FALSE(zk_log_contains("bogus last_tx_buffer"));
}

TEST_F(lib8390, every_transmit_status_bit_is_counted) {
    struct tsr_case {
        uint8_t tsr;
        int isr; // -1: what the chip raises for that status
        unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
        bool retired;
    };
    const tsr_case cases[] = {
        {0x01, -1, 1, 0, 0, 0, 0, 0, 0, 0, true},
        {0x05, -1, 1, 0, 1, 0, 0, 0, 0, 0, true},
        {0x0a, -1, 0, 1, 16, 1, 0, 0, 0, 0, true},
        {0x0c, -1, 0, 1, 17, 1, 0, 0, 0, 0, true},
        {0x20, -1, 0, 1, 0, 0, 0, 1, 0, 0, true},
        {0x10, 0x02, 0, 1, 0, 0, 1, 0, 0, 0, true},
        {0x40, 0x02, 0, 1, 0, 0, 0, 0, 1, 0, true},
        {0x80, 0x02, 0, 1, 0, 0, 0, 0, 0, 1, true},
        {0x51, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, true},
        // Transmit error without completion: counted, buffer not retired.
        {0x10, 0x08, 0, 1, 0, 0, 1, 0, 0, 0, false},
        {0xd0, 0x08, 0, 1, 0, 0, 1, 0, 1, 1, false},
    };
    for (const tsr_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tsr " << int(c.tsr) << " isr " << c.isr);
        board.reset();
        make_board();
        up();
        ASSERT_EQ(board->xmit(frame_for_us(100)), NETDEV_TX_OK);
        if (c.isr < 0)
            chip().complete_tx(c.tsr);
        else
            chip().complete_tx(c.tsr, static_cast<uint8_t>(c.isr));
        const net_device_stats &s = stats();
        EXPECT_EQ(s.tx_packets, c.packets);
        EXPECT_EQ(s.tx_errors, c.errors);
        EXPECT_EQ(s.collisions, c.collisions);
        EXPECT_EQ(s.tx_aborted_errors, c.aborted);
        EXPECT_EQ(s.tx_carrier_errors, c.carrier);
        EXPECT_EQ(s.tx_fifo_errors, c.fifo);
        EXPECT_EQ(s.tx_heartbeat_errors, c.heartbeat);
        EXPECT_EQ(s.tx_window_errors, c.window);
        EXPECT_EQ(ei()->tx1 == 0, c.retired);
        EXPECT_EQ(chip().isr() & 0x0a, 0); // acknowledged
    }
}

TEST_F(lib8390, frames_on_the_wire_are_the_frames_sent) {
    cfg.bus16 = true; // word transfers, odd lengths included
    board.reset();
    make_board();
    up();
    chip().set_auto_complete(0x01);
    std::vector<std::vector<uint8_t>> sent, expect;
    for (size_t len : {14u, 59u, 60u, 61u, 333u, 1000u, 1513u, 1514u}) {
        auto f = frame_for_us(len, static_cast<uint8_t>(len));
        ASSERT_EQ(board->xmit(f), NETDEV_TX_OK);
        if (f.size() < 60) f.resize(60, 0);
        expect.push_back(f);
    }
    EXPECT_EQ(chip().wire(), expect);
    EXPECT_TRUE(chip().looped_back().empty());
    EXPECT_EQ(stats().tx_packets, expect.size());
    EXPECT_EQ(ei()->txing, 0);
}

TEST_F(lib8390, bogus_last_buffer_is_reported_with_the_board_name) {
    up();
    ASSERT_EQ(board->xmit(frame_for_us(100)), NETDEV_TX_OK);
    ei()->lasttx = 7;
    chip().complete_tx(0x01);
    EXPECT_TRUE(zk_log_contains("ne-test: bogus last_tx_buffer 7, tx1=-1"));
    // The same check when buffer 2, chained after buffer 1, completes.
    ASSERT_EQ(board->xmit(frame_for_us(100, 1)), NETDEV_TX_OK);
    ASSERT_EQ(board->xmit(frame_for_us(100, 2)), NETDEV_TX_OK);
    chip().complete_tx(0x01);
    ASSERT_EQ(ei()->lasttx, 2);
    ei()->lasttx = -1;
    chip().complete_tx(0x01);
    EXPECT_TRUE(zk_log_contains("ne-test: bogus last_tx_buffer -1, tx2=-1"));
    EXPECT_EQ(ei()->lasttx, 10);
}

TEST_F(lib8390, trigger_send_refuses_a_busy_transmitter) {
    up();
    ASSERT_EQ(board->xmit(frame_for_us(100, 1)), NETDEV_TX_OK);
    ei()->txing = 0; // the core believes the transmitter idle; the chip says otherwise
    ASSERT_EQ(board->xmit(frame_for_us(200, 2)), NETDEV_TX_OK);
    EXPECT_TRUE(zk_log_contains("trigger_send() called with the transmitter busy"));
    EXPECT_EQ(chip().pending_tx(), frame_for_us(100, 1));
    EXPECT_EQ(chip().tbcr(), 100);
}

TEST_F(lib8390, transmit_timeout_resets_and_restarts) {
    up();
    ASSERT_EQ(board->xmit(frame_for_us(100)), NETDEV_TX_OK);
    uint8_t xcvr = ei()->xcvr_select;
    long wakeups = zk_netdev_wakeups(board->dev);
    zk_clock_advance_ns(2'000'000'000);
    ei_tx_timeout(board->dev, 0);
    EXPECT_EQ(board->resets, 1u);
    EXPECT_EQ(ei()->xcvr_select, xcvr ^ 1); // never sent, ISR 0: other transceiver
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_TRUE(chip().started());
    EXPECT_EQ(chip().imr(), 0x3f);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->txing, 0);
    EXPECT_EQ(zk_netdev_wakeups(board->dev), wakeups + 1);
    EXPECT_EQ(zk_irq_depth(static_cast<unsigned>(cfg.irq)), 0);

    // With an interrupt pending the transceiver stays.
    chip().set_auto_complete(0x01);
    ASSERT_EQ(board->xmit(frame_for_us(100)), NETDEV_TX_OK);
    chip().set_auto_complete(std::nullopt);
    ASSERT_EQ(stats().tx_packets, 1u);
    ASSERT_EQ(board->xmit(frame_for_us(100)), NETDEV_TX_OK);
    disable_irq(static_cast<unsigned>(cfg.irq));
    chip().complete_tx(0x01);
    xcvr = ei()->xcvr_select;
    ei_tx_timeout(board->dev, 0);
    EXPECT_EQ(ei()->xcvr_select, xcvr);
    enable_irq(static_cast<unsigned>(cfg.irq));
}

TEST_F(lib8390, timeout_message_names_the_likely_reason) {
    struct reason_case {
        uint8_t tsr;
        uint8_t isr;
        const char *reason;
    };
    up();
    zk_log_enable_debug(true);
    for (const reason_case &c :
         {reason_case{0x08, 0x00, "Tx timed out, excess collisions. TSR=0x8, ISR= 0"},
          reason_case{0x00, 0x02, "Tx timed out, lost interrupt? TSR= 0, ISR=0x2"},
          reason_case{0x00, 0x00, "Tx timed out, cable problem? TSR= 0, ISR= 0"}}) {
        SCOPED_TRACE(c.reason);
        zk_log_clear();
        stuck_card card{0, {}, {{0x04, c.tsr}, {0x07, c.isr}}};
        board->unplug();
        ASSERT_EQ(zk_port_bus_register(cfg.base, ns8390::port_span, &stuck_handler, &card), 0);
        ei_tx_timeout(board->dev, 0);
        zk_port_bus_unregister(cfg.base);
        board->plug();
        EXPECT_TRUE(zk_log_contains(c.reason)) << zk_log_text();
    }
    zk_log_enable_debug(false);
}

TEST_F(lib8390, address_read_back_reports_each_mismatch) {
    ei()->msg_level = NETIF_MSG_PROBE;
    stuck_card card{0xff, {}, {}};
    board->unplug();
    ASSERT_EQ(zk_port_bus_register(cfg.base, ns8390::port_span, &stuck_handler, &card), 0);
    NS8390_init(board->dev, 0);
    zk_port_bus_unregister(cfg.base);
    board->plug();
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(zk_log_contains("Hw. address read/write mismap " + std::to_string(i)));
}

TEST_F(lib8390, host_watchdog_reaches_the_timeout) {
    up();
    ASSERT_EQ(board->xmit(frame_for_us(100, 1)), NETDEV_TX_OK);
    ASSERT_EQ(board->xmit(frame_for_us(100, 2)), NETDEV_TX_OK);
    ASSERT_TRUE(netif_queue_stopped(board->dev));
    zk_clock_advance_ns(1'000'000'000);
    EXPECT_TRUE(zk_netdev_watchdog(board->dev));
    EXPECT_EQ(board->resets, 1u);
    EXPECT_FALSE(netif_queue_stopped(board->dev));
}

TEST_F(lib8390, transmit_and_interrupt_service_on_two_processors) {
    up();
    chip().set_auto_complete(0x01);
    const unsigned irq = static_cast<unsigned>(cfg.irq);
    std::vector<std::vector<uint8_t>> sent;
    std::atomic<bool> done{false};
    std::thread service([&] {
        zk_cpu_set_current(1);
        while (!done.load()) {
            zk_irq_raise(irq);
            ei_poll(board->dev);
            ei_get_stats(board->dev);
        }
    });
    zk_cpu_set_current(0);
    for (int i = 0; i < 400; i++) {
        auto f = frame_for_us(60 + static_cast<size_t>(i % 50) * 29, static_cast<uint8_t>(i));
        int r;
        while ((r = board->xmit(f)) == NETDEV_TX_BUSY)
            std::this_thread::yield();
        ASSERT_EQ(r, NETDEV_TX_OK);
        sent.push_back(f);
    }
    done = true;
    service.join();
    // The last completion may still wait for its interrupt.
    for (int i = 0; i < 4 && chip().wire().size() < sent.size(); i++)
        zk_irq_raise(irq);
    EXPECT_EQ(chip().wire(), sent);
    EXPECT_FALSE(zk_log_contains("Interrupted while interrupts are masked"));
    EXPECT_FALSE(zk_log_contains("trigger_send() called with the transmitter busy"));
}

} // namespace
} // namespace lib8390_test
