// The NS8390 card model on its own, driven through its registers as a datasheet reader
// would drive the chip.
#include "ns8390_model.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using zk_sim::ns8390;

// Byte i starts as fill + i, wrapping at 256, and the destination then overwrites the front, so
// with fill 7 and a six-byte address the first byte after the address is 13. len must be at least
// dest.size(), because the copy does not grow the frame.
std::vector<uint8_t> frame_to(std::vector<uint8_t> dest, size_t len, uint8_t fill = 0) {
    std::vector<uint8_t> f(len);
    std::iota(f.begin(), f.end(), fill);
    std::copy(dest.begin(), dest.end(), f.begin());
    return f;
}

const std::vector<uint8_t> our_mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Ring 0x46..0x80, transmit buffer at 0x40, started, accepting broadcasts.
struct model_fixture : ::testing::Test {
    ns8390 nic;
    void SetUp() override {
        // The command register picks which page the other offsets mean, so the order matters: 0x21
        // keeps the chip stopped on page 0 for the ring setup, 0x61 turns to page 1 for the
        // station address and CURR, and 0x22 comes back to page 0 and starts the chip.
        nic.write_reg(0x00, 0x21);
        nic.write_reg(0x0e, 0x48);
        nic.write_reg(0x01, 0x46);
        nic.write_reg(0x02, 0x80);
        nic.write_reg(0x03, 0x7f);
        nic.write_reg(0x04, 0x40);
        nic.write_reg(0x00, 0x61);
        for (int i = 0; i < 6; i++)
            nic.write_reg(static_cast<uint8_t>(1 + i), our_mac[i]);
        nic.write_reg(0x07, 0x46);
        nic.write_reg(0x00, 0x22);
        nic.write_reg(0x07, 0xff);
        nic.write_reg(0x0d, 0x00);
        nic.write_reg(0x0c, 0x04);
    }
    // Address and byte count have to be loaded before command 0x0a starts the remote read. One
    // port read gives one byte, which relies on the byte-wide setting 0x48 that SetUp puts in
    // register 0x0e.
    std::vector<uint8_t> remote_read(uint16_t addr, uint16_t count) {
        nic.write_reg(0x08, addr & 0xff);
        nic.write_reg(0x09, addr >> 8);
        nic.write_reg(0x0a, count & 0xff);
        nic.write_reg(0x0b, count >> 8);
        nic.write_reg(0x00, 0x0a);
        std::vector<uint8_t> out;
        for (int i = 0; i < count; i++)
            out.push_back(static_cast<uint8_t>(nic.port_read(ns8390::data_port, 8)));
        return out;
    }
};

TEST_F(model_fixture, received_frame_lands_at_curr_with_header) {
    auto f = frame_to(our_mac, 300);
    ASSERT_TRUE(nic.receive(f));
    EXPECT_EQ(nic.curr(), 0x48); // 304 bytes: two pages
    auto &m = nic.memory();
    EXPECT_EQ(m[0x4600], 0x01);
    EXPECT_EQ(m[0x4601], 0x48);
    EXPECT_EQ(m[0x4602] | (m[0x4603] << 8), 304);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), m.begin() + 0x4604));
    EXPECT_EQ(nic.isr() & 0x01, 0x01);
    // The receive bit is already latched in ISR, but the interrupt stays off until the mask
    // register lets that bit through.
    EXPECT_FALSE(nic.irq());
    nic.write_reg(0x0f, 0x01);
    EXPECT_TRUE(nic.irq());
    nic.write_reg(0x07, 0x01);
    EXPECT_FALSE(nic.irq());
}

TEST_F(model_fixture, ring_wraps_at_pstop_and_remote_read_follows) {
    nic.set_curr(0x7f);
    nic.set_bnry(0x50);
    // With the 4-byte header this makes 604 bytes, or three pages. Page 0x7f holds the first 252
    // frame bytes and the other 348 continue at 0x4600.
    auto f = frame_to(our_mac, 600, 7);
    ASSERT_TRUE(nic.receive(f));
    EXPECT_EQ(nic.curr(), 0x48); // 0x7f, 0x46, 0x47
    EXPECT_EQ(nic.memory()[0x7f01], 0x48);
    // The read starts just past the header and crosses 0x7fff, so equal bytes show that the remote
    // address also jumps from PSTOP back to PSTART.
    auto back = remote_read(0x7f04, 600);
    EXPECT_EQ(back, f);
    EXPECT_EQ(nic.isr() & 0x40, 0x40);
    EXPECT_TRUE(nic.errors().empty());
}

TEST_F(model_fixture, overflow_at_boundary_blocks_until_acknowledged) {
    nic.set_bnry(0x48);
    EXPECT_TRUE(nic.receive(frame_to(our_mac, 400)));  // pages 0x46, 0x47
    EXPECT_FALSE(nic.receive(frame_to(our_mac, 100))); // would enter 0x48
    EXPECT_EQ(nic.isr() & 0x10, 0x10);
    EXPECT_EQ(nic.tally(2), 1);
    EXPECT_EQ(nic.curr(), 0x48);
    // Freeing room is not enough: the overflow bit stays latched in ISR and keeps frames out until
    // a 1 is written to it.
    nic.set_bnry(0x60);
    EXPECT_FALSE(nic.receive(frame_to(our_mac, 100))); // still blocked
    EXPECT_EQ(nic.tally(2), 2);
    nic.write_reg(0x07, 0x10);
    EXPECT_TRUE(nic.receive(frame_to(our_mac, 100)));
}

TEST_F(model_fixture, boundary_outside_the_ring_never_stops_the_chip) {
    // What a driver gets for leaving BNRY below PSTART: the chip overwrites unread frames.
    nic.set_bnry(0x45);
    // 1004 bytes with the header take four pages, so 40 frames fill 160 pages and lap the 58-page
    // ring more than twice without meeting BNRY.
    for (int i = 0; i < 40; i++)
        EXPECT_TRUE(nic.receive(frame_to(our_mac, 1000)));
    EXPECT_EQ(nic.overflows(), 0u);
}

TEST_F(model_fixture, address_filter) {
    std::vector<uint8_t> bcast(6, 0xff), other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    std::vector<uint8_t> mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    EXPECT_TRUE(nic.receive(frame_to(bcast, 60)));
    EXPECT_EQ(nic.rsr(), 0x21);
    EXPECT_FALSE(nic.receive(frame_to(other, 60)));
    EXPECT_FALSE(nic.receive(frame_to(mcast, 60)));
    nic.write_reg(0x0c, 0x0c);
    EXPECT_FALSE(nic.receive(frame_to(mcast, 60))); // hash bit not set
    nic.write_reg(0x00, 0x62);
    // The hash index of this address is 31, which is bit 7 of the fourth filter byte, at offset
    // 0x0b on page 1.
    nic.write_reg(0x08 + 31 / 8, 1 << (31 % 8));
    nic.write_reg(0x00, 0x22);
    EXPECT_TRUE(nic.receive(frame_to(mcast, 60)));
    nic.write_reg(0x0c, 0x1c);
    EXPECT_TRUE(nic.receive(frame_to(other, 60)));
    nic.write_reg(0x0c, 0x24);
    EXPECT_FALSE(nic.receive(frame_to(bcast, 60))); // monitor: tallied, not stored
    EXPECT_EQ(nic.tally(2), 1);
    nic.write_reg(0x0c, 0x04);
    nic.write_reg(0x0d, 0x02);
    EXPECT_FALSE(nic.receive(frame_to(bcast, 60))); // loopback: deaf to the wire
}

TEST(ns8390_model, multicast_hash_matches_reference_crc) {
    // Indices computed from zlib's CRC-32 (register before the final inversion, bit-reversed).
    struct {
        std::vector<uint8_t> addr;
        unsigned index;
    } cases[] = {
        {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 31}, {{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}, 43},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 62}, {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, 25},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 63}, {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x16}, 39},
    };
    for (auto &c : cases)
        EXPECT_EQ(ns8390::multicast_hash(c.addr.data()), c.index);
}

TEST_F(model_fixture, transmit_status_sets_isr_and_wire) {
    struct {
        // Bit 0x01 decides the outcome: with it the frame reaches the wire and ISR shows 0x02,
        // without it ISR shows 0x08 and nothing is sent.
        uint8_t tsr;
        uint8_t isr;
        bool on_wire;
    } cases[] = {
        {0x01, 0x02, true},  {0x05, 0x02, true}, {0x0a, 0x08, false},
        {0x20, 0x08, false}, {0x11, 0x02, true}, {0x81, 0x02, true},
    };
    size_t sent = 0;
    for (auto &c : cases) {
        // The first byte of the frame equals the status value of its round, so the wire check
        // below can tell this frame from an earlier one.
        for (int i = 0; i < 64; i++)
            nic.memory()[0x4000 + i] = static_cast<uint8_t>(i + c.tsr);
        nic.write_reg(0x05, 64);
        nic.write_reg(0x06, 0);
        nic.write_reg(0x00, 0x26);
        ASSERT_TRUE(nic.transmitting());
        EXPECT_EQ(nic.read_reg(0x00) & 0x04, 0x04);
        nic.complete_tx(c.tsr);
        EXPECT_EQ(nic.read_reg(0x00) & 0x04, 0);
        EXPECT_EQ(nic.read_reg(0x04), c.tsr);
        EXPECT_EQ(nic.isr() & 0x0a, c.isr);
        // Both transmit bits must be cleared here, or the next round would see this round's result
        // in ISR.
        nic.write_reg(0x07, 0x0a);
        sent += c.on_wire;
        ASSERT_EQ(nic.wire().size(), sent);
        if (c.on_wire) {
            EXPECT_EQ(nic.wire().back()[0], c.tsr);
        }
    }
}

TEST_F(model_fixture, stop_cuts_a_transmission) {
    nic.write_reg(0x05, 60);
    nic.write_reg(0x00, 0x26);
    // A stop drops the transmission without setting the sent or the error bit; the 0x80 bit in ISR
    // is what reports it.
    nic.write_reg(0x00, 0x21);
    EXPECT_FALSE(nic.transmitting());
    EXPECT_EQ(nic.isr() & 0x0a, 0);
    EXPECT_EQ(nic.isr() & 0x80, 0x80);
    nic.write_reg(0x00, 0x22);
    nic.write_reg(0x00, 0x26);
    EXPECT_TRUE(nic.transmitting());
}

TEST_F(model_fixture, registers_by_page) {
    nic.count_tally(2, 5);
    // On page 0 this offset writes IMR but reads a tally counter, so the value written here is
    // read back through page 2.
    nic.write_reg(0x0f, 0x3f);
    EXPECT_EQ(nic.read_reg(0x0f), 5); // page 0: CNTR2, cleared by the read
    EXPECT_EQ(nic.read_reg(0x0f), 0);
    nic.write_reg(0x00, 0xa2);
    EXPECT_EQ(nic.read_reg(0x0f), 0x3f); // page 2: IMR
    EXPECT_EQ(nic.read_reg(0x01), 0x46);
    nic.write_reg(0x00, 0x62);
    EXPECT_EQ(nic.read_reg(0x07), 0x46); // page 1: CURR
    EXPECT_EQ(nic.read_reg(0x01), 0x00);
    nic.write_reg(0x00, 0x22);
    nic.count_tally(0, 0x80);
    EXPECT_EQ(nic.isr() & 0x20, 0x20);
}

TEST_F(model_fixture, remote_write_in_words) {
    // 0x49 switches the data port to words. The count stays in bytes, so 4 covers two writes, and
    // the low half of a word goes to the lower address.
    nic.write_reg(0x0e, 0x49);
    nic.write_reg(0x08, 0x00);
    nic.write_reg(0x09, 0x40);
    nic.write_reg(0x0a, 4);
    nic.write_reg(0x0b, 0);
    nic.write_reg(0x00, 0x12);
    nic.port_write(ns8390::data_port, 0x2211, 16);
    nic.port_write(ns8390::data_port, 0x4433, 16);
    EXPECT_EQ(nic.memory()[0x4000], 0x11);
    EXPECT_EQ(nic.memory()[0x4003], 0x44);
    EXPECT_EQ(nic.isr() & 0x40, 0x40);
    nic.port_write(ns8390::data_port, 0, 16);
    EXPECT_EQ(nic.errors().size(), 1u); // no remote DMA left
}

} // namespace
