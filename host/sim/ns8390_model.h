// Register-level model of an NS8390 network interface controller on an NE2000-style card:
// registers at I/O base + 0x00..0x0f, the remote-DMA data port at + 0x10, the reset port at
// + 0x1f, and 64 KiB of card memory behind the local and remote DMA channels.
//
// The wire side is driven by the test: frames arrive through receive() (address filter,
// ring written at CURR with wrap-around, overflow at BNRY) and transmissions started by the
// driver finish when the test calls complete_tx() with the transmit status it wants.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zk_sim {

class ns8390 {
  public:
    static constexpr uint16_t data_port = 0x10;
    static constexpr uint16_t reset_port = 0x1f;
    static constexpr uint16_t port_span = 0x20;

    // One register access, with the page selected in CR at the time.
    struct reg_access {
        bool write;
        int page;
        uint8_t reg;
        uint8_t value;
        bool operator==(const reg_access &) const = default;
    };

    ns8390();

    // Board decode, offset from the card's I/O base; width 8 or 16 (16 only on the data port).
    uint32_t port_read(uint16_t offset, int width);
    void port_write(uint16_t offset, uint32_t value, int width);

    uint8_t read_reg(uint8_t reg);
    void write_reg(uint8_t reg, uint8_t value);
    uint16_t data_read(int width);
    void data_write(uint16_t value, int width);
    // Hardware reset (reset port or power-on).
    void hw_reset();

    // Wire side. receive() applies the address filter and chooses the status itself;
    // store_frame() puts a frame into the ring with the given status, as a chip set to save
    // errored frames would. Both return true when the frame was written to the ring.
    bool receive(const std::vector<uint8_t> &frame);
    bool store_frame(const std::vector<uint8_t> &frame, uint8_t status);
    bool transmitting() const { return tx_active_; }
    const std::vector<uint8_t> &pending_tx() const { return tx_frame_; }
    // Ends the transmission in progress with this transmit status (TSR). ISR gets PTX when
    // the status has 0x01, TXE when it has 0x08 or 0x20 or lacks 0x01; isr overrides that.
    void complete_tx(uint8_t tsr, std::optional<uint8_t> isr = std::nullopt);
    // With a value, every transmission completes at once with it.
    void set_auto_complete(std::optional<uint8_t> tsr) { auto_complete_ = tsr; }
    // Frames that left on the wire, in order; loopback transmissions are kept apart.
    const std::vector<std::vector<uint8_t>> &wire() const { return wire_; }
    const std::vector<std::vector<uint8_t>> &looped_back() const { return loopback_; }
    // Tally counters: 0 frame alignment, 1 CRC, 2 missed frames.
    void count_tally(int which, unsigned n);
    uint8_t tally(int which) const { return cntr_[which]; }

    // Interrupt output: ISR & IMR, tracked on every change.
    bool irq() const { return (isr() & imr_ & 0x7f) != 0; }
    void on_irq_change(std::function<void(bool)> fn) { irq_hook_ = std::move(fn); }

    // Inspection and test set-up without going through the registers.
    std::array<uint8_t, 65536> &memory() { return mem_; }
    uint8_t cr() const;
    uint8_t isr() const { return isr_ | (stopped_ ? 0x80 : 0); }
    uint8_t imr() const { return imr_; }
    uint8_t pstart() const { return pstart_; }
    uint8_t pstop() const { return pstop_; }
    uint8_t bnry() const { return bnry_; }
    uint8_t curr() const { return curr_; }
    uint8_t tpsr() const { return tpsr_; }
    uint16_t tbcr() const { return tbcr_; }
    uint8_t rcr() const { return rcr_; }
    uint8_t tcr() const { return tcr_; }
    uint8_t dcr() const { return dcr_; }
    uint8_t rsr() const { return rsr_; }
    uint16_t rsar() const { return rsar_; }
    uint16_t rbcr() const { return rbcr_; }
    uint8_t par(int i) const { return par_[i]; }
    uint8_t mar(int i) const { return mar_[i]; }
    bool started() const { return !stopped_; }
    void set_curr(uint8_t page) { curr_ = page; }
    void set_bnry(uint8_t page) { bnry_ = page; }
    void raise_isr(uint8_t bits);
    // Hash index (0-63) the chip uses for a multicast destination.
    static unsigned multicast_hash(const uint8_t *addr);

    const std::vector<reg_access> &log() const { return log_; }
    void clear_log() { log_.clear(); }
    // Misuse the chip would not survive gracefully (data port without remote DMA, ...).
    const std::vector<std::string> &errors() const { return errors_; }
    unsigned data_port_accesses() const { return data_accesses_; }
    unsigned overflows() const { return overflows_; }

  private:
    enum class dma { idle, read, write };

    int page() const { return page_; }
    void write_cr(uint8_t v);
    void start_tx();
    void finish_tx(uint8_t tsr, uint8_t isr_bits);
    void update_irq();
    bool accepts(const std::vector<uint8_t> &frame) const;
    void miss();
    uint16_t ring_next(uint16_t addr) const;
    void rdma_step();

    std::array<uint8_t, 65536> mem_{};
    int page_ = 0;
    bool stopped_ = true;
    uint8_t rd_ = 0x20;
    uint8_t isr_ = 0;
    uint8_t imr_ = 0;
    uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, curr_ = 0, tpsr_ = 0;
    uint16_t tbcr_ = 0;
    uint8_t rcr_ = 0, tcr_ = 0, dcr_ = 0, rsr_ = 0, tsr_ = 0, ncr_ = 0;
    uint16_t rsar_ = 0, rbcr_ = 0, crda_ = 0;
    uint8_t par_[6]{}, mar_[8]{};
    uint8_t cntr_[3]{};
    dma dma_ = dma::idle;
    bool rx_blocked_ = false;
    bool tx_active_ = false;
    bool tx_loopback_ = false;
    std::vector<uint8_t> tx_frame_;
    std::optional<uint8_t> auto_complete_;
    std::vector<std::vector<uint8_t>> wire_, loopback_;
    std::function<void(bool)> irq_hook_;
    bool irq_level_ = false;
    std::vector<reg_access> log_;
    std::vector<std::string> errors_;
    unsigned data_accesses_ = 0;
    unsigned overflows_ = 0;
};

} // namespace zk_sim
