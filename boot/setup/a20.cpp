// Address line 20: free it by whichever way this machine knows, testing
// after each.
#include "setup.h"

#include "console.h"

namespace {

constexpr uint32_t A20_ROUNDS = 255;
constexpr uint32_t A20_SHORT_TEST = 32;
constexpr uint32_t A20_LONG_TEST = 0x200000;

uint8_t in8(uint16_t port) {
    return port_io_table.read8(port);
}
void out8(uint8_t value, uint16_t port) {
    port_io_table.write8(value, port);
}

} // namespace

#if defined(ZK_HOSTED)
// The host tests count the rounds of a machine whose line never comes on
// without running millions of real tests.
int (*a20_test_hook)(uint32_t loops);
#define A20_TEST(loops) (a20_test_hook ? a20_test_hook(loops) : a20_test(loops))
#else
#define A20_TEST(loops) a20_test(loops)
#endif

extern "C" {

// Interrupt vector 0x80 at 0000:0200 is borrowed and given back; without A20
// ffff:0210 is the same dword.
int a20_test(uint32_t loops) {
    uint32_t saved = far_read32(0, 0x200);
    uint32_t ctr = saved;
    int on = 0;
    while (loops--) {
        ctr++;
        far_write32(0, 0x200, ctr);
        io_delay();
        if (far_read32(0xffff, 0x210) != ctr) {
            on = 1;
            break;
        }
    }
    far_write32(0, 0x200, saved);
    return on;
}

int kbc_wait_empty(void) {
    uint32_t absent = 32;
    for (uint32_t round = 0; round < 100000; round++) {
        io_delay();
        uint8_t status = in8(0x64);
        if (status == 0xff) {
            if (!--absent) return -1;
        }
        if (status & 1) {
            io_delay();
            (void)in8(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int a20_enable(void) {
    for (uint32_t round = 0; round < A20_ROUNDS; round++) {
        if (A20_TEST(A20_SHORT_TEST)) return 0;

        bios_regs in;
        bios_regs_init(&in);
        in.ax = 0x2401;
        bios_call(0x15, &in, nullptr);
        if (A20_TEST(A20_SHORT_TEST)) return 0;

        int kbc = kbc_wait_empty();
        if (A20_TEST(A20_SHORT_TEST)) return 0; // a late BIOS

        if (kbc == 0) {
            kbc_wait_empty();
            out8(0xd1, 0x64); // write the output port
            kbc_wait_empty();
            out8(0xdf, 0x60); // A20 on
            kbc_wait_empty();
            out8(0xff, 0x64); // null command, for emulations that need one
            kbc_wait_empty();
            if (A20_TEST(A20_LONG_TEST)) return 0;
        }

        // Bit 0 would reset the machine.
        uint8_t v = in8(0x92);
        out8(uint8_t((v & ~0x03) | 0x02), 0x92);
        if (A20_TEST(A20_LONG_TEST)) return 0;
    }
    return -1;
}
}
