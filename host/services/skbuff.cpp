// Socket buffers: one linear area. Running past either end stops the host,
// as it would otherwise write outside the allocation.
#include <cstdlib>
#include <cstring>

#include "host_internal.h"
#include "zk_host/control.h"

namespace {
constexpr unsigned int skb_pad = 32; // head room every device buffer starts with
std::atomic<long> live{0}, consumed{0}, dropped{0}, tx_stamps{0}, deferred{0};
std::atomic<bool> defer_rx{false};

void release(struct sk_buff *skb, bool was_consumed) {
    if (!skb) return;
    if (skb->users <= 0)
        zk_host::host_bug("socket buffer %p freed twice", static_cast<void *>(skb));
    if (--skb->users > 0) return;
    (was_consumed ? consumed : dropped)++;
    live--;
    free(skb->head);
    delete skb;
}
} // namespace

ZK_API struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp) {
    (void)gfp;
    if (zk_host::fault_hit("alloc_skb")) return nullptr;
    if (size > (1u << 24)) return nullptr;
    unsigned int room = (size + 63) & ~63u;
    unsigned char *data = static_cast<unsigned char *>(calloc(1, room ? room : 64));
    if (!data) return nullptr;
    sk_buff *skb = new sk_buff{};
    skb->head = skb->data = skb->tail = data;
    skb->end = data + (room ? room : 64);
    skb->truesize = room + sizeof(sk_buff);
    skb->users = 1;
    live++;
    return skb;
}

ZK_API struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp) {
    if (length > (1u << 24)) return nullptr;
    sk_buff *skb = alloc_skb(length + skb_pad, gfp);
    if (!skb) return nullptr;
    skb_reserve(skb, skb_pad);
    skb->dev = dev;
    return skb;
}

ZK_API void *skb_put(struct sk_buff *skb, unsigned int len) {
    if (len > static_cast<unsigned int>(skb->end - skb->tail))
        zk_host::host_bug("skb_put of %u bytes past the end (len %u, tail room %ld)", len, skb->len,
                          static_cast<long>(skb->end - skb->tail));
    unsigned char *start = skb->tail;
    skb->tail += len;
    skb->len += len;
    return start;
}

ZK_API void *skb_push(struct sk_buff *skb, unsigned int len) {
    if (len > static_cast<unsigned int>(skb->data - skb->head))
        zk_host::host_bug("skb_push of %u bytes past the start (head room %ld)", len,
                          static_cast<long>(skb->data - skb->head));
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

ZK_API void *skb_pull(struct sk_buff *skb, unsigned int len) {
    if (len > skb->len) return nullptr;
    skb->data += len;
    skb->len -= len;
    return skb->data;
}

ZK_API void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason) {
    release(skb, reason == SKB_REASON_CONSUMED);
}
ZK_API void consume_skb(struct sk_buff *skb) {
    release(skb, true);
}
ZK_API void kfree_skb(struct sk_buff *skb) {
    release(skb, false);
}

// No PHY time stamping in the simulated machine.
ZK_API void skb_clone_tx_timestamp(struct sk_buff *skb) {
    (void)skb;
}

ZK_API void skb_tstamp_tx(struct sk_buff *orig, struct skb_shared_hwtstamps *hwtstamps) {
    if (!orig) return;
    orig->tstamp = hwtstamps ? hwtstamps->hwtstamp : zk_clock_ns();
    orig->tx_flags |= SKBTX_IN_PROGRESS;
    tx_stamps++;
}

ZK_API bool skb_defer_rx_timestamp(struct sk_buff *skb) {
    if (!defer_rx.load()) return false;
    deferred++;
    consume_skb(skb);
    return true;
}

long zk_skb_consumed() {
    return consumed.load();
}
long zk_skb_dropped() {
    return dropped.load();
}
long zk_skb_live() {
    return live.load();
}
long zk_skb_tx_timestamps() {
    return tx_stamps.load();
}
void zk_skb_defer_rx(bool on) {
    defer_rx = on;
}
long zk_skb_deferred() {
    return deferred.load();
}

namespace zk_host {
void reset_skb() {
    consumed = dropped = tx_stamps = deferred = 0;
    defer_rx = false;
}
} // namespace zk_host
