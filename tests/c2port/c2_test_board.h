// A C2 board for the tests of the C2 port core: its line callbacks drive a
// simulated C2 target (on the host's virtual clock) and record every call,
// so tests can check the bit pattern the core puts on the lines.
#pragma once

#include <string>
#include <vector>

#include "c2_target_model.h"
#include "c2port.h"

struct c2_api {
    c2port_device *(*reg)(char *name, c2port_ops *ops);
    void (*unreg)(c2port_device *dev);
};

class c2_test_board {
  public:
    // Line events: "C0"/"C1" clock, "D0"/"D1" data driven, "R0"/"R1"
    // direction (0 driven, 1 released), "G0"/"G1" data sampled (with the
    // level seen), "A0"/"A1" access.
    struct event {
        std::string what;
        bool irqs_off;
    };

    explicit c2_test_board(zk_sim::c2_target::config cfg = {}, u16 block_size = 512,
                           u16 blocks_num = 16);
    c2_test_board(const c2_test_board &) = delete;
    c2_test_board &operator=(const c2_test_board &) = delete;

    // The callbacks find the board from the table the core keeps a pointer to.
    struct ops_link {
        c2port_ops ops;
        c2_test_board *board;
    };
    ops_link link{};
    c2port_ops &ops = link.ops;
    zk_sim::c2_target target;
    std::vector<event> events;
    c2port_device *port = nullptr;

    // Events as one string: "C0 C1 R0 D1 ...".
    std::string trace() const;
    void clear() {
        events.clear();
        target.clear_frames();
    }

  private:
    static c2_test_board *of(c2port_device *dev);
    static void access(c2port_device *dev, int on);
    static void c2d_dir(c2port_device *dev, int dir);
    static int c2d_get(c2port_device *dev);
    static void c2d_set(c2port_device *dev, int level);
    static void c2ck_set(c2port_device *dev, int level);
};

// Expected line events of the frames, written from the C2 interface
// description: bits least significant first, START and STOP one strobe each.
namespace c2_lines {
std::string strobe();
std::string send(int bit);
std::string send_byte(uint8_t v);
std::string receive_byte(uint8_t v);
std::string address_write(uint8_t addr);
std::string address_read(uint8_t status);
std::string data_read(uint8_t value, unsigned wait_low = 0);
std::string data_write(uint8_t value, unsigned wait_low = 0);
} // namespace c2_lines
