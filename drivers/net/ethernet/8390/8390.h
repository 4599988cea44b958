// Interface of the 8390 core for board drivers: the per-device state that
// follows the net_device, the four board callbacks and the exported entries.
#pragma once

#include "zk_host/etherdevice.h"
#include "zk_host/interrupt.h"
#include "zk_host/netdevice.h"

// Header the chip stores in front of every received frame.
struct rx_frame_header {
    u8 status;
    u8 next;
    u16 count; // bytes including this header
};
static_assert(sizeof(rx_frame_header) == 4);

// Private block of an 8390 device; the board's own bytes follow it.
struct ei_state {
    const char *board_name;
    void (*reset_chip)(struct net_device *dev);
    void (*get_rx_header)(struct net_device *dev, struct rx_frame_header *hdr, int ring_page);
    void (*write_tx_block)(struct net_device *dev, int count, const unsigned char *buf,
                           int start_page);
    void (*read_rx_block)(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset);
    unsigned long board_words[3];
    u8 mcast_filter[8];
    u8 board_flag0 : 1;
    u8 bus16 : 1;
    u8 bus_big_endian : 1;
    u8 txing : 1;
    u8 irq_masked : 1;
    u8 board_flags : 3;
    u8 tx_page_base;
    u8 ring_first_page;
    u8 ring_stop_page;
    u8 ring_next_page;
    u8 xcvr_select;
    u8 tx_backlog;
    s16 tx1, tx2;
    s16 lasttx;
    u8 board_bytes[3];
    unsigned long board_word3;
    spinlock_t reg_lock;
    unsigned long board_word4;
    u32 msg_level;
};
static_assert(sizeof(ei_state) == 128);
static_assert(offsetof(ei_state, mcast_filter) == 64);
static_assert(offsetof(ei_state, tx_page_base) == 73);
static_assert(offsetof(ei_state, tx1) == 80);
static_assert(offsetof(ei_state, lasttx) == 84);
static_assert(offsetof(ei_state, reg_lock) == 104);
static_assert(offsetof(ei_state, msg_level) == 120);

// Size of each of the two transmit buffers, in 256-byte pages.
#define EI_TX_PAGES 6

inline struct ei_state *ei_priv(const struct net_device *dev) {
    return static_cast<struct ei_state *>(netdev_priv(dev));
}

ZK_API int ei_open(struct net_device *dev);
ZK_API int ei_close(struct net_device *dev);
ZK_API netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev);
ZK_API struct net_device_stats *ei_get_stats(struct net_device *dev);
ZK_API void ei_set_multicast_list(struct net_device *dev);
ZK_API void ei_tx_timeout(struct net_device *dev, unsigned int txqueue);
ZK_API irqreturn_t ei_interrupt(int irq, void *dev_id);
ZK_API void ei_poll(struct net_device *dev);
ZK_API const struct net_device_ops ei_netdev_ops;
ZK_API struct net_device *__alloc_ei_netdev(int size);
ZK_API void NS8390_init(struct net_device *dev, int startp);
