// Socket buffers: one linear data area with head room and tail room.
#pragma once

#include "zk_host/memory.h"
#include "zk_host/types.h"

struct net_device;

#define SKBTX_HW_TSTAMP 0x01u
#define SKBTX_SW_TSTAMP 0x02u
#define SKBTX_IN_PROGRESS 0x04u

// Packet classes set by eth_type_trans.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

enum skb_free_reason {
    SKB_REASON_CONSUMED = 0,
    SKB_REASON_DROPPED = 1,
};

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

struct sk_buff {
    struct sk_buff *next, *prev;
    struct net_device *dev;
    unsigned char *head;  // start of the allocation
    unsigned char *data;  // start of the packet
    unsigned char *tail;  // end of the packet
    unsigned char *end;   // end of the allocation
    unsigned int len;
    unsigned int truesize;
    u16 protocol;  // network byte order
    u8 pkt_type;
    u8 tx_flags;
    u16 mac_header;  // offset from head
    u16 queue_mapping;
    u64 tstamp;
    int users;
    void *host;  // host bookkeeping
};

// Null when no memory; the buffer has some head room already reserved.
ZK_API struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp);
ZK_API struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp);
// Extends the packet at its end; returns the start of the added bytes.
ZK_API void *skb_put(struct sk_buff *skb, unsigned int len);
ZK_API void *skb_push(struct sk_buff *skb, unsigned int len);
ZK_API void *skb_pull(struct sk_buff *skb, unsigned int len);
ZK_API void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason);
ZK_API void consume_skb(struct sk_buff *skb);
ZK_API void kfree_skb(struct sk_buff *skb);
ZK_API void skb_clone_tx_timestamp(struct sk_buff *skb);
ZK_API void skb_tstamp_tx(struct sk_buff *orig, struct skb_shared_hwtstamps *hwtstamps);
ZK_API bool skb_defer_rx_timestamp(struct sk_buff *skb);

inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length) {
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
inline void skb_reserve(struct sk_buff *skb, int len) {
    skb->data += len;
    skb->tail += len;
}
inline unsigned int skb_headroom(const struct sk_buff *skb) {
    return (unsigned int)(skb->data - skb->head);
}
inline int skb_tailroom(const struct sk_buff *skb) { return (int)(skb->end - skb->tail); }
inline void dev_kfree_skb_any(struct sk_buff *skb) {
    __dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
}
inline void dev_consume_skb_any(struct sk_buff *skb) {
    __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
}
// Software transmit time stamp, as drivers take it just before the frame
// leaves.
inline void skb_tx_timestamp(struct sk_buff *skb) {
    skb_clone_tx_timestamp(skb);
    if (skb->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}
