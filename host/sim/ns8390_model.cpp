#include "ns8390_model.h"

#include <algorithm>

namespace zk_sim {

namespace {
constexpr uint8_t isr_prx = 0x01, isr_ptx = 0x02, isr_rxe = 0x04, isr_txe = 0x08;
constexpr uint8_t isr_ovw = 0x10, isr_cnt = 0x20, isr_rdc = 0x40;
constexpr uint8_t cr_stp = 0x01, cr_sta = 0x02, cr_txp = 0x04;
constexpr uint8_t rcr_ab = 0x04, rcr_am = 0x08, rcr_pro = 0x10, rcr_mon = 0x20;
constexpr uint8_t tcr_loopback = 0x06;
constexpr uint8_t dcr_wts = 0x01, dcr_bos = 0x02;
} // namespace

ns8390::ns8390() {
    hw_reset();
}

unsigned ns8390::multicast_hash(const uint8_t *addr) {
    // The chip runs the destination through its CRC generator in wire order (least
    // significant bit of each byte first) and latches the six top bits of the register.
    uint32_t crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        for (int bit = 0; bit < 8; bit++) {
            uint32_t in = (addr[i] >> bit) & 1;
            uint32_t top = crc >> 31;
            crc <<= 1;
            if (top ^ in) crc ^= 0x04c11db7;
        }
    }
    return crc >> 26;
}

uint8_t ns8390::cr() const {
    return static_cast<uint8_t>((page_ << 6) | rd_ | (tx_active_ ? cr_txp : 0) |
                                (stopped_ ? cr_stp : cr_sta));
}

void ns8390::update_irq() {
    bool level = irq();
    if (level != irq_level_) {
        irq_level_ = level;
        if (irq_hook_) irq_hook_(level);
    }
}

void ns8390::raise_isr(uint8_t bits) {
    isr_ |= bits & 0x7f;
    update_irq();
}

void ns8390::hw_reset() {
    stopped_ = true;
    page_ = 0;
    rd_ = 0x20;
    isr_ = 0;
    imr_ = 0;
    dma_ = dma::idle;
    tx_active_ = false;
    rx_blocked_ = false;
    update_irq();
}

uint32_t ns8390::port_read(uint16_t offset, int width) {
    if (offset < 0x10) {
        if (width != 8) errors_.push_back("register read wider than 8 bits");
        return read_reg(static_cast<uint8_t>(offset));
    }
    if (offset < 0x18) return data_read(width);
    if (offset == reset_port) {
        hw_reset();
        return 0;
    }
    errors_.push_back("read of unclaimed card port");
    return 0xff;
}

void ns8390::port_write(uint16_t offset, uint32_t value, int width) {
    if (offset < 0x10) {
        if (width != 8) errors_.push_back("register write wider than 8 bits");
        write_reg(static_cast<uint8_t>(offset), static_cast<uint8_t>(value));
        return;
    }
    if (offset < 0x18) {
        data_write(static_cast<uint16_t>(value), width);
        return;
    }
    if (offset == reset_port) return; // ends the reset pulse started by the read
    errors_.push_back("write to unclaimed card port");
}

uint8_t ns8390::read_reg(uint8_t reg) {
    reg &= 0x0f;
    uint8_t v = 0;
    int pg = page_;
    if (reg == 0) {
        v = cr();
    } else if (pg == 0) {
        switch (reg) {
        case 0x03: v = bnry_; break;
        case 0x04: v = tsr_; break;
        case 0x05: v = ncr_; break;
        case 0x07: v = isr(); break;
        case 0x08: v = rsar_ & 0xff; break;
        case 0x09: v = rsar_ >> 8; break;
        case 0x0c: v = rsr_; break;
        case 0x0d:
        case 0x0e:
        case 0x0f:
            // Tally counters clear on read.
            v = cntr_[reg - 0x0d];
            cntr_[reg - 0x0d] = 0;
            break;
        default: v = 0; break;
        }
    } else if (pg == 1) {
        if (reg <= 6)
            v = par_[reg - 1];
        else if (reg == 7)
            v = curr_;
        else
            v = mar_[reg - 8];
    } else if (pg == 2) {
        switch (reg) {
        case 0x01: v = pstart_; break;
        case 0x02: v = pstop_; break;
        case 0x04: v = tpsr_; break;
        case 0x0c: v = rcr_; break;
        case 0x0d: v = tcr_; break;
        case 0x0e: v = dcr_; break;
        case 0x0f: v = imr_; break;
        default: v = 0; break;
        }
    } else {
        v = 0xff;
    }
    log_.push_back({false, pg, reg, v});
    return v;
}

void ns8390::write_reg(uint8_t reg, uint8_t v) {
    reg &= 0x0f;
    log_.push_back({true, page_, reg, v});
    if (reg == 0) {
        write_cr(v);
        return;
    }
    if (page_ == 0) {
        switch (reg) {
        case 0x01: pstart_ = v; break;
        case 0x02: pstop_ = v; break;
        case 0x03: bnry_ = v; break;
        case 0x04: tpsr_ = v; break;
        case 0x05: tbcr_ = (tbcr_ & 0xff00) | v; break;
        case 0x06: tbcr_ = static_cast<uint16_t>((tbcr_ & 0xff) | (v << 8)); break;
        case 0x07:
            isr_ &= ~(v & 0x7f);
            if (v & isr_ovw) rx_blocked_ = false;
            update_irq();
            break;
        case 0x08: rsar_ = (rsar_ & 0xff00) | v; break;
        case 0x09: rsar_ = static_cast<uint16_t>((rsar_ & 0xff) | (v << 8)); break;
        case 0x0a: rbcr_ = (rbcr_ & 0xff00) | v; break;
        case 0x0b: rbcr_ = static_cast<uint16_t>((rbcr_ & 0xff) | (v << 8)); break;
        case 0x0c: rcr_ = v & 0x3f; break;
        case 0x0d: tcr_ = v & 0x1f; break;
        case 0x0e: dcr_ = v & 0x7f; break;
        case 0x0f:
            imr_ = v & 0x7f;
            update_irq();
            break;
        }
    } else if (page_ == 1) {
        if (reg <= 6)
            par_[reg - 1] = v;
        else if (reg == 7)
            curr_ = v;
        else
            mar_[reg - 8] = v;
    } else {
        errors_.push_back("write to a diagnostic register page");
    }
}

void ns8390::write_cr(uint8_t v) {
    page_ = v >> 6;
    if (v & cr_stp) {
        stopped_ = true;
        // A transmission cut by the stop neither finishes nor fails: the driver resends it.
        tx_active_ = false;
        dma_ = dma::idle;
    } else if (v & cr_sta) {
        stopped_ = false;
    }
    unsigned rd = (v >> 3) & 7;
    if (rd & 4) {
        dma_ = dma::idle;
        rd_ = 0x20;
    } else if (rd == 1 || rd == 2) {
        rd_ = static_cast<uint8_t>(rd << 3);
        dma_ = rd == 1 ? dma::read : dma::write;
        if (rbcr_ == 0) {
            dma_ = dma::idle;
            rd_ = 0x20;
            isr_ |= isr_rdc;
            update_irq();
        }
    } else if (rd == 3) {
        errors_.push_back("send-packet command is not modelled");
    } else {
        errors_.push_back("command register written with remote DMA bits 000");
    }
    if ((v & cr_txp) && !stopped_) start_tx();
    update_irq();
}

void ns8390::start_tx() {
    if (tx_active_) return;
    tx_frame_.clear();
    uint16_t a = static_cast<uint16_t>(tpsr_ << 8);
    for (unsigned i = 0; i < tbcr_; i++)
        tx_frame_.push_back(mem_[static_cast<uint16_t>(a + i)]);
    tx_loopback_ = (tcr_ & tcr_loopback) != 0;
    tx_active_ = true;
    if (auto_complete_) complete_tx(*auto_complete_);
}

void ns8390::complete_tx(uint8_t tsr, std::optional<uint8_t> isr_bits) {
    if (!tx_active_) {
        errors_.push_back("complete_tx without a transmission in progress");
        return;
    }
    uint8_t bits;
    if (isr_bits)
        bits = *isr_bits;
    else if (tsr & 0x01)
        bits = (tsr & 0x28) ? isr_ptx | isr_txe : isr_ptx;
    else
        bits = isr_txe;
    finish_tx(tsr, bits);
}

void ns8390::finish_tx(uint8_t tsr, uint8_t bits) {
    tx_active_ = false;
    tsr_ = tsr;
    if (tsr & 0x01) (tx_loopback_ ? loopback_ : wire_).push_back(tx_frame_);
    isr_ |= bits & 0x7f;
    update_irq();
}

void ns8390::count_tally(int which, unsigned n) {
    unsigned v = std::min(0xffu, cntr_[which] + n);
    cntr_[which] = static_cast<uint8_t>(v);
    if (v & 0x80) isr_ |= isr_cnt;
    update_irq();
}

void ns8390::miss() {
    count_tally(2, 1);
}

bool ns8390::accepts(const std::vector<uint8_t> &f) const {
    if (rcr_ & rcr_pro) return true;
    bool broadcast = std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xff; });
    if (broadcast) return (rcr_ & rcr_ab) != 0;
    if (f[0] & 1) {
        unsigned h = multicast_hash(f.data());
        return (rcr_ & rcr_am) && (mar_[h >> 3] & (1u << (h & 7)));
    }
    return std::equal(f.begin(), f.begin() + 6, par_);
}

bool ns8390::receive(const std::vector<uint8_t> &frame) {
    if (frame.size() < 6 || stopped_ || (tcr_ & tcr_loopback)) return false;
    if (!accepts(frame)) return false;
    if (rcr_ & rcr_mon) {
        // Monitor mode checks and tallies but buffers nothing.
        miss();
        return false;
    }
    return store_frame(frame, (frame[0] & 1) ? 0x21 : 0x01);
}

uint16_t ns8390::ring_next(uint16_t addr) const {
    addr++;
    if ((addr >> 8) == pstop_ && (addr & 0xff) == 0) addr = static_cast<uint16_t>(pstart_ << 8);
    return addr;
}

bool ns8390::store_frame(const std::vector<uint8_t> &frame, uint8_t status) {
    if (stopped_) return false;
    if (rx_blocked_) {
        miss();
        return false;
    }
    if (pstart_ >= pstop_) {
        errors_.push_back("receive with an empty ring (PSTART >= PSTOP)");
        return false;
    }
    size_t total = frame.size() + 4;
    unsigned pages = static_cast<unsigned>((total + 255) / 256);
    // The local DMA refuses to enter the boundary page: that page and everything after it
    // up to CURR still hold frames the driver has not read.
    uint8_t p = curr_;
    for (unsigned i = 0; i < pages; i++) {
        if (p == bnry_) {
            isr_ |= isr_ovw;
            rx_blocked_ = true;
            overflows_++;
            miss();
            update_irq();
            return false;
        }
        p = static_cast<uint8_t>(p + 1 == pstop_ ? pstart_ : p + 1);
    }
    uint8_t next = p;
    uint16_t a = static_cast<uint16_t>(curr_ << 8);
    uint8_t header[4] = {status, next, static_cast<uint8_t>(total & 0xff),
                         static_cast<uint8_t>((total >> 8) & 0xff)};
    for (uint8_t b : header) {
        mem_[a] = b;
        a = ring_next(a);
    }
    for (uint8_t b : frame) {
        mem_[a] = b;
        a = ring_next(a);
    }
    curr_ = next;
    rsr_ = status;
    isr_ |= (status & 0x01) ? isr_prx : isr_rxe;
    update_irq();
    return true;
}

void ns8390::rdma_step() {
    // Remote reads follow the ring: at PSTOP they continue at PSTART.
    rsar_ = dma_ == dma::read ? ring_next(rsar_) : static_cast<uint16_t>(rsar_ + 1);
    if (--rbcr_ == 0) {
        dma_ = dma::idle;
        rd_ = 0x20;
        isr_ |= isr_rdc;
        update_irq();
    }
}

uint16_t ns8390::data_read(int width) {
    data_accesses_++;
    if (dma_ != dma::read) {
        errors_.push_back("data port read without a remote read");
        return width == 16 ? 0xffff : 0xff;
    }
    if ((width == 16) != ((dcr_ & dcr_wts) != 0)) errors_.push_back("data port width mismatch");
    uint8_t b[2] = {0, 0};
    int n = width == 16 ? 2 : 1;
    for (int i = 0; i < n; i++) {
        if (dma_ != dma::read) {
            errors_.push_back("remote read ran out in the middle of a word");
            break;
        }
        b[i] = mem_[rsar_];
        rdma_step();
    }
    if (n == 1) return b[0];
    return (dcr_ & dcr_bos) ? static_cast<uint16_t>((b[0] << 8) | b[1])
                            : static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void ns8390::data_write(uint16_t value, int width) {
    data_accesses_++;
    if (dma_ != dma::write) {
        errors_.push_back("data port write without a remote write");
        return;
    }
    if ((width == 16) != ((dcr_ & dcr_wts) != 0)) errors_.push_back("data port width mismatch");
    uint8_t b[2];
    int n = width == 16 ? 2 : 1;
    if (n == 1)
        b[0] = static_cast<uint8_t>(value);
    else if (dcr_ & dcr_bos)
        b[0] = value >> 8, b[1] = value & 0xff;
    else
        b[0] = value & 0xff, b[1] = value >> 8;
    for (int i = 0; i < n; i++) {
        if (dma_ != dma::write) {
            errors_.push_back("remote write ran out in the middle of a word");
            break;
        }
        mem_[rsar_] = b[i];
        rdma_step();
    }
}

} // namespace zk_sim
