#include "ne_test_board.h"

#include <cstring>

#include "zk_host/control.h"

namespace {

constexpr unsigned cr = 0x00, isr = 0x07, rsar0 = 0x08, rsar1 = 0x09, rbcr0 = 0x0a, rbcr1 = 0x0b;
constexpr uint8_t cr_nodma_start = 0x22, cr_remote_read = 0x0a, cr_remote_write = 0x12;
constexpr uint8_t isr_rdc = 0x40, isr_reset = 0x80;

struct board_priv {
    ne_test_board *board;
};

u32 bus_read(void *ctx, unsigned long port, int width) {
    auto *b = static_cast<ne_test_board *>(ctx);
    return b->chip.port_read(static_cast<uint16_t>(port - b->cfg.base), width * 8);
}

void bus_write(void *ctx, unsigned long port, int width, u32 value) {
    auto *b = static_cast<ne_test_board *>(ctx);
    b->chip.port_write(static_cast<uint16_t>(port - b->cfg.base), value, width * 8);
}

const zk_port_handler handler = {bus_read, bus_write};

} // namespace

ne_test_board::ne_test_board(const ei_api &a, const ne_board_config &c) : api(a), cfg(c) {
    plug();
    chip.on_irq_change([this](bool level) {
        if (level && cfg.request_irq) zk_irq_raise(static_cast<unsigned>(cfg.irq));
    });

    dev = api.alloc(sizeof(board_priv));
    if (!dev) return;
    static_cast<board_priv *>(static_cast<void *>(ei() + 1))->board = this;
    dev->base_addr = cfg.base;
    dev->irq = cfg.irq;
    eth_hw_addr_set(dev, cfg.mac);

    ei_state *e = ei();
    e->board_name = "ne-test";
    e->bus16 = cfg.bus16;
    e->bus_big_endian = cfg.big_endian;
    e->tx_page_base = cfg.tx_page_base;
    e->ring_first_page = cfg.ring_first;
    e->ring_stop_page = cfg.ring_stop;
    e->reset_chip = reset_chip;
    e->get_rx_header = get_rx_header;
    e->write_tx_block = write_tx_block;
    e->read_rx_block = read_rx_block;
    if (cfg.request_irq)
        request_irq(static_cast<unsigned>(cfg.irq), api.interrupt, 0, "ne-test", dev);
}

ne_test_board::~ne_test_board() {
    if (dev) {
        if (registered) {
            if (netif_running(dev)) down();
            unregister_netdev(dev);
        }
        if (cfg.request_irq) free_irq(static_cast<unsigned>(cfg.irq), dev);
        free_netdev(dev);
    }
    zk_port_bus_unregister(cfg.base);
}

int ne_test_board::register_device() {
    int err = register_netdev(dev);
    registered = err == 0;
    return err;
}

void ne_test_board::unplug() {
    zk_port_bus_unregister(cfg.base);
}
void ne_test_board::plug() {
    zk_port_bus_register(cfg.base, zk_sim::ns8390::port_span, &handler, this);
}

int ne_test_board::up() {
    return zk_netdev_open(dev);
}
int ne_test_board::down() {
    return zk_netdev_close(dev);
}

sk_buff *ne_test_board::make_skb(const std::vector<uint8_t> &frame) {
    sk_buff *skb = alloc_skb(static_cast<unsigned>(frame.size()), GFP_KERNEL);
    memcpy(skb_put(skb, static_cast<unsigned>(frame.size())), frame.data(), frame.size());
    skb->dev = dev;
    return skb;
}

int ne_test_board::xmit(const std::vector<uint8_t> &frame) {
    sk_buff *skb = make_skb(frame);
    int r = api.xmit(skb, dev);
    if (r != NETDEV_TX_OK) kfree_skb(skb);
    return r;
}

std::vector<std::vector<uint8_t>> ne_test_board::take_received() {
    std::vector<std::vector<uint8_t>> out;
    for (sk_buff *skb : zk_netif_rx_take()) {
        const uint8_t *start = skb->head + skb->mac_header;
        const uint8_t *end = skb->data + skb->len;
        out.emplace_back(start, end);
        kfree_skb(skb);
    }
    return out;
}

ne_test_board *ne_test_board::of(net_device *dev) {
    return static_cast<board_priv *>(static_cast<void *>(ei_priv(dev) + 1))->board;
}

void ne_test_board::remote_setup(unsigned addr, unsigned count, uint8_t command) {
    unsigned long base = cfg.base;
    outb(cr_nodma_start, base + cr);
    outb(isr_rdc, base + isr);
    outb(count & 0xff, base + rbcr0);
    outb((count >> 8) & 0xff, base + rbcr1);
    outb(addr & 0xff, base + rsar0);
    outb((addr >> 8) & 0xff, base + rsar1);
    outb(command, base + cr);
}

void ne_test_board::remote_done() {
    unsigned long base = cfg.base;
    for (int i = 0; i < 100 && !(inb(base + isr) & isr_rdc); i++) {
    }
    outb(isr_rdc, base + isr);
}

void ne_test_board::reset_chip(net_device *dev) {
    ne_test_board *b = of(dev);
    b->resets++;
    outb(inb(b->cfg.base + zk_sim::ns8390::reset_port), b->cfg.base + zk_sim::ns8390::reset_port);
    for (int i = 0; i < 100 && !(inb(b->cfg.base + isr) & isr_reset); i++) {
    }
    outb(isr_reset, b->cfg.base + isr);
}

void ne_test_board::get_rx_header(net_device *dev, rx_frame_header *hdr, int ring_page) {
    ne_test_board *b = of(dev);
    b->header_pages.push_back(ring_page);
    b->remote_setup(static_cast<unsigned>(ring_page) << 8, sizeof *hdr, cr_remote_read);
    unsigned long data = b->cfg.base + zk_sim::ns8390::data_port;
    if (b->cfg.bus16)
        insw(data, hdr, sizeof *hdr / 2);
    else
        insb(data, hdr, sizeof *hdr);
    b->remote_done();
}

void ne_test_board::write_tx_block(net_device *dev, int count, const unsigned char *buf,
                                   int start_page) {
    ne_test_board *b = of(dev);
    unsigned n = static_cast<unsigned>(count);
    unsigned long data = b->cfg.base + zk_sim::ns8390::data_port;
    if (b->cfg.bus16) {
        // Word transfers: an odd tail goes out padded to a whole word.
        unsigned words = n / 2;
        b->remote_setup(static_cast<unsigned>(start_page) << 8, (n + 1) & ~1u, cr_remote_write);
        outsw(data, buf, words);
        if (n & 1) outw(buf[n - 1], data);
    } else {
        b->remote_setup(static_cast<unsigned>(start_page) << 8, n, cr_remote_write);
        outsb(data, buf, n);
    }
    b->remote_done();
}

void ne_test_board::read_rx_block(net_device *dev, int count, sk_buff *skb, int ring_offset) {
    ne_test_board *b = of(dev);
    unsigned n = static_cast<unsigned>(count);
    unsigned long data = b->cfg.base + zk_sim::ns8390::data_port;
    if (b->cfg.bus16) {
        b->remote_setup(static_cast<unsigned>(ring_offset), (n + 1) & ~1u, cr_remote_read);
        insw(data, skb->data, n / 2);
        if (n & 1) skb->data[n - 1] = static_cast<unsigned char>(inw(data));
    } else {
        b->remote_setup(static_cast<unsigned>(ring_offset), n, cr_remote_read);
        insb(data, skb->data, n);
    }
    b->remote_done();
}
