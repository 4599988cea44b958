// Bit-level model of a Silicon Labs C2 target (two-wire debug interface) with its flash
// programming interface, driven through the same line callbacks a C2 board driver offers:
// clock C2CK, bidirectional data C2D.
//
// Timing: the target samples host bits on the rising edge of C2CK and changes its own
// output on the falling edge; a low phase of 20 us or more resets it. Time comes from the
// caller's clock (nanoseconds).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zk_sim {

class c2_target {
  public:
    static constexpr uint8_t reg_device_id = 0x00, reg_revision_id = 0x01;
    static constexpr uint8_t reg_fpctl = 0x02, reg_fpdat = 0xb4;
    static constexpr uint8_t status_in_busy = 0x02, status_out_ready = 0x01;

    struct config {
        uint8_t device_id = 0x0f;
        uint8_t revision_id = 0x01;
        uint32_t flash_size = 8192;
        unsigned wait_low = 0;           // WAIT cycles held low before the target is ready
        unsigned in_busy_reads = 1;      // status reads that show InBusy after an FPDAT write
        unsigned out_ready_reads = 1;    // status reads without OutReady before an answer
        unsigned erase_reads = 5;        // further status reads a device erase takes
        uint64_t enable_ns = 20'000'000; // FPCTL enable sequence to interface ready
        uint8_t ok_status = 0x0d;
        uint8_t bad_address_status = 0x02;
        uint8_t bad_command_status = 0x00;
    };

    // Failures a test can switch on at any time (also from on_frame).
    struct faults {
        bool wait_stuck = false;                   // WAIT never ends
        bool in_busy_stuck = false;                // InBusy never clears
        bool out_ready_stuck = false;              // OutReady never sets
        std::map<uint8_t, uint8_t> command_status; // answer to a flash command instead of OK
        std::optional<uint8_t> operand_status;     // answer after a block address and length
    };

    enum class kind { reset, address_write, address_read, data_read, data_write };
    struct frame {
        kind what;
        uint8_t value; // address written, status read, or first data byte
        unsigned wait_low;
        bool operator==(const frame &) const = default;
    };

    c2_target(config cfg, std::function<uint64_t()> now_ns);

    // Line side, as a board driver's callbacks.
    void c2ck_set(int level);
    void c2d_set(int level);
    void c2d_dir(int dir); // 0: host drives C2D, 1: host releases it
    int c2d_get() const;

    config cfg;
    faults fail;
    std::vector<uint8_t> flash;
    std::function<void(const frame &)> on_frame;

    const std::vector<frame> &frames() const { return frames_; }
    void clear_frames() { frames_.clear(); }
    const std::vector<std::string> &errors() const { return errors_; }
    unsigned strobes() const { return strobes_; }
    unsigned resets() const { return resets_; }
    bool flash_enabled() const { return fpctl_seq_ == 2; }
    uint8_t address_register() const { return ar_; }
    bool target_driving() const { return t_drive_; }
    bool in_frame() const { return phase_ != phase::idle; }

  private:
    enum class phase { idle, ins, addr_in, addr_out, length, data_in, wait, data_out, stop };
    enum class fp { idle, erase1, erase2, erase3, addr_hi, addr_lo, count, rdata, wdata };

    void falling();
    void rising();
    void reset();
    int host_bit();
    void end_frame();
    uint8_t status_read();
    uint8_t reg_read(uint8_t reg);
    void reg_write(uint8_t reg, uint8_t value);
    void fpdat_input(uint8_t b);
    void answer(uint8_t v, unsigned extra = 0);
    bool fp_ready() const;

    std::function<uint64_t()> now_;
    int ck_ = 1;
    uint64_t fell_at_ = 0;
    bool h_drive_ = false;
    int h_level_ = 1;
    bool t_drive_ = false;
    int t_level_ = 1;

    phase phase_ = phase::idle;
    unsigned bits_ = 0;  // bits left in the current field
    unsigned shift_ = 0; // bits taken so far in the field
    uint32_t acc_ = 0;
    unsigned ins_ = 0;
    unsigned length_ = 1;
    unsigned wait_count_ = 0;
    bool wait_ready_ = false;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> in_;
    frame cur_{};

    uint8_t ar_ = 0;
    int fpctl_seq_ = 0;
    uint64_t enabled_at_ = 0;
    unsigned in_busy_left_ = 0;
    bool out_pending_ = false;
    unsigned out_wait_left_ = 0;
    uint8_t out_value_ = 0;
    fp fp_ = fp::idle;
    uint8_t cmd_ = 0;
    uint32_t addr_ = 0;
    unsigned remaining_ = 0;

    std::vector<frame> frames_;
    std::vector<std::string> errors_;
    unsigned strobes_ = 0;
    unsigned resets_ = 0;
};

} // namespace zk_sim
