// Shared core of Ethernet adapters built on the NS8390: chip set-up, transmit
// through two card buffers, the receive ring, interrupt service, statistics
// and the multicast filter. Board drivers supply register base, buffer pages
// and the four copy/reset callbacks.
#include "8390.h"

#include "zk_host/delay.h"
#include "zk_host/io.h"
#include "zk_host/lib.h"
#include "zk_host/module.h"
#include "zk_host/printk.h"

namespace {

// Register offsets from base_addr; page 0 unless noted.
constexpr unsigned reg_cr = 0x00;
constexpr unsigned reg_pstart = 0x01; // write
constexpr unsigned reg_pstop = 0x02;  // write
constexpr unsigned reg_bnry = 0x03;
constexpr unsigned reg_tpsr = 0x04; // write
constexpr unsigned reg_tsr = 0x04;  // read
constexpr unsigned reg_tbcr0 = 0x05, reg_tbcr1 = 0x06;
constexpr unsigned reg_isr = 0x07;
constexpr unsigned reg_rbcr0 = 0x0a, reg_rbcr1 = 0x0b;
constexpr unsigned reg_rcr = 0x0c;   // write
constexpr unsigned reg_tcr = 0x0d;   // write
constexpr unsigned reg_dcr = 0x0e;   // write
constexpr unsigned reg_imr = 0x0f;   // write
constexpr unsigned reg_cntr0 = 0x0d; // read: frame alignment errors
constexpr unsigned reg_cntr1 = 0x0e; // read: CRC errors
constexpr unsigned reg_cntr2 = 0x0f; // read: missed frames
constexpr unsigned reg_par0 = 0x01;  // page 1
constexpr unsigned reg_curr = 0x07;  // page 1
constexpr unsigned reg_mar0 = 0x08;  // page 1

// Command register values.
constexpr u8 cr_stop_page0 = 0x21;
constexpr u8 cr_stop_page1 = 0x61;
constexpr u8 cr_nodma_page0 = 0x20;
constexpr u8 cr_nodma_page1 = 0x60;
constexpr u8 cr_start = 0x22;
constexpr u8 cr_start_tx = 0x26;
constexpr u8 cr_txp = 0x04;

constexpr u8 isr_rx = 0x01, isr_tx = 0x02, isr_rx_err = 0x04, isr_tx_err = 0x08;
constexpr u8 isr_overrun = 0x10, isr_counters = 0x20, isr_rdc = 0x40;
constexpr u8 imr_all = 0x3f;
constexpr u8 isr_all_sources = 0x3f;

constexpr u8 rcr_monitor = 0x20, rcr_broadcast = 0x04, rcr_multicast = 0x0c, rcr_promisc = 0x1c;
constexpr u8 tcr_normal = 0x00, tcr_loopback = 0x02;

constexpr u8 tsr_sent = 0x01, tsr_collided = 0x04, tsr_aborted = 0x08, tsr_carrier = 0x10,
             tsr_underrun = 0x20, tsr_heartbeat = 0x40, tsr_window = 0x80;

constexpr u8 rsr_good = 0x01, rsr_fifo = 0x08, rsr_multicast = 0x20;

constexpr int min_frame = 60, max_frame = 1518;
constexpr int max_rx_frames = 9;
constexpr int max_service_rounds = 11;

inline u8 reg_in(const net_device *dev, unsigned reg) {
    return inb_p(dev->base_addr + reg);
}
inline void reg_out(const net_device *dev, unsigned reg, u8 value) {
    outb_p(value, dev->base_addr + reg);
}

int msg_enable;
int banners_printed;

// BNRY trails the next frame by one page, inside the ring: the chip compares
// it with the pages it fills, so a value below the ring would let it run
// over frames not read yet.
u8 boundary_before(const ei_state *ei, unsigned page) {
    return static_cast<u8>(page <= ei->ring_first_page ? ei->ring_stop_page - 1 : page - 1);
}

void NS8390_trigger_send(net_device *dev, unsigned int length, int start_page) {
    reg_out(dev, reg_cr, cr_nodma_page0);
    if (reg_in(dev, reg_cr) & cr_txp) {
        netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
        return;
    }
    reg_out(dev, reg_tbcr0, length & 0xff);
    reg_out(dev, reg_tbcr1, (length >> 8) & 0xff);
    reg_out(dev, reg_tpsr, static_cast<u8>(start_page));
    reg_out(dev, reg_cr, cr_start_tx);
}

// Called with reg_lock held.
void do_set_multicast_list(net_device *dev) {
    ei_state *ei = ei_priv(dev);

    if (dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) {
        memset(ei->mcast_filter, 0xff, sizeof ei->mcast_filter);
    } else {
        memset(ei->mcast_filter, 0, sizeof ei->mcast_filter);
        netdev_hw_addr *ha;
        netdev_for_each_mc_addr(ha, dev) {
            u32 crc = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN));
            ei->mcast_filter[crc >> 29] |= static_cast<u8>(1u << ((crc >> 26) & 7));
        }
    }

    // Some chips drop the hash table if MAR is written while multicast
    // reception is on, so accept only broadcast while loading it.
    if (netif_running(dev)) reg_out(dev, reg_rcr, rcr_broadcast);
    reg_out(dev, reg_cr, cr_nodma_page1);
    for (unsigned i = 0; i < 8; i++)
        reg_out(dev, reg_mar0 + i, ei->mcast_filter[i]);
    reg_out(dev, reg_cr, cr_nodma_page0);

    if (dev->flags & IFF_PROMISC)
        reg_out(dev, reg_rcr, rcr_promisc);
    else if ((dev->flags & IFF_ALLMULTI) || !netdev_mc_empty(dev))
        reg_out(dev, reg_rcr, rcr_multicast);
    else
        reg_out(dev, reg_rcr, rcr_broadcast);
}

// Called with reg_lock held.
void __NS8390_init(net_device *dev, int startp) {
    ei_state *ei = ei_priv(dev);
    u8 dcr = 0x48;
    if (ei->bus16) dcr = ei->bus_big_endian ? 0x4b : 0x49;

    reg_out(dev, reg_cr, cr_stop_page0);
    reg_out(dev, reg_dcr, dcr);
    reg_out(dev, reg_rbcr0, 0);
    reg_out(dev, reg_rbcr1, 0);
    reg_out(dev, reg_rcr, rcr_monitor);
    reg_out(dev, reg_tcr, tcr_loopback);

    reg_out(dev, reg_tpsr, ei->tx_page_base);
    ei->tx1 = ei->tx2 = 0;
    reg_out(dev, reg_pstart, ei->ring_first_page);
    reg_out(dev, reg_bnry, ei->ring_stop_page - 1);
    ei->ring_next_page = ei->ring_first_page;
    reg_out(dev, reg_pstop, ei->ring_stop_page);

    reg_out(dev, reg_isr, 0xff);
    reg_out(dev, reg_imr, 0);

    reg_out(dev, reg_cr, cr_stop_page1);
    for (unsigned i = 0; i < ETH_ALEN; i++) {
        reg_out(dev, reg_par0 + i, dev->dev_addr[i]);
        if ((ei->msg_level & NETIF_MSG_PROBE) && reg_in(dev, reg_par0 + i) != dev->dev_addr[i])
            netdev_err(dev, "Hw. address read/write mismap %d\n", i);
    }
    reg_out(dev, reg_curr, ei->ring_first_page);
    reg_out(dev, reg_cr, cr_stop_page0);

    ei->txing = 0;
    ei->tx1 = ei->tx2 = 0;

    if (startp) {
        reg_out(dev, reg_isr, 0xff);
        reg_out(dev, reg_imr, imr_all);
        reg_out(dev, reg_cr, cr_start);
        reg_out(dev, reg_tcr, tcr_normal);
        reg_out(dev, reg_rcr, rcr_broadcast);
        do_set_multicast_list(dev);
    }
}

void ethdev_setup(net_device *dev) {
    ei_state *ei = ei_priv(dev);

    ether_setup(dev);
    spin_lock_init(&ei->reg_lock);

    unsigned v = static_cast<unsigned>(msg_enable);
    if (v >= 32)
        ei->msg_level = 0xc3;
    else if (v == 0)
        ei->msg_level = 0;
    else
        ei->msg_level = (1u << v) - 1;

    if ((ei->msg_level & NETIF_MSG_DRV) && banners_printed++ == 0)
        pr_info("8390: v1.10cvs 9/23/94, shared core for NS8390 Ethernet boards"
                " (Zarku network drivers)\n");
}

// Buffer done (1 or 2) has been sent: it is free again, and the other one
// starts at once when a frame waits in it. Called with reg_lock held.
void retire_tx_buffer(net_device *dev, int done) {
    ei_state *ei = ei_priv(dev);
    const int other_nr = 3 - done;
    s16 &mine = done == 1 ? ei->tx1 : ei->tx2;
    s16 &other = done == 1 ? ei->tx2 : ei->tx1;

    if (ei->lasttx != done && ei->lasttx != -done)
        pr_err("%s: bogus last_tx_buffer %d, tx%d=%d\n", ei->board_name, ei->lasttx, done, mine);
    mine = 0;
    if (other > 0) {
        ei->txing = 1;
        NS8390_trigger_send(dev, static_cast<unsigned>(other),
                            ei->tx_page_base + (other_nr == 2 ? EI_TX_PAGES : 0));
        netif_trans_update(dev);
        other = -1;
        ei->lasttx = static_cast<s16>(other_nr);
    } else {
        // 20 after buffer 1, 10 after buffer 2.
        ei->lasttx = static_cast<s16>(10 * other_nr);
        ei->txing = 0;
    }
}

// Called with reg_lock held.
void ei_tx_intr(net_device *dev) {
    ei_state *ei = ei_priv(dev);
    u8 status = reg_in(dev, reg_tsr);

    reg_out(dev, reg_isr, isr_tx);
    ei->tx_backlog--;

    if (ei->tx1 < 0)
        retire_tx_buffer(dev, 1);
    else if (ei->tx2 < 0)
        retire_tx_buffer(dev, 2);

    net_device_stats &st = dev->stats;
    if (status & tsr_collided) st.collisions++;
    if (status & tsr_sent) {
        st.tx_packets++;
    } else {
        st.tx_errors++;
        if (status & tsr_aborted) {
            st.tx_aborted_errors++;
            st.collisions += 16;
        }
        if (status & tsr_carrier) st.tx_carrier_errors++;
        if (status & tsr_underrun) st.tx_fifo_errors++;
        if (status & tsr_heartbeat) st.tx_heartbeat_errors++;
        if (status & tsr_window) st.tx_window_errors++;
    }
    netif_wake_queue(dev);
}

// Called with reg_lock held.
void ei_tx_error_intr(net_device *dev) {
    u8 tsr = reg_in(dev, reg_tsr);
    reg_out(dev, reg_isr, isr_tx_err);

    if (tsr & (tsr_aborted | tsr_underrun)) {
        ei_tx_intr(dev);
        return;
    }
    net_device_stats &st = dev->stats;
    st.tx_errors++;
    if (tsr & tsr_carrier) st.tx_carrier_errors++;
    if (tsr & tsr_heartbeat) st.tx_heartbeat_errors++;
    if (tsr & tsr_window) st.tx_window_errors++;
}

bool next_page_plausible(const ei_state *ei, unsigned next, unsigned expected) {
    unsigned ring_size = static_cast<unsigned>(ei->ring_stop_page - ei->ring_first_page);
    return next == expected || next == expected + 1 || next == expected - ring_size ||
           next == expected + 1 - ring_size;
}

// Called with reg_lock held.
void ei_receive(net_device *dev) {
    ei_state *ei = ei_priv(dev);
    net_device_stats &st = dev->stats;

    for (int rx_pkts = 0; rx_pkts < max_rx_frames; rx_pkts++) {
        reg_out(dev, reg_cr, cr_nodma_page1);
        unsigned current = reg_in(dev, reg_curr);
        reg_out(dev, reg_cr, cr_nodma_page0);

        unsigned this_frame = reg_in(dev, reg_bnry) + 1u;
        // A boundary left outside the ring by others must not send the walk there.
        if (this_frame >= ei->ring_stop_page || this_frame < ei->ring_first_page)
            this_frame = ei->ring_first_page;

        if ((ei->msg_level & NETIF_MSG_RX_STATUS) && this_frame != ei->ring_next_page &&
            (this_frame != 0 || current != 0xff))
            netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                       ei->ring_next_page);

        if (this_frame == current) break;

        rx_frame_header hdr;
        ei->get_rx_header(dev, &hdr, static_cast<int>(this_frame));
        int pkt_len = hdr.count - 4;
        unsigned expected = (this_frame + 1 + (hdr.count >> 8)) & 0xff;

        if (!next_page_plausible(ei, hdr.next, expected)) {
            // Resynchronise to the chip's write pointer, unless it is
            // itself outside the ring (a card that reads all ones).
            if (current < ei->ring_first_page || current >= ei->ring_stop_page)
                current = ei->ring_first_page;
            ei->ring_next_page = static_cast<u8>(current);
            reg_out(dev, reg_bnry, boundary_before(ei, current));
            st.rx_errors++;
            continue;
        }

        if (pkt_len < min_frame || pkt_len > max_frame) {
            if (ei->msg_level & NETIF_MSG_RX_STATUS)
                netdev_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", hdr.count,
                           hdr.status, hdr.next);
            st.rx_errors++;
            st.rx_length_errors++;
        } else if ((hdr.status & 0x0f) == rsr_good) {
            sk_buff *skb = netdev_alloc_skb(dev, static_cast<unsigned>(pkt_len + 2));
            if (!skb) {
                if (ei->msg_level & NETIF_MSG_RX_ERR)
                    netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
                st.rx_dropped++;
                break;
            }
            skb_reserve(skb, 2);
            skb_put(skb, static_cast<unsigned>(pkt_len));
            ei->read_rx_block(dev, pkt_len, skb, static_cast<int>((this_frame << 8) + 4));
            skb->protocol = eth_type_trans(skb, dev);
            if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
            st.rx_packets++;
            st.rx_bytes += static_cast<unsigned long>(pkt_len);
            if (hdr.status & rsr_multicast) st.multicast++;
        } else {
            if (ei->msg_level & NETIF_MSG_RX_ERR)
                netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", hdr.status,
                           hdr.next, hdr.count);
            st.rx_errors++;
            if (hdr.status & rsr_fifo) st.rx_fifo_errors++;
        }

        unsigned next = hdr.next;
        // A plausible-looking link can still point outside the ring (below
        // the first page as well as at or above the stop page).
        if (next >= ei->ring_stop_page || next < ei->ring_first_page) {
            netdev_notice(dev, "next frame inconsistency, %#2x\n", next);
            next = ei->ring_first_page;
        }
        ei->ring_next_page = static_cast<u8>(next);
        reg_out(dev, reg_bnry, boundary_before(ei, next));
    }

    reg_out(dev, reg_isr, isr_rx | isr_rx_err);
}

// Called with reg_lock held.
void ei_rx_overrun(net_device *dev) {
    ei_state *ei = ei_priv(dev);
    u8 was_sending = reg_in(dev, reg_cr) & cr_txp;

    reg_out(dev, reg_cr, cr_stop_page0);
    if (ei->msg_level & NETIF_MSG_RX_ERR) netdev_dbg(dev, "Receiver overrun\n");
    dev->stats.rx_over_errors++;

    // The chip needs up to 1.6 ms to stop; give it ample time.
    mdelay(10);
    reg_out(dev, reg_rbcr0, 0);
    reg_out(dev, reg_rbcr1, 0);

    bool resend = was_sending && !(reg_in(dev, reg_isr) & (isr_tx | isr_tx_err));

    reg_out(dev, reg_tcr, tcr_loopback);
    reg_out(dev, reg_cr, cr_start);
    ei_receive(dev);
    reg_out(dev, reg_isr, isr_overrun);
    reg_out(dev, reg_tcr, tcr_normal);
    if (resend) reg_out(dev, reg_cr, cr_start_tx);
}

void add_tally_counters(net_device *dev) {
    dev->stats.rx_frame_errors += reg_in(dev, reg_cntr0);
    dev->stats.rx_crc_errors += reg_in(dev, reg_cntr1);
    dev->stats.rx_missed_errors += reg_in(dev, reg_cntr2);
}

irqreturn_t __ei_interrupt(net_device *dev) {
    ei_state *ei = ei_priv(dev);

    spin_lock(&ei->reg_lock);
    if (ei->irq_masked) {
        // IMR cannot be read back on page 0 (that offset is a tally counter,
        // cleared by reading); while masked the core has written it to 0.
        netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
                   reg_in(dev, reg_isr), 0);
        spin_unlock(&ei->reg_lock);
        return IRQ_NONE;
    }

    reg_out(dev, reg_cr, cr_nodma_page0);
    if (ei->msg_level & NETIF_MSG_INTR)
        netdev_dbg(dev, "interrupt(isr=%#2.2x)\n", reg_in(dev, reg_isr));

    u8 status = reg_in(dev, reg_isr);
    if (status == 0) {
        spin_unlock(&ei->reg_lock);
        return IRQ_NONE;
    }

    int rounds = 0;
    while (status != 0 && ++rounds <= max_service_rounds) {
        if (!netif_running(dev)) {
            netdev_warn(dev, "interrupt from stopped card\n");
            reg_out(dev, reg_isr, status);
            status = 0;
            break;
        }
        if (status & isr_overrun)
            ei_rx_overrun(dev);
        else if (status & (isr_rx | isr_rx_err))
            ei_receive(dev);

        if (status & isr_tx)
            ei_tx_intr(dev);
        else if (status & isr_tx_err)
            ei_tx_error_intr(dev);

        if (status & isr_counters) {
            add_tally_counters(dev);
            reg_out(dev, reg_isr, isr_counters);
        }
        if (status & isr_rdc) reg_out(dev, reg_isr, isr_rdc);

        reg_out(dev, reg_cr, cr_start);
        status = reg_in(dev, reg_isr);
    }

    if (status != 0 && (ei->msg_level & NETIF_MSG_INTR)) {
        reg_out(dev, reg_cr, cr_start);
        if (status != 0xff) netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
        reg_out(dev, reg_isr, isr_all_sources);
    }

    spin_unlock(&ei->reg_lock);
    return IRQ_HANDLED;
}

} // namespace

ZK_MODULE_LICENSE("GPL");
ZK_MODULE_PARAM_INT(msg_enable, 0444, "Debug message level (see zarku/netdevice.h for bitmap)");

extern "C" {

const struct net_device_ops ei_netdev_ops = {
    .ndo_init = nullptr,
    .ndo_uninit = nullptr,
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats64 = nullptr,
    .ndo_get_stats = ei_get_stats,
    .ndo_change_carrier = nullptr,
    .ndo_poll_controller = ei_poll,
    .ndo_change_mtu = nullptr,
};

struct net_device *__alloc_ei_netdev(int size) {
    net_device *dev = alloc_netdev_mqs(static_cast<int>(sizeof(ei_state)) + size, "eth%d",
                                       NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
    if (dev) dev->netdev_ops = &ei_netdev_ops;
    return dev;
}

void NS8390_init(struct net_device *dev, int startp) {
    __NS8390_init(dev, startp);
}

int ei_open(struct net_device *dev) {
    ei_state *ei = ei_priv(dev);
    if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 50;

    unsigned long flags;
    spin_lock_irqsave(&ei->reg_lock, flags);
    __NS8390_init(dev, 1);
    netif_start_queue(dev);
    spin_unlock_irqrestore(&ei->reg_lock, flags);
    ei->irq_masked = 0;
    return 0;
}

int ei_close(struct net_device *dev) {
    ei_state *ei = ei_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->reg_lock, flags);
    __NS8390_init(dev, 0);
    spin_unlock_irqrestore(&ei->reg_lock, flags);
    netif_stop_queue(dev);
    return 0;
}

void ei_set_multicast_list(struct net_device *dev) {
    ei_state *ei = ei_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->reg_lock, flags);
    do_set_multicast_list(dev);
    spin_unlock_irqrestore(&ei->reg_lock, flags);
}

struct net_device_stats *ei_get_stats(struct net_device *dev) {
    if (!netif_running(dev)) return &dev->stats;
    ei_state *ei = ei_priv(dev);
    unsigned long flags;
    spin_lock_irqsave(&ei->reg_lock, flags);
    add_tally_counters(dev);
    spin_unlock_irqrestore(&ei->reg_lock, flags);
    return &dev->stats;
}

netdev_tx_t ei_start_xmit(struct sk_buff *skb, struct net_device *dev) {
    ei_state *ei = ei_priv(dev);
    int length = static_cast<int>(skb->len);
    int send_length = length;
    const unsigned char *data = skb->data;
    unsigned char padded[ETH_ZLEN];

    if (length < ETH_ZLEN) {
        memset(padded, 0, ETH_ZLEN);
        memcpy(padded, skb->data, static_cast<size_t>(length));
        data = padded;
        send_length = ETH_ZLEN;
    }

    // Mask the chip first, then the line, so the handler cannot run into
    // the remote DMA of the copy below.
    unsigned long flags;
    spin_lock_irqsave(&ei->reg_lock, flags);
    reg_out(dev, reg_imr, 0);
    spin_unlock_irqrestore(&ei->reg_lock, flags);

    disable_irq_nosync(static_cast<unsigned>(dev->irq));
    spin_lock(&ei->reg_lock);
    ei->irq_masked = 1;

    int output_page;
    if (ei->tx1 == 0) {
        output_page = ei->tx_page_base;
        ei->tx1 = static_cast<s16>(send_length);
        if ((ei->msg_level & NETIF_MSG_TX_QUEUED) && ei->tx2 > 0)
            netdev_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2, ei->lasttx,
                       ei->txing);
    } else if (ei->tx2 == 0) {
        output_page = ei->tx_page_base + EI_TX_PAGES;
        ei->tx2 = static_cast<s16>(send_length);
        if ((ei->msg_level & NETIF_MSG_TX_QUEUED) && ei->tx1 > 0)
            netdev_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1, ei->lasttx,
                       ei->txing);
    } else {
        if (ei->msg_level & NETIF_MSG_TX_ERR)
            netdev_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2,
                       ei->lasttx);
        ei->irq_masked = 0;
        netif_stop_queue(dev);
        reg_out(dev, reg_imr, imr_all);
        spin_unlock(&ei->reg_lock);
        enable_irq(static_cast<unsigned>(dev->irq));
        dev->stats.tx_errors++;
        return NETDEV_TX_BUSY;
    }

    ei->write_tx_block(dev, send_length, data, output_page);

    if (!ei->txing) {
        ei->txing = 1;
        NS8390_trigger_send(dev, static_cast<unsigned>(send_length), output_page);
        if (output_page == ei->tx_page_base) {
            ei->tx1 = -1;
            ei->lasttx = -1;
        } else {
            ei->tx2 = -1;
            ei->lasttx = -2;
        }
    } else {
        ei->tx_backlog++;
    }

    if (ei->tx1 && ei->tx2)
        netif_stop_queue(dev);
    else
        netif_start_queue(dev);

    ei->irq_masked = 0;
    reg_out(dev, reg_imr, imr_all);
    spin_unlock(&ei->reg_lock);
    enable_irq(static_cast<unsigned>(dev->irq));

    skb_tx_timestamp(skb);
    dev_consume_skb_any(skb);
    dev->stats.tx_bytes += static_cast<unsigned long>(send_length);
    return NETDEV_TX_OK;
}

void ei_tx_timeout(struct net_device *dev, unsigned int txqueue) {
    (void)txqueue;
    ei_state *ei = ei_priv(dev);
    unsigned long flags;

    dev->stats.tx_errors++;

    spin_lock_irqsave(&ei->reg_lock, flags);
    u8 txsr = reg_in(dev, reg_tsr);
    u8 isr = reg_in(dev, reg_isr);
    spin_unlock_irqrestore(&ei->reg_lock, flags);

    netdev_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
               (txsr & tsr_aborted) ? "excess collisions."
               : isr                ? "lost interrupt?"
                                    : "cable problem?",
               txsr, isr, static_cast<int>(jiffies - dev_trans_start(dev)));

    if (!isr && !dev->stats.tx_packets) ei->xcvr_select ^= 1;

    disable_irq_nosync(static_cast<unsigned>(dev->irq));
    spin_lock(&ei->reg_lock);
    ei->reset_chip(dev);
    __NS8390_init(dev, 1);
    spin_unlock(&ei->reg_lock);
    enable_irq(static_cast<unsigned>(dev->irq));
    netif_wake_queue(dev);
}

irqreturn_t ei_interrupt(int irq, void *dev_id) {
    (void)irq;
    return __ei_interrupt(static_cast<net_device *>(dev_id));
}

void ei_poll(struct net_device *dev) {
    disable_irq(static_cast<unsigned>(dev->irq));
    __ei_interrupt(dev);
    enable_irq(static_cast<unsigned>(dev->irq));
}

int init_module(void) {
    return 0;
}
void cleanup_module(void) {}

} // extern "C"

ZK_EXPORT(ei_open);
ZK_EXPORT(ei_close);
ZK_EXPORT(ei_start_xmit);
ZK_EXPORT(ei_get_stats);
ZK_EXPORT(ei_set_multicast_list);
ZK_EXPORT(ei_tx_timeout);
ZK_EXPORT(ei_interrupt);
ZK_EXPORT(ei_poll);
ZK_EXPORT(ei_netdev_ops);
ZK_EXPORT(__alloc_ei_netdev);
ZK_EXPORT(NS8390_init);
