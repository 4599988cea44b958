// What the boot path told the kernel about its devices: the screen record,
// every boot_data_entry (PCI ROM records with a CRC32 of the ROM), and the
// Command registers of PCI-to-PCI bridges and the functions behind them,
// read through the configuration ports.
#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "com1.h"

#pragma GCC visibility push(hidden)
// Prints the screen record, the boot-data chain and the PCI bridges to COM1, in that order,
// without marking the run as failed for what it finds. The first two parts read memory, starting
// from fields of the boot block; chain links are followed as found, so they are bounded by the 4
// GiB limit and a step count. The bridge scan asks the hardware instead: it selects a register
// through port 0xcf8 and reads it at 0xcfc, so the two accesses must stay paired.
extern "C" void report_devices(const boot_block &b);
#pragma GCC visibility pop

namespace {

constexpr uint64_t four_gib = 0x100000000;

uint32_t inl(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

// Bit 31 enables the access, and the low two offset bits are dropped because the port pair
// addresses whole dwords. Device 3 on bus 0 with offset 0x18 gives 0x80001818.
uint32_t config_read32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    com1::outl(0xcf8, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
    return inl(0xcfc);
}

// Offset 0x0a reads the dword at 0x08 and shifts it by 16; offset 0x04 needs no shift.
uint16_t config_read16(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
    return uint16_t(config_read32(bus, device, function, offset) >> ((offset & 2) * 8));
}

uint32_t crc32(const volatile uint8_t *p, uint64_t n) {
    uint32_t crc = 0xffffffffu;
    for (uint64_t i = 0; i < n; i++) {
        crc ^= p[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void field(const char *name, uint32_t size, uint32_t position) {
    com1::key(name);
    com1::write_dec(size);
    com1::write(" at ");
    com1::write_dec(position);
    com1::write("\n");
}

void report_display(const display_info &s) {
    com1::line_hex("display-video-type", s.video_type);
    com1::key("display-resolution");
    com1::write_dec(s.fb_width);
    com1::write("x");
    com1::write_dec(s.fb_height);
    com1::write("\n");
    com1::line_hex("display-depth", s.fb_depth);
    com1::line_hex("display-line-length", s.fb_line_length);
    // The high half is widened before the shift, so a base above 4 GiB keeps its upper bits.
    com1::line_hex("display-base", s.fb_base_low | uint64_t(s.fb_base_high) << 32);
    com1::line_hex("display-size", s.fb_size);
    com1::line_hex("display-pages", s.fb_pages);
    com1::line_hex("display-capabilities", s.fb_capabilities);
    field("display-red", s.red_size, s.red_pos);
    field("display-green", s.green_size, s.green_pos);
    field("display-blue", s.blue_size, s.blue_pos);
    field("display-reserved", s.reserved_size, s.reserved_pos);
}

uint64_t load64(const volatile uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void report_pci_rom(const volatile uint8_t *d, uint32_t length) {
    uint64_t rom_length = load64(d + 8);
    com1::write("pci-rom: vendor ");
    com1::write_hex(d[0] | d[1] << 8);
    com1::write(" device ");
    com1::write_hex(d[2] | d[3] << 8);
    com1::write(" length ");
    com1::write_hex(rom_length);
    com1::write(" location ");
    com1::write_dec(uint32_t(load64(d + 0x10)));
    com1::write(":");
    com1::write_dec(uint32_t(load64(d + 0x18)));
    com1::write(":");
    com1::write_dec(uint32_t(load64(d + 0x20)));
    com1::write(".");
    com1::write_dec(uint32_t(load64(d + 0x28)));
    com1::write(" crc32 ");
    // The CRC reads rom_length bytes, but the caller bounded only length. An entry of 0x1030 bytes
    // must therefore hold a ROM of exactly 0x1000.
    if (rom_length + 0x30 != length) {
        com1::write("(length mismatch)\n");
        return;
    }
    com1::write_hex(crc32(d + 0x30, rom_length));
    com1::write("\n");
}

void report_boot_data(uint64_t at) {
    // A chain that loops back on itself ends after 64 entries.
    for (unsigned n = 0; at && n < 64; n++) {
        if (at + 16 > four_gib) {
            com1::write("boot-data: (not mapped)\n");
            return;
        }
        auto *e = reinterpret_cast<const volatile boot_data_entry *>(at);
        uint32_t type = e->type, length = e->length;
        com1::write("boot-data: type ");
        com1::write_dec(type);
        com1::write(" length ");
        com1::write_hex(length);
        com1::write("\n");
        // The payload must hold the 0x30 bytes of fixed fields and end no higher than 4 GiB. A
        // record that fails this keeps its type and length line, and the walk goes on.
        if (type == BOOT_DATA_PCI_ROM && length >= 0x30 && at + 16 + length <= four_gib)
            report_pci_rom(reinterpret_cast<const volatile uint8_t *>(at + 16), length);
        at = e->next;
    }
}

void report_function(const char *kind, uint32_t bus, uint32_t device, uint32_t function) {
    com1::write(kind);
    com1::write(": ");
    com1::write_dec(bus);
    com1::write(":");
    com1::write_dec(device);
    com1::write(".");
    com1::write_dec(function);
    com1::write(" id ");
    com1::write_hex(config_read32(bus, device, function, 0));
    com1::write(" class ");
    com1::write_hex(config_read16(bus, device, function, 0x0a));
    com1::write(" command ");
    com1::write_hex(config_read16(bus, device, function, 0x04));
    com1::write("\n");
}

// Bridges on bus 0 and the functions on their secondary buses.
void report_bridges() {
    for (uint32_t device = 0; device < 32; device++) {
        // A function that is not there reads as all ones.
        if (config_read16(0, device, 0, 0) == 0xffff) continue;
        if (config_read16(0, device, 0, 0x0a) != 0x0604) continue;
        report_function("pci-bridge", 0, device, 0);
        // The dword at 0x18 holds the primary, secondary and subordinate bus numbers from the low
        // byte up: 0x00020100 gives secondary bus 1.
        uint32_t secondary = (config_read32(0, device, 0, 0x18) >> 8) & 0xff;
        // Zero means no bus was assigned, and scanning it would list bus 0 as if it lay behind the
        // bridge.
        if (secondary == 0) continue;
        for (uint32_t d = 0; d < 32; d++)
            for (uint32_t f = 0; f < 8; f++)
                if (config_read16(secondary, d, f, 0) != 0xffff)
                    report_function("pci-behind-bridge", secondary, d, f);
    }
}

} // namespace

extern "C" void report_devices(const boot_block &b) {
    report_display(b.screen);
    report_boot_data(b.header.boot_data_head);
    report_bridges();
}
