// The 16550 UART's registers: offsets from its base port and their fields.
#pragma once

#include <stdint.h>

#include "bit_fields.h"

enum : uint16_t {
    UART_DATA = 0, // transmit and receive; divisor low while the latch is open
    UART_IER = 1,  // interrupt enable; divisor high while the latch is open
    UART_FCR = 2,  // FIFO control (write)
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
};

struct uart_lcr : bit_value<uart_lcr, uint8_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(word_length, 0, 2); // 5 + n data bits
    ZK_BIT_FIELD(two_stop_bits, 2, 1);
    ZK_BIT_FIELD(parity, 3, 3);
    ZK_BIT_FIELD(break_control, 6, 1);
    ZK_BIT_FIELD(divisor_latch, 7, 1);

    // 8 data bits, no parity, one stop bit.
    static constexpr uart_lcr eight_n_one() { return uart_lcr{}.set_word_length(3); }
};

struct uart_mcr : bit_value<uart_mcr, uint8_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(dtr, 0, 1);
    ZK_BIT_FIELD(rts, 1, 1);
    ZK_BIT_FIELD(out1, 2, 1);
    ZK_BIT_FIELD(out2, 3, 1);
    ZK_BIT_FIELD(loopback, 4, 1);
};

struct uart_lsr : bit_value<uart_lsr, uint8_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(data_ready, 0, 1);
    ZK_BIT_FIELD(overrun, 1, 1);
    ZK_BIT_FIELD(parity_error, 2, 1);
    ZK_BIT_FIELD(framing_error, 3, 1);
    ZK_BIT_FIELD(break_received, 4, 1);
    ZK_BIT_FIELD(transmit_holding_empty, 5, 1);
    ZK_BIT_FIELD(transmitter_empty, 6, 1);
    ZK_BIT_FIELD(fifo_error, 7, 1);
};
