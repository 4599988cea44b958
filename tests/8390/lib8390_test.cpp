// The 8390 core linked into the test, driving the simulated NS8390 through
// the host's port bus with the NE-style test board.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include "ne_test_board.h"
#include "zk_host/control.h"

namespace {

using zk_sim::ns8390;
using access = ns8390::reg_access;

// The core's entry points, handed to the test board as a table. The initialisers are positional,
// so their order has to follow the fields of ei_api.
const ei_api linked = {
    __alloc_ei_netdev, ei_open,      ei_close, ei_start_xmit, ei_get_stats,  ei_set_multicast_list,
    ei_tx_timeout,     ei_interrupt, ei_poll,  NS8390_init,   &ei_netdev_ops};

// Source address of the frames built here and destination of those from frame_for_us. The receive
// tests depend on the chip accepting this address as its own.
const uint8_t our_mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Fills the frame with bytes counting up from seed, wrapping after 255, then lays destination,
// source and type over the first 14. With seed 1, byte 14 holds 15. The length must be at least
// 14, and frames of equal length differ by their seed alone, which is how the tests recognise lost
// or reordered ones.
std::vector<uint8_t> frame_to(const uint8_t *dest, size_t len, uint8_t seed = 0) {
    std::vector<uint8_t> f(len);
    std::iota(f.begin(), f.end(), seed);
    std::copy(dest, dest + 6, f.begin());
    std::copy(our_mac, our_mac + 6, f.begin() + 6);
    f[12] = 0x08, f[13] = 0x00;
    return f;
}
std::vector<uint8_t> frame_for_us(size_t len, uint8_t seed = 0) {
    return frame_to(our_mac, len, seed);
}

// Builds an expected write sequence, tracking the page CR selects.
struct writes {
    // Page on which the next access is expected. A sequence compared with a log that starts on
    // page 1 would have to set this first.
    int page = 0;
    std::vector<access> v;
    // Records the access under the page in force before it, because a write to CR still belongs to
    // the old page. On page 0, w(0, 0x61) is stored with page 0 and then moves to page 0x61 >> 6 =
    // 1, so a following w(1, x) is stored with page 1.
    writes &w(uint8_t reg, uint8_t value) {
        v.push_back({true, page, reg, value});
        if (reg == 0) page = value >> 6;
        return *this;
    }
    // Spells out the writes expected from NS8390_init in their exact order. The parameters after
    // start are used only when start is true; a plain stop or set-up passes values that have no
    // effect.
    writes &init(uint8_t dcr, const ne_board_config &c, bool start, bool running,
                 const uint8_t *mar, uint8_t rcr) {
        w(0, 0x21).w(0x0e, dcr).w(0x0a, 0).w(0x0b, 0).w(0x0c, 0x20).w(0x0d, 0x02);
        w(0x04, c.tx_page_base).w(0x01, c.ring_first).w(0x03, c.ring_stop - 1);
        w(0x02, c.ring_stop).w(0x07, 0xff).w(0x0f, 0x00).w(0, 0x61);
        // The 0x61 just written selected page 1, so registers 1 to 6 are the station address here
        // and not the ring and transmit registers written above under the same numbers.
        for (int i = 0; i < 6; i++)
            w(static_cast<uint8_t>(1 + i), c.mac[i]);
        // Still on page 1, where register 7 takes the page at which reception begins. The 0x21
        // after it goes back to page 0, which the start sequence needs, since it uses register 7
        // with its other meaning.
        w(0x07, c.ring_first).w(0, 0x21);
        if (start) {
            w(0x07, 0xff).w(0x0f, 0x3f).w(0, 0x22).w(0x0d, 0x00).w(0x0c, 0x04);
            multicast(running, mar, rcr);
        }
        return *this;
    }
    // Expected writes of a filter load: eight filter bytes on page 1, then the receive mode on
    // page 0. It begins from page 0 and leaves the sequence there, so init can end with it and a
    // test can also use it alone.
    writes &multicast(bool running, const uint8_t *mar, uint8_t rcr) {
        // A running device gets this extra write first. It has to precede the page change, because
        // on page 1 register 0x0c is filter byte 4.
        if (running) w(0x0c, 0x04);
        w(0, 0x60);
        for (int i = 0; i < 8; i++)
            w(static_cast<uint8_t>(8 + i), mar[i]);
        w(0, 0x20).w(0x0c, rcr);
        return *this;
    }
};

// Keeps the writes in their logged order and drops the reads, so a comparison does not depend on
// how often the core polls a status register.
std::vector<access> writes_of(const std::vector<access> &log) {
    std::vector<access> out;
    for (const access &a : log)
        if (a.write) out.push_back(a);
    return out;
}

const uint8_t no_mar[8] = {};
const uint8_t all_mar[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A card whose every register reads one value, with the writes recorded.
struct stuck_card {
    // Returned for every offset not listed in regs.
    u32 value;
    // Holds full port numbers, not offsets, so a test compares with cfg.base plus the register.
    std::vector<std::pair<unsigned long, u32>> writes;
    std::map<unsigned long, u32> regs; // offsets that read something else
    // Looks the port up by its low five bits, so the keys of regs are register offsets. The access
    // width is ignored: a wide read gets the same value as a byte read.
    static u32 read(void *ctx, unsigned long port, int) {
        auto *c = static_cast<stuck_card *>(ctx);
        auto it = c->regs.find(port & 0x1f);
        return it == c->regs.end() ? c->value : it->second;
    }
    // A write is recorded but changes nothing that read returns. An acknowledged interrupt bit
    // therefore stays set, which is what lets a test drive the service loop to its limit.
    static void write(void *ctx, unsigned long port, int, u32 v) {
        static_cast<stuck_card *>(ctx)->writes.push_back({port, v});
    }
};
// Shared by all stuck cards; the card itself travels as the context pointer given at registration.
// It must stay alive until the range is unregistered.
const zk_port_handler stuck_handler = {stuck_card::read, stuck_card::write};

// Gives each test a freshly reset host and a registered board that is not yet up. Tests open it
// with up() and reach the chip, the core's private state and the counters through the accessors
// below.
struct lib8390 : ::testing::Test {
    std::unique_ptr<ne_test_board> board;
    // Read when a board is built. A test that needs other settings changes them, drops the board
    // and calls make_board() again.
    ne_board_config cfg;

    void SetUp() override {
        // The reset comes before the board registers with the host, so that names such as eth0 and
        // the counters start afresh while the new registration stays in place.
        zk_host_reset();
        make_board();
    }
    // For a second board in the same test, call board.reset() first. The assignment destroys the
    // old board only after the new one has been constructed, so without the reset both would exist
    // at once.
    void make_board() {
        board = std::make_unique<ne_test_board>(linked, cfg);
        ASSERT_NE(board->dev, nullptr);
        ASSERT_EQ(board->register_device(), 0);
    }
    void TearDown() override {
        if (board) {
            // Has to run while the board, which owns the chip, still exists.
            EXPECT_EQ(board->chip.errors(), std::vector<std::string>{});
        }
        board.reset();
        // Counted after the board is gone, so that a socket buffer nobody gave back shows up. A
        // test that makes a buffer itself must free it before it ends.
        EXPECT_EQ(zk_skb_live(), 0);
    }
    // The accessors go through board on each call and so follow a rebuilt board. A reference kept
    // from before board.reset() would dangle.
    ns8390 &chip() { return board->chip; }
    ei_state *ei() { return board->ei(); }
    net_device_stats &stats() { return board->dev->stats; }
    void up() { ASSERT_EQ(board->up(), 0); }
    void interrupt() { zk_irq_raise(static_cast<unsigned>(cfg.irq)); }
};

// ---- allocation, chip set-up, open and close ----

TEST_F(lib8390, allocation_gives_ethernet_defaults_and_the_core_operations) {
    net_device *dev = board->dev;
    EXPECT_EQ(dev->netdev_ops, &ei_netdev_ops);
    EXPECT_STREQ(dev->name, "eth0");
    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->addr_len, ETH_ALEN);
    EXPECT_EQ(ei()->msg_level, 0u); // msg_enable defaults to 0
    EXPECT_EQ(ei_netdev_ops.ndo_open, ei_open);
    EXPECT_EQ(ei_netdev_ops.ndo_stop, ei_close);
    EXPECT_EQ(ei_netdev_ops.ndo_start_xmit, ei_start_xmit);
    EXPECT_EQ(ei_netdev_ops.ndo_set_rx_mode, ei_set_multicast_list);
    EXPECT_EQ(ei_netdev_ops.ndo_set_mac_address, eth_mac_addr);
    EXPECT_EQ(ei_netdev_ops.ndo_validate_addr, eth_validate_addr);
    EXPECT_EQ(ei_netdev_ops.ndo_tx_timeout, ei_tx_timeout);
    EXPECT_EQ(ei_netdev_ops.ndo_get_stats, ei_get_stats);
    EXPECT_EQ(ei_netdev_ops.ndo_poll_controller, ei_poll);
    EXPECT_EQ(ei_netdev_ops.ndo_get_stats64, nullptr);
    EXPECT_EQ(ei_netdev_ops.ndo_change_mtu, nullptr);
}

TEST_F(lib8390, allocation_failure_returns_null) {
    // Set after SetUp has built its own board, so the failure hits the allocation made here.
    zk_fault_inject("alloc_netdev", 1);
    EXPECT_EQ(__alloc_ei_netdev(16), nullptr);
}

// The table below shows that big_endian counts only together with bus16: 0x49 becomes 0x4b, but
// 0x48 stays 0x48.
struct dcr_case {
    bool bus16, big_endian;
    uint8_t dcr;
};

TEST_F(lib8390, init_writes_the_registers_in_order) {
    for (const dcr_case &c : {dcr_case{false, false, 0x48}, dcr_case{true, false, 0x49},
                              dcr_case{true, true, 0x4b}, dcr_case{false, true, 0x48}}) {
        SCOPED_TRACE(testing::Message() << "dcr " << int(c.dcr));
        ei()->bus16 = c.bus16;
        ei()->bus_big_endian = c.big_endian;
        // Values a busy transmitter could leave behind; the set-up must put all three back to
        // zero.
        ei()->tx1 = 5, ei()->tx2 = -1, ei()->txing = 1;
        chip().clear_log();
        NS8390_init(board->dev, 0);
        EXPECT_EQ(writes_of(chip().log()), writes().init(c.dcr, cfg, false, false, no_mar, 0).v);
        EXPECT_EQ(ei()->tx1, 0);
        EXPECT_EQ(ei()->tx2, 0);
        EXPECT_EQ(ei()->txing, 0);
        EXPECT_EQ(ei()->ring_next_page, cfg.ring_first);
        EXPECT_FALSE(chip().started());
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(chip().par(i), cfg.mac[i]);
    }
}

TEST_F(lib8390, init_with_start_runs_the_chip_and_loads_the_filter) {
    chip().clear_log();
    NS8390_init(board->dev, 1); // not running: no RCR step before the filter
    EXPECT_EQ(writes_of(chip().log()), writes().init(0x48, cfg, true, false, no_mar, 0x04).v);
    EXPECT_TRUE(chip().started());
    EXPECT_EQ(chip().imr(), 0x3f);
    EXPECT_EQ(chip().tcr(), 0x00);
    EXPECT_EQ(chip().rcr(), 0x04);
}

TEST_F(lib8390, probe_bit_reads_the_address_back) {
    // The read-back is tied to this message bit. Without it NS8390_init need not read the address
    // registers at all.
    ei()->msg_level = NETIF_MSG_PROBE;
    chip().clear_log();
    NS8390_init(board->dev, 0);
    int reads = 0;
    for (const access &a : chip().log())
        if (!a.write && a.page == 1 && a.reg >= 1 && a.reg <= 6) reads++;
    EXPECT_EQ(reads, 6);
    EXPECT_FALSE(zk_log_contains("mismap"));
}

TEST_F(lib8390, open_and_close_sequences) {
    set_bit(__LINK_STATE_START, &board->dev->state); // as the host does before ndo_open
    ei()->irq_masked = 1;
    chip().clear_log();
    ASSERT_EQ(ei_open(board->dev), 0);
    EXPECT_EQ(writes_of(chip().log()), writes().init(0x48, cfg, true, true, no_mar, 0x04).v);
    EXPECT_EQ(board->dev->watchdog_timeo, 50);
    EXPECT_FALSE(netif_queue_stopped(board->dev));
    EXPECT_EQ(ei()->irq_masked, 0);

    chip().clear_log();
    ASSERT_EQ(ei_close(board->dev), 0);
    writes expect;
    // The sequence starts on page 0 because opening finished there: its last page change was the
    // 0x20 before the final RCR write.
    expect.page = 0;
    EXPECT_EQ(writes_of(chip().log()), expect.init(0x48, cfg, false, true, no_mar, 0).v);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    EXPECT_FALSE(chip().started());
}

TEST_F(lib8390, open_keeps_a_positive_watchdog) {
    board->dev->watchdog_timeo = 100;
    up();
    EXPECT_EQ(board->dev->watchdog_timeo, 100);
    board->dev->watchdog_timeo = -3;
    ei_open(board->dev);
    EXPECT_EQ(board->dev->watchdog_timeo, 50);
}

// ---- multicast filter ----

TEST_F(lib8390, multicast_hash_bits_of_known_addresses) {
    // byte and bit together give the hash as byte * 8 + bit: 31, 15 and 62 for the three rows. The
    // test checks the core's filter copy, the chip's registers and the chip's own hash against
    // them.
    struct mc_case {
        uint8_t addr[6];
        int byte, bit;
    };
    const mc_case cases[] = {
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 3, 7},
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, 1, 7},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 7, 6},
    };
    up();
    for (const mc_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.byte << " bit " << c.bit);
        zk_netdev_mc_clear(board->dev);
        zk_netdev_mc_add(board->dev, c.addr);
        for (int i = 0; i < 8; i++) {
            uint8_t want = i == c.byte ? static_cast<uint8_t>(1u << c.bit) : 0;
            EXPECT_EQ(ei()->mcast_filter[i], want);
            EXPECT_EQ(chip().mar(i), want);
        }
        // The chip's own hash agrees, and it lets such a frame in.
        unsigned h = ns8390::multicast_hash(c.addr);
        EXPECT_EQ(static_cast<int>(h >> 3), c.byte);
        EXPECT_EQ(static_cast<int>(h & 7), c.bit);
        EXPECT_EQ(chip().rcr(), 0x0c);
        EXPECT_TRUE(chip().receive(frame_to(c.addr, 80)));
        const uint8_t other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
        EXPECT_FALSE(chip().receive(frame_to(other, 80)));
    }
    ASSERT_EQ(board->take_received().size(), 3u);
    EXPECT_EQ(stats().multicast, 3u);
}

TEST_F(lib8390, receive_modes_set_filter_and_rcr) {
    // One row per receive mode. The final RCR value starts at 0x04; a list or IFF_ALLMULTI adds
    // 0x08, and IFF_PROMISC adds 0x10 on top of that.
    struct mode_case {
        unsigned flags;
        bool with_list;
        const uint8_t *mar;
        uint8_t rcr;
    };
    const uint8_t addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    uint8_t one_mar[8] = {0, 0, 0, 0x80, 0, 0, 0, 0};
    const mode_case cases[] = {
        {0, false, no_mar, 0x04},
        {0, true, one_mar, 0x0c},
        {IFF_ALLMULTI, false, all_mar, 0x0c},
        {IFF_PROMISC, false, all_mar, 0x1c},
        {IFF_PROMISC | IFF_ALLMULTI, true, all_mar, 0x1c},
    };
    up();
    for (const mode_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " list " << c.with_list);
        zk_netdev_mc_clear(board->dev);
        if (c.with_list) zk_netdev_mc_add(board->dev, addr);
        // Keeps the unrelated flags and clears both mode bits before setting the row's own, so the
        // rows do not depend on their order.
        board->dev->flags = (board->dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | c.flags;
        chip().clear_log();
        ei_set_multicast_list(board->dev);
        writes expect;
        expect.page = 0;
        EXPECT_EQ(writes_of(chip().log()), expect.multicast(true, c.mar, c.rcr).v);
    }
}

// ---- statistics ----

TEST_F(lib8390, statistics_add_the_tally_counters_only_while_running) {
    chip().count_tally(0, 3);
    chip().count_tally(1, 5);
    chip().count_tally(2, 7);
    chip().clear_log();
    EXPECT_EQ(ei_get_stats(board->dev), &board->dev->stats);
    EXPECT_TRUE(chip().log().empty()); // stopped: no register touched
    EXPECT_EQ(stats().rx_frame_errors, 0u);

    up();
    chip().count_tally(0, 3);
    chip().count_tally(1, 5);
    chip().count_tally(2, 7);
    ei_get_stats(board->dev); // also what the stopped call left on the chip
    EXPECT_EQ(stats().rx_frame_errors, 6u);
    EXPECT_EQ(stats().rx_crc_errors, 10u);
    EXPECT_EQ(stats().rx_missed_errors, 14u);
    ei_get_stats(board->dev); // the counters cleared on read
    EXPECT_EQ(stats().rx_missed_errors, 14u);
    EXPECT_EQ(zk_netdev_stats(board->dev).rx_crc_errors, 10u);
}

// ---- transmit ----

TEST_F(lib8390, short_frame_is_padded_to_60_bytes) {
    up();
    auto f = frame_for_us(42, 9);
    ASSERT_EQ(board->xmit(f), NETDEV_TX_OK);
    // The core has to fill the 18 missing bytes with zeroes, not with whatever lay in the buffer.
    // The padded length is also what the chip is told to send and what tx_bytes counts.
    std::vector<uint8_t> padded = f;
    padded.resize(60, 0);
    ASSERT_TRUE(chip().transmitting());
    EXPECT_EQ(chip().pending_tx(), padded);
    EXPECT_EQ(chip().tbcr(), 60);
    EXPECT_EQ(stats().tx_bytes, 60u);
    EXPECT_EQ(stats().tx_packets, 0u); // counted on completion
    // A slot holds 0 when free, the frame length while it waits, and -1 while the chip is sending
    // it. lasttx is -1 after a direct start from buffer 1 and 20 once that buffer finishes with
    // nothing waiting in the other.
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
    // The second frame cannot start while the first is on the wire, so its slot keeps the length,
    // 200. With both buffers taken the queue has to stop.
    EXPECT_EQ(ei()->tx2, 200);
    EXPECT_EQ(ei()->tx_backlog, 1);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    // Copied into buffer 2 while buffer 1 is on the wire.
    EXPECT_TRUE(
        std::equal(f2.begin(), f2.end(), chip().memory().begin() + ((cfg.tx_page_base + 6) << 8)));

    long live = zk_skb_live();
    // Calls the core directly with a buffer made here, to see who owns it after a refusal.
    // NETDEV_TX_BUSY leaves it with the caller, which is why the test frees it; TearDown would
    // otherwise count it as live.
    sk_buff *skb = board->make_skb(f3);
    EXPECT_EQ(ei_start_xmit(skb, board->dev), NETDEV_TX_BUSY);
    EXPECT_EQ(zk_skb_live(), live + 1); // still the caller's
    kfree_skb(skb);
    EXPECT_EQ(stats().tx_errors, 1u);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    // The refusal must undo its own masking as well: chip interrupts on again, the host's line
    // back at depth 0 and the flag cleared. If one were left behind, the completion below would
    // not be served.
    EXPECT_EQ(chip().imr(), 0x3f);
    EXPECT_EQ(zk_irq_depth(static_cast<unsigned>(cfg.irq)), 0);
    EXPECT_EQ(ei()->irq_masked, 0);

    long wakeups = zk_netdev_wakeups(board->dev);
    chip().complete_tx(0x01); // buffer 1 done: buffer 2 starts from its own pages
    EXPECT_TRUE(chip().transmitting());
    // Buffer 2 begins six pages above buffer 1. Six pages of 256 bytes are 1536, enough for the
    // longest frame of 1514 bytes.
    EXPECT_EQ(chip().tpsr(), cfg.tx_page_base + 6);
    EXPECT_EQ(chip().pending_tx(), f2);
    EXPECT_EQ(ei()->tx1, 0);
    EXPECT_EQ(ei()->tx2, -1);
    EXPECT_EQ(ei()->lasttx, 2);
    EXPECT_EQ(zk_netdev_wakeups(board->dev), wakeups + 1);

    ASSERT_EQ(board->xmit(f3), NETDEV_TX_OK); // waits in buffer 1
    // Buffer 1 is free again but buffer 2 is being sent, so the roles are swapped: tx1 holds the
    // length 300 until the next completion starts it and sets lasttx to 1.
    EXPECT_EQ(ei()->tx1, 300);
    chip().complete_tx(0x01);
    EXPECT_EQ(ei()->lasttx, 1);
    EXPECT_EQ(chip().tpsr(), cfg.tx_page_base);
    chip().complete_tx(0x01);
    EXPECT_EQ(ei()->lasttx, 20);
    EXPECT_EQ(ei()->txing, 0);

    EXPECT_EQ(chip().wire(), (std::vector<std::vector<uint8_t>>{f1, f2, f3}));
    EXPECT_EQ(stats().tx_packets, 3u);
    // 100 + 200 + 300; the refused attempt added an error but no bytes.
    EXPECT_EQ(stats().tx_bytes, 600u);
    EXPECT_FALSE(zk_log_contains("bogus last_tx_buffer"));
}

TEST_F(lib8390, every_transmit_status_bit_is_counted) {
    // One row per transmit status, with the counters it must leave. An abort (0x08) counts 16
    // collisions, and 0x04 adds one more, so 0x0c gives 17. Bit 0x01 means success and hides the
    // rest: 0x51 counts a packet and no error. Several failure bits still make one tx_errors, as
    // 0xd0 shows with carrier, heartbeat and window at 1 each.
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
        // A new board for each row starts the counters at zero, so the table can hold absolute
        // values.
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
        // tx1 is 0 only if the completion released the buffer. In the last two rows the error
        // arrives without a completion, and the slot must stay at -1.
        EXPECT_EQ(ei()->tx1 == 0, c.retired);
        EXPECT_EQ(chip().isr() & 0x0a, 0); // acknowledged
    }
}

TEST_F(lib8390, frames_on_the_wire_are_the_frames_sent) {
    cfg.bus16 = true; // word transfers, odd lengths included
    board.reset();
    make_board();
    up();
    // Lets each transmission finish at once with status 0x01, so a buffer is free for the next
    // frame and no call in the loop returns busy.
    chip().set_auto_complete(0x01);
    std::vector<std::vector<uint8_t>> sent, expect;
    // The lengths sit around the edges: the bare 14-byte header, both sides of the 60-byte
    // minimum, and odd and even sizes up to 1514, because a word transfer has to treat the last
    // odd byte separately.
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
    // A value that fits neither buffer. The completion still retires the frame, and the
    // transmissions below work as usual; the mismatch is merely logged.
    ei()->lasttx = 7;
    chip().complete_tx(0x01);
    EXPECT_TRUE(zk_log_contains("ne-test: bogus last_tx_buffer 7, tx1=-1"));
    // The same check when buffer 2, chained after buffer 1, completes.
    ASSERT_EQ(board->xmit(frame_for_us(100, 1)), NETDEV_TX_OK);
    ASSERT_EQ(board->xmit(frame_for_us(100, 2)), NETDEV_TX_OK);
    chip().complete_tx(0x01);
    ASSERT_EQ(ei()->lasttx, 2);
    // -1 belongs to a direct start from buffer 1, so it is wrong for a frame chained from buffer
    // 2. Afterwards lasttx becomes 10, the value for buffer 2 finishing with nothing waiting.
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
    // The refusal must leave the chip's registers alone: the first frame, with its count of 100,
    // is still the one being sent.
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
    // Holds the line down so that the completion stays pending in the ISR instead of being served
    // at once. ei_tx_timeout then finds a non-zero ISR, and tx_packets is already 1, so neither
    // ground for switching the transceiver remains.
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
        // Offsets 0x04 and 0x07 supply the TSR and ISR values of the row; all other registers read
        // 0. The expected texts show that a zero is printed without the 0x prefix.
        stuck_card card{0, {}, {{0x04, c.tsr}, {0x07, c.isr}}};
        // The board has to give up its ports before the stuck card can register the same range.
        // Afterwards the steps are reversed: the card is unregistered, then the board is plugged
        // in again.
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
    // Every register reads 0xff, so an address byte with any other value fails its comparison. The
    // test wants one message for each of the six positions, not just for the first.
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
    // Two frames fill both buffers and stop the queue, and neither is completed. The host's
    // watchdog then has a stalled queue to act on, and the reset must open it again.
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
    // The second thread keeps interrupt service, polling and statistics running on another
    // processor while this one transmits, so all of them compete for the core's lock and the
    // chip's selected page.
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
        // Lengths run from 60 to 60 + 49 * 29 = 1481, all within the limits and free of padding,
        // so the wire must show exactly the frames built here.
        auto f = frame_for_us(60 + static_cast<size_t>(i % 50) * 29, static_cast<uint8_t>(i));
        int r;
        // Busy is normal here, as the other thread may not have served the last completion yet.
        // The same frame is tried again before the next is built, which keeps the order
        // comparable.
        while ((r = board->xmit(f)) == NETDEV_TX_BUSY)
            std::this_thread::yield();
        ASSERT_EQ(r, NETDEV_TX_OK);
        sent.push_back(f);
    }
    done = true;
    // Joined before the wire is compared, so nothing else touches the chip during the checks.
    service.join();
    // The last completion may still wait for its interrupt.
    for (int i = 0; i < 4 && chip().wire().size() < sent.size(); i++)
        zk_irq_raise(irq);
    EXPECT_EQ(chip().wire(), sent);
    EXPECT_FALSE(zk_log_contains("Interrupted while interrupts are masked"));
    EXPECT_FALSE(zk_log_contains("trigger_send() called with the transmitter busy"));
}

// ---- receive ----

TEST_F(lib8390, received_frames_reach_the_host_unchanged) {
    cfg.bus16 = true;
    board.reset();
    make_board();
    up();
    std::vector<std::vector<uint8_t>> sent;
    // 60 and 1518 are the shortest and longest accepted lengths, 61 and 255 end on an odd byte,
    // and 255 and 256 lie at the 256-byte page size, where the header pushes the frame into a
    // second page.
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
    // The three positions must agree: the chip stores next at start, the core reads next at start,
    // and BNRY lies one page behind. Otherwise the core would see frames that were never stored.
    chip().set_curr(start);
    chip().set_bnry(start - 1);
    ei()->ring_next_page = start;
    auto f1 = frame_for_us(1200, 1), f2 = frame_for_us(700, 2);
    // Keeps the line down until both frames are stored, so one walk has to handle the wrap and the
    // frame behind it.
    disable_irq(static_cast<unsigned>(cfg.irq));
    ASSERT_TRUE(chip().receive(f1));
    ASSERT_TRUE(chip().receive(f2));
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_EQ(board->take_received(), (std::vector<std::vector<uint8_t>>{f1, f2}));
    // f1 needs five pages, since 1200 bytes plus a four-byte header are 1204 and 1204 / 256 rounds
    // up to 5. Two lie at the end of the ring and three at its start, so the next header is at
    // ring_first + 3.
    EXPECT_EQ(board->header_pages, (std::vector<int>{start, cfg.ring_first + 3}));
    EXPECT_EQ(ei()->ring_next_page, chip().curr());
    EXPECT_EQ(chip().bnry(), chip().curr() - 1);
}

TEST_F(lib8390, nine_frames_per_walk) {
    up();
    disable_irq(static_cast<unsigned>(cfg.irq));
    // One frame more than a single walk takes. The tenth has seed 9, and it must come out
    // unchanged with the next interrupt.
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
    // No header was fetched, so the core recognised the empty ring from the page registers and did
    // not take old memory for a frame.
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
        // store_frame takes the receive status from the test, here 0x01 for a good frame, so the
        // length is the only thing that can be wrong. Of the five rows 59, 1519 and 20 are
        // refused, which gives the three errors at the end.
        ASSERT_TRUE(chip().store_frame(frame_for_us(c.len), 0x01));
        EXPECT_EQ(board->take_received().size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(stats().rx_length_errors, errors + (c.delivered ? 0 : 1));
        EXPECT_EQ(ei()->ring_next_page, chip().curr()); // skipped either way
    }
    EXPECT_EQ(stats().rx_errors, 3u);
}

TEST_F(lib8390, bad_status_frames_are_counted_and_skipped) {
    // A status without bit 0x01 is an error, and bit 0x08 also counts as a FIFO error. With 0x01
    // set the frame is delivered; 0x20 makes it count as multicast, while 0x40 changes nothing.
    struct status_case {
        uint8_t status;
        unsigned long fifo, multicast;
        bool delivered;
    };
    up();
    for (const status_case &c : {status_case{0x02, 0, 0, false}, status_case{0x08, 1, 0, false},
                                 status_case{0x0a, 1, 0, false}, status_case{0x21, 0, 1, true},
                                 status_case{0x41, 0, 0, true}}) {
        SCOPED_TRACE(int(c.status));
        // A copy, not a reference: the rows share one device, so each is judged by how far the
        // counters move.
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
    // Byte 1 of a header names the page of the next frame. A 100-byte frame fills one page, so
    // ring_first + 1 would be right and ring_first + 9 contradicts the count. The core then skips
    // to CURR, losing the good second frame too but counting a single error.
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
    // Chooses the count so that page + 1 + (count >> 8) wraps past 255 to the planted link. For a
    // page of 0x4c the high byte is 0xc3, and 0x4c + 1 + 0xc3 = 0x110, whose low byte is 0x10.
    // Link and count then agree although the link lies outside the ring.
    unsigned count = ((expected_low - page - 1) & 0xff) << 8 | 0x40;
    m[(page << 8) + 1] = static_cast<uint8_t>(expected_low);
    m[(page << 8) + 2] = count & 0xff;
    m[(page << 8) + 3] = static_cast<uint8_t>(count >> 8);
    enable_irq(static_cast<unsigned>(cfg.irq));
    EXPECT_TRUE(zk_log_contains("next frame inconsistency"));
    EXPECT_EQ(ei()->ring_next_page, cfg.ring_first);
    EXPECT_GE(chip().bnry(), cfg.ring_first);
    EXPECT_LT(chip().bnry(), cfg.ring_stop);
    // Walks once more from the corrected position; the headers fetched by both walks must lie
    // inside the ring.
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
    // A walk stops after nine frames, so further interrupts are raised until all have arrived. The
    // limit of 20 rounds ends the loop if frames are missing, and the comparison then fails.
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
    // A fixed seed makes each run produce the same garbage, so a failing round can be repeated.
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
            // Makes the link agree with the count, as a real header would. The sum is cut to eight
            // bits and may still point outside the ring, which is the case the later checks have
            // to catch.
            m[(page << 8) + 1] = static_cast<uint8_t>(page + 1 + (count >> 8));
            m[(page << 8) + 2] = count & 0xff;
            m[(page << 8) + 3] = static_cast<uint8_t>(count >> 8);
        }
        chip().set_curr(
            static_cast<uint8_t>(cfg.ring_first + rng() % (cfg.ring_stop - cfg.ring_first)));
        // Puts BNRY one page behind the planted header. For the first page of the ring that is the
        // last page, not the one below the ring.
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
        // Emptied so that each round checks just the headers it fetched itself.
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
    // An unchanged BNRY means the frame's pages have not been released to the chip. That is why
    // the next receive interrupt can still deliver it, although rx_dropped has already counted the
    // failed attempt.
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
    // The host kept the buffer for its timestamp, so the core must not pass it up a second time.
    // It still counts as a received packet.
    EXPECT_EQ(zk_skb_deferred(), 1);
    EXPECT_EQ(stats().rx_packets, 1u);
}

// ---- interrupt service ----

TEST_F(lib8390, interrupt_with_nothing_pending_is_not_ours) {
    up();
    chip().clear_log();
    EXPECT_EQ(ei_interrupt(cfg.irq, board->dev), IRQ_NONE);
    // The one write allowed is CR 0x20, which selects page 0 for reading the ISR. With nothing
    // pending there is nothing to acknowledge.
    EXPECT_EQ(writes_of(chip().log()), (std::vector<access>{{true, 0, 0, 0x20}}));
}

TEST_F(lib8390, masked_interrupt_touches_no_tally_counter) {
    up();
    chip().count_tally(2, 4);
    chip().raise_isr(0x00);
    // Mimics an interrupt arriving while the core has the chip masked. The handler may report it
    // but must write nothing, and must leave the tally alone because reading would clear it; the
    // later ei_get_stats still finds all 4.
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
    // No call to ei_get_stats: the counter interrupt raised inside count_tally has already brought
    // the value in.
    EXPECT_EQ(stats().rx_frame_errors, 0x80u);
    EXPECT_EQ(chip().isr() & 0x20, 0);
}

TEST_F(lib8390, interrupt_from_a_stopped_card_is_acknowledged) {
    up();
    clear_bit(__LINK_STATE_START, &board->dev->state);
    // Stops the chip from calling the handler by itself, so the direct call below is the one that
    // meets the pending frame. The start bit is set again before the test ends.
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
    // The status cannot be cleared on a stuck card, so the service runs into its work limit. What
    // follows depends on the message level: at 0 the status is left unacknowledged, with
    // NETIF_MSG_INTR it is acknowledged, and 0xff, which an absent card reads, is acknowledged
    // without a message.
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
    // All-ones register values name pages outside the ring, so the core must not store them as its
    // read position. The board is plugged in again and would carry on from there.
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
    // A 1000-byte frame with its header takes four pages, so 40 frames ask for 160. The ring
    // overflows while the line is down, and only the frames receive() accepted are expected back.
    for (int i = 0; i < 40; i++) {
        auto f = frame_for_us(1000, static_cast<uint8_t>(i));
        if (chip().receive(f)) stored.push_back(f);
    }
    ASSERT_EQ(chip().isr() & 0x10, 0x10);
    chip().clear_log();
    u64 t0 = zk_clock_ns();
    enable_irq(irq);
    // The recovery must wait at least 10 ms after stopping the chip; the simulated clock shows it.
    EXPECT_GE(zk_clock_ns() - t0, 10'000'000u);
    EXPECT_EQ(stats().rx_over_errors, 1u);
    // Loopback while the ring drains, normal again afterwards, then the cut
    // transmission goes out again.
    auto w = writes_of(chip().log());
    // Index of the first matching write, so the comparisons below check the order: stop, loopback,
    // acknowledge the overrun (0x10), normal mode, send again.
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
    // The interrupted frame appears on the wire once and counts as one packet, although it was
    // started twice.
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
    // 0x26 is the command that starts a transmission again. With the transmitter idle before the
    // overrun it must not be written, or an old buffer would go out.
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
    // ei_poll may disable and enable the line itself, but it has to restore the depth it found: 1
    // from the test's own disable_irq, not 0.
    EXPECT_EQ(zk_irq_depth(irq), 1);
    enable_irq(irq);
}

TEST_F(lib8390, debug_messages_follow_the_message_level) {
    zk_log_enable_debug(true);
    // Set before up(), and it has to survive the opening, since the messages are looked for
    // afterwards.
    ei()->msg_level = NETIF_MSG_INTR | NETIF_MSG_RX_STATUS;
    up();
    ASSERT_TRUE(chip().store_frame(frame_for_us(2000), 0x01));
    EXPECT_TRUE(zk_log_contains("interrupt(isr="));
    // The size in the message is the count from the ring header: 2000 bytes of frame plus the four
    // of the header itself.
    EXPECT_TRUE(zk_log_contains("bogus packet size: 2004"));
    zk_log_clear();
    ei()->msg_level = 0;
    ASSERT_TRUE(chip().store_frame(frame_for_us(2000), 0x01));
    EXPECT_FALSE(zk_log_contains("interrupt(isr="));
    EXPECT_FALSE(zk_log_contains("bogus packet size"));
    zk_log_enable_debug(false);
}

} // namespace
