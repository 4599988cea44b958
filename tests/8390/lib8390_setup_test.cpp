// The linked 8390 core: allocation, chip set-up, open and close, the
// multicast filter and the statistics.
#include "lib8390_fixture.h"

namespace lib8390_test {
namespace {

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
    zk_fault_inject("alloc_netdev", 1);
    EXPECT_EQ(__alloc_ei_netdev(16), nullptr);
}

// Pairs the two bus settings with the DCR value they must give. Byte order matters on a 16-bit bus
// alone: bus16 turns 0x48 into 0x49, and big_endian then makes it 0x4b, while an 8-bit bus stays
// at 0x48 whatever big_endian says.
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
        // Plants leftovers of an earlier transmission, so that the zeroes checked below can come
        // from nothing but NS8390_init.
        ei()->tx1 = 5, ei()->tx2 = -1, ei()->txing = 1;
        chip().clear_log();
        NS8390_init(board->dev, 0);
        // With start false the expected sequence ends after the station address and the ring's
        // first page, so the running, filter and RCR arguments have no effect here.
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
    ei()->msg_level = NETIF_MSG_PROBE;
    chip().clear_log();
    NS8390_init(board->dev, 0);
    int reads = 0;
    // The log also holds the writes that load the address into the same page 1 registers, so reads
    // are picked out by the write flag. One read-back per address byte gives six.
    for (const access &a : chip().log())
        if (!a.write && a.page == 1 && a.reg >= 1 && a.reg <= 6) reads++;
    EXPECT_EQ(reads, 6);
    EXPECT_FALSE(zk_log_contains("mismap"));
}

TEST_F(lib8390, open_and_close_sequences) {
    set_bit(__LINK_STATE_START, &board->dev->state); // as the host does before ndo_open
    // Set beforehand so that the zero expected after ei_open shows that opening clears the flag.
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
    expect.page = 0;
    // Closing repeats the set-up sequence without its start part: the chip ends at CR 0x21, and no
    // filter is loaded although the device still counts as running.
    EXPECT_EQ(writes_of(chip().log()), expect.init(0x48, cfg, false, true, no_mar, 0).v);
    EXPECT_TRUE(netif_queue_stopped(board->dev));
    EXPECT_FALSE(chip().started());
}

TEST_F(lib8390, open_keeps_a_positive_watchdog) {
    board->dev->watchdog_timeo = 100;
    up();
    EXPECT_EQ(board->dev->watchdog_timeo, 100);
    // A value of zero or less counts as unset. ei_open is called again directly on the open
    // device, and -3 has to give way to the default of 50, whereas the 100 above survived.
    board->dev->watchdog_timeo = -3;
    ei_open(board->dev);
    EXPECT_EQ(board->dev->watchdog_timeo, 50);
}

// ---- multicast filter ----

TEST_F(lib8390, multicast_hash_bits_of_known_addresses) {
    // Position of the one filter bit an address sets. The six-bit hash splits into byte = hash >>
    // 3 and bit = hash & 7, so the rows stand for hashes 31 (3, 7), 15 (1, 7) and 62 (7, 6).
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
        // The list is emptied first, so exactly one bit may be set in the eight bytes.
        // ei_set_multicast_list is not called here: the change of the list has to reach the chip
        // by itself.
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
        // An address that differs in its last byte and hashes to a bit that is clear in all three
        // rounds, so the chip must turn the frame away. That leaves one accepted frame per round,
        // three in total.
        const uint8_t other[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
        EXPECT_FALSE(chip().receive(frame_to(other, 80)));
    }
    ASSERT_EQ(board->take_received().size(), 3u);
    EXPECT_EQ(stats().multicast, 3u);
}

TEST_F(lib8390, receive_modes_set_filter_and_rcr) {
    // Flags and list going in, filter bytes and final RCR value coming out. A list entry or
    // IFF_ALLMULTI raises 0x04 to 0x0c; IFF_PROMISC gives 0x1c and an all-ones filter, with or
    // without the other two.
    struct mode_case {
        unsigned flags;
        bool with_list;
        const uint8_t *mar;
        uint8_t rcr;
    };
    const uint8_t addr[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // The filter for the address above, whose hash is 31: byte 3, bit 7, hence 0x80 at index 3.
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
        // Replaces just the two receive-mode bits and keeps the others, so a mode set by one row
        // does not leak into the next.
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
    // Both rounds of counts arrive together: 3 + 3, 5 + 5 and 7 + 7. Opening the device in between
    // must therefore leave the chip's counters alone.
    ei_get_stats(board->dev); // also what the stopped call left on the chip
    EXPECT_EQ(stats().rx_frame_errors, 6u);
    EXPECT_EQ(stats().rx_crc_errors, 10u);
    EXPECT_EQ(stats().rx_missed_errors, 14u);
    ei_get_stats(board->dev); // the counters cleared on read
    EXPECT_EQ(stats().rx_missed_errors, 14u);
    EXPECT_EQ(zk_netdev_stats(board->dev).rx_crc_errors, 10u);
}

} // namespace
} // namespace lib8390_test
