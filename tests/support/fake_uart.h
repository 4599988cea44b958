// A 16550 on the fake CPU's ports: registers, divisor latch and what the
// transmitter was handed.
#pragma once

#include <cstdint>
#include <string>

#include "fake_cpu.h"

struct fake_uart {
    uint16_t base;
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
    bool ready = true; // transmitter holding register empty
    unsigned lsr_reads = 0;
    std::string sent;

    explicit fake_uart(uint16_t port = 0x3f8) : base(port) {
        fake_cpu::on_port_read(base, base + 7, [this](uint16_t port, int) -> uint32_t {
            switch (port - base) {
            case 0: return (lcr & 0x80) ? dll : 0;
            case 1: return (lcr & 0x80) ? dlm : ier;
            case 3: return lcr;
            case 4: return mcr;
            case 5: lsr_reads++; return ready ? 0x60 : 0x00;
            default: return 0xff;
            }
        });
        fake_cpu::on_port_write(base, base + 7, [this](uint16_t port, uint32_t value, int) {
            uint8_t v = uint8_t(value);
            switch (port - base) {
            case 0:
                if (lcr & 0x80)
                    dll = v;
                else
                    sent.push_back(char(v));
                break;
            case 1:
                if (lcr & 0x80)
                    dlm = v;
                else
                    ier = v;
                break;
            case 2: fcr = v; break;
            case 3: lcr = v; break;
            case 4: mcr = v; break;
            default: break;
            }
        });
    }
    fake_uart(const fake_uart &) = delete;

    unsigned divisor() const { return unsigned(dlm) << 8 | dll; }
};
