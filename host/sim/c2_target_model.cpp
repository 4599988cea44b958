#include "c2_target_model.h"

namespace zk_sim {

namespace {
constexpr uint64_t reset_low_ns = 20'000;
constexpr uint64_t strobe_max_low_ns = 5'000;
constexpr uint8_t cmd_erase = 0x03, cmd_read = 0x06, cmd_write = 0x07;
} // namespace

c2_target::c2_target(config c, std::function<uint64_t()> now_ns)
    : cfg(c), flash(c.flash_size, 0xff), now_(std::move(now_ns)) {}

void c2_target::c2ck_set(int level) {
    level = level ? 1 : 0;
    if (level == ck_) return;
    ck_ = level;
    if (level == 0)
        falling();
    else
        rising();
}

void c2_target::c2d_set(int level) {
    h_level_ = level ? 1 : 0;
}

void c2_target::c2d_dir(int dir) {
    h_drive_ = dir == 0;
    if (h_drive_ && t_drive_) errors_.push_back("host drives C2D while the target drives it");
}

int c2_target::c2d_get() const {
    if (t_drive_) return t_level_;
    if (h_drive_) return h_level_;
    return 1; // pulled up
}

void c2_target::falling() {
    fell_at_ = now_();
    bool drive = false;
    int level = 1;
    switch (phase_) {
    case phase::addr_out:
    case phase::data_out:
        drive = true;
        level = (out_[shift_ / 8] >> (shift_ % 8)) & 1;
        break;
    case phase::wait:
        wait_ready_ = !fail.wait_stuck && wait_count_ >= cfg.wait_low;
        drive = true;
        level = wait_ready_ ? 1 : 0;
        break;
    default: break;
    }
    if (drive && !t_drive_ && h_drive_)
        errors_.push_back("target drives C2D while the host drives it");
    t_drive_ = drive;
    t_level_ = level;
}

int c2_target::host_bit() {
    if (!h_drive_) {
        errors_.push_back("host bit sampled while the host does not drive C2D");
        return c2d_get();
    }
    return h_level_;
}

void c2_target::rising() {
    uint64_t low = now_() - fell_at_;
    if (low >= reset_low_ns) {
        reset();
        return;
    }
    if (low > strobe_max_low_ns) errors_.push_back("C2CK low too long for a strobe");
    strobes_++;
    switch (phase_) {
    case phase::idle:
        if (h_drive_) errors_.push_back("host drives C2D during START");
        phase_ = phase::ins;
        bits_ = 2, shift_ = 0, acc_ = 0;
        break;
    case phase::ins:
        acc_ |= static_cast<uint32_t>(host_bit()) << shift_++;
        if (--bits_) break;
        ins_ = acc_;
        shift_ = 0, acc_ = 0;
        if (ins_ == 3) {
            cur_ = {kind::address_write, 0, 0};
            phase_ = phase::addr_in, bits_ = 8;
        } else if (ins_ == 2) {
            cur_ = {kind::address_read, 0, 0};
            out_.assign(1, status_read());
            cur_.value = out_[0];
            phase_ = phase::addr_out, bits_ = 8;
        } else {
            cur_ = {ins_ == 0 ? kind::data_read : kind::data_write, 0, 0};
            phase_ = phase::length, bits_ = 2;
        }
        break;
    case phase::addr_in:
        acc_ |= static_cast<uint32_t>(host_bit()) << shift_++;
        if (--bits_) break;
        ar_ = static_cast<uint8_t>(acc_);
        cur_.value = ar_;
        phase_ = phase::stop;
        break;
    case phase::length:
        acc_ |= static_cast<uint32_t>(host_bit()) << shift_++;
        if (--bits_) break;
        length_ = acc_ + 1;
        shift_ = 0, acc_ = 0;
        wait_count_ = 0;
        if (cur_.what == kind::data_read) {
            phase_ = phase::wait;
        } else {
            in_.clear();
            phase_ = phase::data_in, bits_ = 8 * length_;
        }
        break;
    case phase::data_in:
        acc_ |= static_cast<uint32_t>(host_bit()) << (shift_ % 8);
        shift_++;
        if (shift_ % 8 == 0) {
            in_.push_back(static_cast<uint8_t>(acc_));
            acc_ = 0;
        }
        if (--bits_) break;
        cur_.value = in_[0];
        for (uint8_t b : in_)
            reg_write(ar_, b);
        wait_count_ = 0;
        phase_ = phase::wait;
        break;
    case phase::wait:
        if (!wait_ready_) {
            wait_count_++;
            break;
        }
        cur_.wait_low = wait_count_;
        if (cur_.what == kind::data_read) {
            out_.clear();
            for (unsigned i = 0; i < length_; i++)
                out_.push_back(reg_read(ar_));
            cur_.value = out_[0];
            shift_ = 0;
            phase_ = phase::data_out, bits_ = 8 * length_;
        } else {
            phase_ = phase::stop;
        }
        break;
    case phase::addr_out:
    case phase::data_out:
        shift_++;
        if (--bits_ == 0) phase_ = phase::stop;
        break;
    case phase::stop:
        if (h_drive_) errors_.push_back("host drives C2D during STOP");
        end_frame();
        break;
    }
}

void c2_target::end_frame() {
    phase_ = phase::idle;
    frames_.push_back(cur_);
    if (on_frame) on_frame(cur_);
}

void c2_target::reset() {
    resets_++;
    phase_ = phase::idle;
    t_drive_ = false;
    ar_ = 0;
    fpctl_seq_ = 0;
    in_busy_left_ = 0;
    out_pending_ = false;
    fp_ = fp::idle;
    frame f{kind::reset, 0, 0};
    frames_.push_back(f);
    if (on_frame) on_frame(f);
}

uint8_t c2_target::status_read() {
    uint8_t s = 0;
    if (in_busy_left_ > 0 || fail.in_busy_stuck) s |= status_in_busy;
    if (out_pending_ && out_wait_left_ == 0 && !fail.out_ready_stuck) s |= status_out_ready;
    if (in_busy_left_) in_busy_left_--;
    if (out_pending_ && out_wait_left_) out_wait_left_--;
    return s;
}

bool c2_target::fp_ready() const {
    return fpctl_seq_ == 2 && now_() - enabled_at_ >= cfg.enable_ns;
}

void c2_target::answer(uint8_t v, unsigned extra) {
    out_pending_ = true;
    out_value_ = v;
    out_wait_left_ = cfg.out_ready_reads + extra;
}

uint8_t c2_target::reg_read(uint8_t reg) {
    switch (reg) {
    case reg_device_id: return cfg.device_id;
    case reg_revision_id: return cfg.revision_id;
    case reg_fpctl: return 0;
    case reg_fpdat: {
        if (!out_pending_ || out_wait_left_ > 0 || fail.out_ready_stuck)
            errors_.push_back("FPDAT read without OutReady");
        uint8_t v = out_value_;
        out_pending_ = false;
        if (fp_ == fp::rdata) {
            if (remaining_ > 0) {
                answer(flash[addr_++]);
                remaining_--;
            }
            if (remaining_ == 0) fp_ = fp::idle;
        }
        return v;
    }
    default: return 0;
    }
}

void c2_target::reg_write(uint8_t reg, uint8_t v) {
    if (reg == reg_fpctl) {
        // The interface unlocks on 0x02 followed by 0x01.
        if (v == 0x02)
            fpctl_seq_ = 1;
        else if (v == 0x01 && fpctl_seq_ == 1)
            fpctl_seq_ = 2, enabled_at_ = now_();
        else
            fpctl_seq_ = 0;
        return;
    }
    if (reg != reg_fpdat) return;
    if (in_busy_left_ > 0 || fail.in_busy_stuck) {
        errors_.push_back("FPDAT written while InBusy");
        return;
    }
    in_busy_left_ = cfg.in_busy_reads;
    out_pending_ = false;
    if (!fp_ready()) {
        errors_.push_back("FPDAT written before the flash interface is enabled");
        return;
    }
    fpdat_input(v);
}

void c2_target::fpdat_input(uint8_t b) {
    auto status_for = [&](uint8_t cmd) {
        auto it = fail.command_status.find(cmd);
        return it == fail.command_status.end() ? cfg.ok_status : it->second;
    };
    switch (fp_) {
    case fp::idle: {
        cmd_ = b;
        if (b != cmd_erase && b != cmd_read && b != cmd_write) {
            answer(cfg.bad_command_status);
            return;
        }
        uint8_t st = status_for(b);
        answer(st);
        if (st == cfg.ok_status) fp_ = b == cmd_erase ? fp::erase1 : fp::addr_hi;
        return;
    }
    case fp::erase1:
    case fp::erase2:
    case fp::erase3: {
        static constexpr uint8_t arm[3] = {0xde, 0xad, 0xa5};
        int i = fp_ == fp::erase1 ? 0 : fp_ == fp::erase2 ? 1 : 2;
        if (b != arm[i]) {
            errors_.push_back("wrong erase arming byte");
            fp_ = fp::idle;
            return;
        }
        if (i < 2) {
            fp_ = i == 0 ? fp::erase2 : fp::erase3;
            return;
        }
        flash.assign(flash.size(), 0xff);
        answer(cfg.ok_status, cfg.erase_reads);
        fp_ = fp::idle;
        return;
    }
    case fp::addr_hi:
        addr_ = static_cast<uint32_t>(b) << 8;
        fp_ = fp::addr_lo;
        return;
    case fp::addr_lo:
        addr_ |= b;
        fp_ = fp::count;
        return;
    case fp::count: {
        remaining_ = b ? b : 256; // a count of 0 means 256 bytes
        uint8_t st = addr_ + remaining_ <= flash.size() ? cfg.ok_status : cfg.bad_address_status;
        if (st == cfg.ok_status && fail.operand_status) st = *fail.operand_status;
        answer(st);
        fp_ = st != cfg.ok_status ? fp::idle : cmd_ == cmd_read ? fp::rdata : fp::wdata;
        return;
    }
    case fp::rdata:
        errors_.push_back("FPDAT written during a block read");
        fp_ = fp::idle;
        return;
    case fp::wdata:
        flash[addr_++] &= b; // programming only clears bits
        if (--remaining_ == 0) {
            answer(cfg.ok_status);
            fp_ = fp::idle;
        }
        return;
    }
}

} // namespace zk_sim
