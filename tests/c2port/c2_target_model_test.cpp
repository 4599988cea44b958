// The C2 target model on its own, driven by a minimal host written from the C2 interface
// description (independent of the module's engine).
#include "c2_target_model.h"

#include <gtest/gtest.h>

namespace {

using zk_sim::c2_target;
using kind = c2_target::kind;

// The clock lambda holds this, so the host has to stay where it was built, and now is declared
// before t so that it is set before the target can read it. Time moves only in strobe, enable and
// reset.
struct mini_host {
    uint64_t now = 0;
    c2_target t;
    explicit mini_host(c2_target::config cfg = {}) : t(cfg, [this] { return now; }) {}

    // The low phase of 1000 ns is far below the 25,000 ns of reset(); its length is how the target
    // tells a bit from a reset.
    void strobe() {
        t.c2ck_set(0);
        now += 1000;
        t.c2ck_set(1);
        now += 1000;
    }
    void send(int b) {
        t.c2d_set(b);
        strobe();
    }
    int receive() {
        strobe();
        return t.c2d_get();
    }
    void send_byte(uint8_t v) {
        for (int i = 0; i < 8; i++)
            send((v >> i) & 1);
    }
    // Bits arrive low first: a new one enters at bit 7 and the earlier ones move down, so after
    // eight strobes the first is in bit 0.
    uint8_t receive_byte() {
        uint8_t v = 0;
        for (int i = 0; i < 8; i++)
            v = static_cast<uint8_t>((v >> 1) | (receive() ? 0x80 : 0));
        return v;
    }
    // The target holds the line low while it is not ready; the first high sample ends the wait,
    // and 20 low ones count as a timeout.
    bool wait() {
        for (int i = 0; i < 20; i++)
            if (receive()) return true;
        return false;
    }
    void write_ar(uint8_t a) {
        strobe();
        t.c2d_dir(0);
        send(1), send(1);
        send_byte(a);
        t.c2d_dir(1);
        strobe();
    }
    uint8_t read_ar() {
        strobe();
        t.c2d_dir(0);
        send(0), send(1);
        t.c2d_dir(1);
        uint8_t v = receive_byte();
        strobe();
        return v;
    }
    // The line must be released after the four zero bits, before the target answers. On a timeout
    // this returns -1 without the STOP strobe, which leaves the target inside the frame.
    int read_dr() {
        strobe();
        t.c2d_dir(0);
        send(0), send(0), send(0), send(0);
        t.c2d_dir(1);
        if (!wait()) return -1;
        uint8_t v = receive_byte();
        strobe();
        return v;
    }
    bool write_dr(uint8_t v) {
        strobe();
        t.c2d_dir(0);
        send(1), send(0), send(0), send(0);
        send_byte(v);
        t.c2d_dir(1);
        if (!wait()) return false;
        strobe();
        return true;
    }
    bool poll(uint8_t bit, bool want) {
        for (int i = 0; i < 100; i++)
            if (((read_ar() & bit) != 0) == want) return true;
        return false;
    }
    // Writes an FPDAT byte and waits for the target to take it.
    void fp_put(uint8_t b) {
        // ASSERT_TRUE needs a void function and returns from fp_put only, so the calling test
        // carries on after a failure.
        write_dr(b);
        ASSERT_TRUE(poll(c2_target::status_in_busy, false));
    }
    uint8_t fp_get() {
        EXPECT_TRUE(poll(c2_target::status_out_ready, true));
        return static_cast<uint8_t>(read_dr());
    }
    // Writes 0x02 and 0x01 to FPCTL, lets 25 ms pass, and leaves FPDAT selected so that a test can
    // go straight on with fp_put and fp_get.
    void enable() {
        write_ar(c2_target::reg_fpctl);
        write_dr(0x02);
        write_dr(0x01);
        now += 25'000'000;
        write_ar(c2_target::reg_fpdat);
    }
    void reset() {
        t.c2ck_set(0);
        now += 25'000;
        t.c2ck_set(1);
        now += 1000;
    }
};

TEST(c2_target_model, identifiers_and_frame_log) {
    c2_target::config cfg;
    cfg.device_id = 0x16;
    cfg.revision_id = 0x03;
    cfg.wait_low = 4;
    mini_host h(cfg);
    h.write_ar(0x00);
    EXPECT_EQ(h.read_dr(), 0x16);
    h.write_ar(0x01);
    EXPECT_EQ(h.read_dr(), 0x03);
    std::vector<c2_target::frame> want = {{kind::address_write, 0x00, 0},
                                          {kind::data_read, 0x16, 4},
                                          {kind::address_write, 0x01, 0},
                                          {kind::data_read, 0x03, 4}};
    EXPECT_EQ(h.t.frames(), want);
    EXPECT_TRUE(h.t.errors().empty());
}

TEST(c2_target_model, stuck_wait_and_long_low_reset) {
    mini_host h;
    h.t.fail.wait_stuck = true;
    h.write_ar(0x00);
    EXPECT_EQ(h.read_dr(), -1);
    EXPECT_TRUE(h.t.in_frame());
    EXPECT_TRUE(h.t.target_driving());
    h.t.fail.wait_stuck = false;
    h.reset();
    EXPECT_EQ(h.t.resets(), 1u);
    EXPECT_FALSE(h.t.in_frame());
    // The address register has not been written since the stuck read, so this reads register 0x00
    // again and gives the default device id.
    EXPECT_EQ(h.read_dr(), 0x0f);
}

TEST(c2_target_model, flash_needs_enable_and_settling_time) {
    mini_host h;
    h.write_ar(c2_target::reg_fpctl);
    h.write_dr(0x02);
    h.write_dr(0x01);
    h.write_ar(c2_target::reg_fpdat);
    h.write_dr(0x06); // too early: ignored, no answer ever comes
    EXPECT_FALSE(h.poll(c2_target::status_out_ready, true));
    EXPECT_FALSE(h.t.errors().empty());
}

TEST(c2_target_model, erase_write_read_cycle) {
    mini_host h;
    // Starting from zeros gives the erase something to change.
    h.t.flash.assign(8192, 0x00);
    h.enable();
    h.fp_put(0x03);
    EXPECT_EQ(h.fp_get(), 0x0d);
    h.fp_put(0xde), h.fp_put(0xad), h.fp_put(0xa5);
    EXPECT_TRUE(h.poll(c2_target::status_out_ready, true));
    EXPECT_EQ(h.t.flash, std::vector<uint8_t>(8192, 0xff));

    h.fp_put(0x07);
    EXPECT_EQ(h.fp_get(), 0x0d);
    // After the first 0x0d come address high byte, address low byte and count; a second 0x0d
    // accepts them before data moves.
    h.fp_put(0x12), h.fp_put(0x34), h.fp_put(3);
    EXPECT_EQ(h.fp_get(), 0x0d);
    for (uint8_t b : {0xa1, 0xb2, 0xc3})
        h.fp_put(b);
    EXPECT_TRUE(h.poll(c2_target::status_out_ready, true));
    EXPECT_EQ(h.t.flash[0x1234], 0xa1);
    EXPECT_EQ(h.t.flash[0x1236], 0xc3);

    h.fp_put(0x06);
    EXPECT_EQ(h.fp_get(), 0x0d);
    // Starting one byte below the written block shows that its neighbour is still erased.
    h.fp_put(0x12), h.fp_put(0x33), h.fp_put(4);
    EXPECT_EQ(h.fp_get(), 0x0d);
    std::vector<uint8_t> got;
    for (int i = 0; i < 4; i++)
        got.push_back(h.fp_get());
    EXPECT_EQ(got, (std::vector<uint8_t>{0xff, 0xa1, 0xb2, 0xc3}));
    EXPECT_TRUE(h.t.errors().empty());
}

TEST(c2_target_model, programming_only_clears_bits_and_bounds_are_checked) {
    mini_host h;
    h.enable();
    h.fp_put(0x07);
    h.fp_get();
    h.fp_put(0x00), h.fp_put(0x10), h.fp_put(2);
    EXPECT_EQ(h.fp_get(), 0x0d);
    h.fp_put(0xf0), h.fp_put(0x0f);
    h.fp_put(0x07);
    h.fp_get();
    h.fp_put(0x00), h.fp_put(0x10), h.fp_put(1);
    h.fp_get();
    // The byte already holds 0xf0, so programming 0x3c over it leaves 0xf0 & 0x3c = 0x30.
    h.fp_put(0x3c);
    EXPECT_EQ(h.t.flash[0x10], 0x30);
    EXPECT_EQ(h.t.flash[0x11], 0x0f);
    // Beyond the end, and a count of 0 (256 bytes) that does not fit.
    h.fp_put(0x06);
    h.fp_get();
    // 0x1fff plus 2 and, further down, 0x1f80 plus 256 both run past 0x2000, and both are refused
    // with status 0x02 once the count is in.
    h.fp_put(0x1f), h.fp_put(0xff), h.fp_put(2);
    EXPECT_EQ(h.fp_get(), 0x02);
    h.fp_put(0x07);
    h.fp_get();
    h.fp_put(0x1f), h.fp_put(0x80), h.fp_put(0);
    EXPECT_EQ(h.fp_get(), 0x02);
}

TEST(c2_target_model, injected_status_and_busy) {
    c2_target::config cfg;
    cfg.in_busy_reads = 19;
    mini_host h(cfg);
    h.enable();
    h.t.fail.command_status[0x03] = 0x00;
    // write_dr is used directly because the poll in fp_put would eat the busy reads being counted
    // here.
    h.write_dr(0x03);
    int busy = 0;
    while (h.read_ar() & c2_target::status_in_busy)
        busy++;
    EXPECT_EQ(busy, 19);
    EXPECT_EQ(h.fp_get(), 0x00);
    h.t.fail.in_busy_stuck = true;
    h.write_dr(0x06);
    EXPECT_FALSE(h.poll(c2_target::status_in_busy, false));
}

} // namespace
