// A small NE2000-style board driver for the tests of the 8390 core: it owns
// a simulated NS8390 on the host's port bus, allocates and registers the
// device through the core and supplies the four board callbacks (reset
// port, remote-DMA copies through the data port). It reaches the core
// through a table, so the same board runs against the linked core and
// against the loaded module file.
#pragma once

#include <cstdint>
#include <vector>

#include "8390.h"
#include "ns8390_model.h"

struct ei_api {
    net_device *(*alloc)(int size);
    int (*open)(net_device *dev);
    int (*close)(net_device *dev);
    netdev_tx_t (*xmit)(sk_buff *skb, net_device *dev);
    net_device_stats *(*get_stats)(net_device *dev);
    void (*set_multicast_list)(net_device *dev);
    void (*tx_timeout)(net_device *dev, unsigned int txqueue);
    irqreturn_t (*interrupt)(int irq, void *dev_id);
    void (*poll)(net_device *dev);
    void (*init)(net_device *dev, int startp);
    const net_device_ops *ops;
};

struct ne_board_config {
    unsigned long base = 0x300;
    int irq = 5;
    bool bus16 = false;
    bool big_endian = false;
    uint8_t tx_page_base = 0x40;
    uint8_t ring_first = 0x4c;
    uint8_t ring_stop = 0x80;
    uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    bool request_irq = true;
};

class ne_test_board {
  public:
    ne_test_board(const ei_api &api, const ne_board_config &cfg = {});
    ~ne_test_board();
    ne_test_board(const ne_test_board &) = delete;
    ne_test_board &operator=(const ne_test_board &) = delete;

    // Registers the device with the host (device name eth%d).
    int register_device();
    // Up and down through the host, which marks the device running.
    int up();
    int down();
    // Takes the card off the port bus (reads give all ones) and puts it back.
    void unplug();
    void plug();

    sk_buff *make_skb(const std::vector<uint8_t> &frame);
    // Transmits a copy of frame; the buffer is freed when the core refuses it.
    int xmit(const std::vector<uint8_t> &frame);
    // Frames handed to the host, each whole (Ethernet header included).
    std::vector<std::vector<uint8_t>> take_received();

    ei_state *ei() const { return ei_priv(dev); }

    const ei_api &api;
    ne_board_config cfg;
    zk_sim::ns8390 chip;
    net_device *dev = nullptr;
    bool registered = false;
    unsigned resets = 0;
    // Ring pages the core asked headers for.
    std::vector<int> header_pages;

  private:
    static ne_test_board *of(net_device *dev);
    static void reset_chip(net_device *dev);
    static void get_rx_header(net_device *dev, rx_frame_header *hdr, int ring_page);
    static void write_tx_block(net_device *dev, int count, const unsigned char *buf,
                               int start_page);
    static void read_rx_block(net_device *dev, int count, sk_buff *skb, int ring_offset);
    void remote_setup(unsigned addr, unsigned count, uint8_t command);
    void remote_done();
};
