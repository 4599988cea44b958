/*
 * Connects the C2 port core to a simulated target and builds the strings its line traffic is
 * compared with. The constructor fills an ops table with static callbacks; each one finds its
 * board from the device and records an event together with whether interrupts were off, and the
 * four line callbacks also pass the call on to the target. trace() joins the recorded events with
 * single spaces. The c2_lines functions build whole frames in that same form from strobes and
 * bits, so a test can compare the two directly.
 */
#include "c2_test_board.h"

#include "zk_host/control.h"

c2_test_board::c2_test_board(zk_sim::c2_target::config cfg, u16 block_size, u16 blocks_num)
    : target(cfg, [] { return zk_clock_ns(); }) {
    link.board = this;
    ops.block_size = block_size;
    ops.blocks_num = blocks_num;
    ops.access = access;
    ops.c2d_dir = c2d_dir;
    ops.c2d_get = c2d_get;
    ops.c2d_set = c2d_set;
    ops.c2ck_set = c2ck_set;
}

std::string c2_test_board::trace() const {
    std::string s;
    for (const event &e : events) {
        if (!s.empty()) s += ' ';
        s += e.what;
    }
    return s;
}

// Steps back from the device's ops pointer to the ops_link around it. This holds just for the
// table inside a board's own link: a copy of the ops elsewhere has no board behind it.
c2_test_board *c2_test_board::of(c2port_device *dev) {
    return container_of(dev->ops, ops_link, ops)->board;
}

void c2_test_board::access(c2port_device *dev, int on) {
    of(dev)->events.push_back({on ? "A1" : "A0", irqs_disabled()});
}

void c2_test_board::c2d_dir(c2port_device *dev, int dir) {
    c2_test_board *b = of(dev);
    b->events.push_back({dir ? "R1" : "R0", irqs_disabled()});
    b->target.c2d_dir(dir);
}

int c2_test_board::c2d_get(c2port_device *dev) {
    c2_test_board *b = of(dev);
    // The level is sampled first because the event records what was seen.
    int level = b->target.c2d_get();
    b->events.push_back({level ? "G1" : "G0", irqs_disabled()});
    return level;
}

void c2_test_board::c2d_set(c2port_device *dev, int level) {
    c2_test_board *b = of(dev);
    b->events.push_back({level ? "D1" : "D0", irqs_disabled()});
    b->target.c2d_set(level);
}

void c2_test_board::c2ck_set(c2port_device *dev, int level) {
    c2_test_board *b = of(dev);
    b->events.push_back({level ? "C1" : "C0", irqs_disabled()});
    b->target.c2ck_set(level);
}

namespace c2_lines {

namespace {
std::string join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string &p : parts) {
        // Skipping empty parts lets the loops below start from an empty string without a leading
        // space.
        if (p.empty()) continue;
        if (!s.empty()) s += ' ';
        s += p;
    }
    return s;
}
// wait(2) gives two strobes sampled low and a third sampled high: "C0 C1 G0 C0 C1 G0 C0 C1 G1".
std::string wait(unsigned low) {
    std::string s;
    for (unsigned i = 0; i < low; i++)
        s = join({s, strobe(), "G0"});
    return join({s, strobe(), "G1"});
}
} // namespace

std::string strobe() {
    return "C0 C1";
}
std::string send(int bit) {
    return join({bit ? "D1" : "D0", strobe()});
}

std::string send_byte(uint8_t v) {
    std::string s;
    for (int i = 0; i < 8; i++)
        s = join({s, send((v >> i) & 1)});
    return s;
}

std::string receive_byte(uint8_t v) {
    std::string s;
    for (int i = 0; i < 8; i++)
        s = join({s, strobe(), (v >> i) & 1 ? "G1" : "G0"});
    return s;
}

std::string address_write(uint8_t addr) {
    return join({strobe(), "R0", send(1), send(1), send_byte(addr), "R1", strobe()});
}

std::string address_read(uint8_t status) {
    return join({strobe(), "R0", send(0), send(1), "R1", receive_byte(status), strobe()});
}

std::string data_read(uint8_t value, unsigned wait_low) {
    return join({strobe(), "R0", send(0), send(0), send(0), send(0), "R1", wait(wait_low),
                 receive_byte(value), strobe()});
}

std::string data_write(uint8_t value, unsigned wait_low) {
    return join({strobe(), "R0", send(1), send(0), send(0), send(0), send_byte(value), "R1",
                 wait(wait_low), strobe()});
}

} // namespace c2_lines
