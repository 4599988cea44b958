// A 16550 on the fake CPU's ports: registers, divisor latch and what the
// transmitter was handed.
#pragma once

#include <cstdint>
#include <string>

#include "fake_cpu.h"
#include "uart_regs.h"

// The constructor claims eight ports, and the handlers then work on these fields, which tests may
// set or read directly. The handlers hold a pointer to this object and stay registered until
// fake_cpu::reset(), so it must outlive any access to its ports.
struct fake_uart {
    uint16_t base;
    uint8_t lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlm = 0;
    bool ready = true; // transmitter holding register empty
    unsigned lsr_reads = 0;
    std::string sent;

    explicit fake_uart(uint16_t port = 0x3f8) : base(port) {
        fake_cpu::on_port_read(base, base + 7, [this](uint16_t port, int) -> uint32_t {
            switch (port - base) {
            // Offsets 0 and 1 reach the divisor bytes while the latch bit in lcr is set. Otherwise
            // a data read gives 0, as nothing is ever received.
            case UART_DATA: return latched() ? dll : 0;
            case UART_IER: return latched() ? dlm : ier;
            case UART_LCR: return lcr;
            case UART_MCR: return mcr;
            case UART_LSR:
                // Counts polls; with ready false, code waiting for the transmitter keeps polling.
                lsr_reads++;
                return uart_lsr{}
                    .set_transmit_holding_empty(ready)
                    .set_transmitter_empty(ready)
                    .raw();
            default: return 0xff;
            }
        });
        fake_cpu::on_port_write(base, base + 7, [this](uint16_t port, uint32_t value, int) {
            uint8_t v = uint8_t(value);
            switch (port - base) {
            case UART_DATA:
                if (latched())
                    dll = v;
                else
                    sent.push_back(char(v));
                break;
            case UART_IER:
                if (latched())
                    dlm = v;
                else
                    ier = v;
                break;
            case UART_FCR: fcr = v; break;
            case UART_LCR: lcr = v; break;
            case UART_MCR: mcr = v; break;
            default: break;
            }
        });
    }
    // A copy would have no handlers of its own, since the registered ones point at the first
    // object.
    fake_uart(const fake_uart &) = delete;

    bool latched() const { return uart_lcr(lcr).divisor_latch(); }
    // dlm 1 and dll 0x80 give 0x180, which is 384.
    unsigned divisor() const { return unsigned(dlm) << 8 | dll; }
};
