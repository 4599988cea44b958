// Disk parameters of BIOS drives 0x80-0x8f and their MBR signatures.
#include "setup.h"

#include "boot_string.h"

namespace {

constexpr uint8_t FIRST_DRIVE = 0x80;
constexpr uint32_t DRIVES = 16;
constexpr uint32_t SECTOR_MIN = 512;

void clear(void *p, uint32_t n) {
    uint8_t *b = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i < n; i++)
        b[i] = 0;
}

bool probe_drive(uint8_t drive, edd_record &r) {
    clear(&r, sizeof r);
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x41;
    in.bx = 0x55aa;
    in.dl = drive;
    bios_call(0x13, &in, &out);
    if ((out.eflags & EFLAGS_CF) || out.bx != 0xaa55) return false;
    r.device = drive;
    r.version = out.ah;
    r.interface_support = out.cx;

    r.params[0] = 0x4a;
    bios_regs_init(&in);
    in.ah = 0x48;
    in.dl = drive;
    in.si = setup_off(r.params);
    bios_call(0x13, &in, nullptr);

    bios_regs_init(&in);
    in.ah = 0x08;
    in.dl = drive;
    in.es = 0;
    in.di = 0;
    bios_call(0x13, &in, &out);
    if (!(out.eflags & EFLAGS_CF)) {
        r.legacy_max_cylinder = uint16_t(out.ch + ((out.cl & 0xc0) << 2));
        r.legacy_max_head = out.dh;
        r.legacy_sectors_per_track = out.cl & 0x3f;
    }
    return true;
}

// Sector 0 of the drive into the heap; its signature word, or false.
bool read_mbr(uint8_t drive, uint32_t sector_size, uint32_t *signature, bool *marked) {
    const boot_block &b = setup_block();
    if (!(b.header.load_flags & LOAD_FLAG_HEAP_END_SET)) return false;
    // Less than a sector would still take a whole one, and 0x1fe is read.
    if (sector_size < SECTOR_MIN) sector_size = SECTOR_MIN;
    uint32_t base = uint32_t(setup_segment()) << 4;
    uint32_t start = base + setup_heap_start();
    uint32_t aligned = (start + sector_size - 1) / sector_size * sector_size;
    uint32_t offset = aligned - base;
    // Both the loader's limit and the setup's own, which spares the stack.
    uint32_t limit = b.header.setup_heap_end < heap_end ? b.header.setup_heap_end : heap_end;
    if (offset + sector_size > limit) return false;

    uint8_t *buffer = setup_at(offset);
    clear(buffer, sector_size);
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x0201;
    in.cx = 0x0001;
    in.dh = 0;
    in.dl = drive;
    in.bx = uint16_t(offset);
    bios_call(0x13, &in, &out);
    if (out.eflags & EFLAGS_CF) return false;
    memcpy(signature, buffer + 0x1b8, 4);
    uint16_t mark;
    memcpy(&mark, buffer + 0x1fe, 2);
    *marked = mark == 0xaa55;
    return true;
}

} // namespace

extern "C" void setup_query_edd(void) {
    boot_block &b = setup_block();
    bool probe = true, mbr = true, quiet = true;
    if (setup_cmdline_reachable()) {
        char value[8];
        if (setup_find_option("edd", value, sizeof value) > 0) {
            if (!strcmp(value, "skipmbr") || !strcmp(value, "skip"))
                mbr = false;
            else if (!strcmp(value, "off"))
                probe = false;
        }
        if (!probe) return;
        quiet = setup_find_flag("quiet") != 0;
    }
    if (!quiet) setup_puts("Probing EDD (edd=off to disable)... ");

    edd_record &r = setup_area.edd;
    for (uint32_t i = 0; i < DRIVES; i++) {
        uint8_t drive = uint8_t(FIRST_DRIVE + i);
        if (probe_drive(drive, r) && b.edd_count < EDD_TABLE_MAX) {
            memcpy(&b.edd_table[b.edd_count], &r, sizeof r);
            b.edd_count++;
        }
        if (!mbr) continue;
        uint16_t sector_size;
        memcpy(&sector_size, r.params + 0x18, 2);
        uint32_t signature;
        bool marked = false;
        if (!read_mbr(drive, sector_size ? sector_size : SECTOR_MIN, &signature, &marked)) continue;
        b.mbr_signatures[i] = signature;
        if (marked) b.mbr_signature_count = uint8_t(i + 1);
    }
    if (!quiet) setup_puts("ok\n");
}
