// What the UEFI stub handed over in the firmware's configuration tables,
// read in the layout the loader signature names: the RAM disk record, the
// seed table, the TPM event log copy, and the memory-overwrite request
// through the runtime services.
#include "efi_report.h"

#include "com1.h"

namespace {

// Finds tables by GUID in the UEFI system table and prints what they hold to COM1.
// report_stub_tables is the entry; each report searches the configuration tables afresh through
// find_table, with offsets chosen by the wide flag, and prints "none" when its GUID is missing.
// Firmware memory is read through get8 and the wider readers built on it. The memory-overwrite
// report differs: it calls into the firmware, and so runs for 64-bit firmware only. crc32_of is
// independent of the tables and serves the kernel's initrd report.
struct guid_bytes {
    uint8_t b[16];
};

// In UEFI GUID byte order.
constexpr guid_bytes initrd_media_guid = {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac,
                                           0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr guid_bytes rng_seed_guid = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81,
                                       0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid_bytes tpm_log_guid = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67,
                                      0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr guid_bytes mor_guid = {{0xbe, 0x39, 0x09, 0xe2, 0xd4, 0x32, 0xbe, 0x41, 0xa1, 0x50, 0x89,
                                  0x7f, 0x85, 0xd4, 0x98, 0x29}};

uint8_t get8(uint64_t a) {
    return *reinterpret_cast<const volatile uint8_t *>(a);
}
// Built from single bytes, low byte first, so the address needs no alignment. The event log
// depends on this, as it starts at an odd offset, nine bytes into its table.
uint16_t get16(uint64_t a) {
    return uint16_t(get8(a) | get8(a + 1) << 8);
}
uint32_t get32(uint64_t a) {
    return get16(a) | uint32_t(get16(a + 2)) << 16;
}
uint64_t get64(uint64_t a) {
    return get32(a) | uint64_t(get32(a + 4)) << 32;
}

bool same_guid(uint64_t a, const guid_bytes &g) {
    for (int i = 0; i < 16; i++)
        if (get8(a + i) != g.b[i]) return false;
    return true;
}

void write_bytes(uint64_t a, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        uint8_t c = get8(a + i);
        com1::put("0123456789abcdef"[c >> 4]);
        com1::put("0123456789abcdef"[c & 0xf]);
    }
}

// The table's address, or 0; the system table in the firmware's layout.
uint64_t find_table(uint64_t systab, bool wide, const guid_bytes &g) {
    uint64_t count = wide ? get64(systab + 0x68) : get32(systab + 0x40);
    uint64_t tables = wide ? get64(systab + 0x70) : get32(systab + 0x44);
    // An entry is a 16-byte GUID followed by a pointer of the firmware's width, so 16 + 8 or 16 +
    // 4 bytes.
    uint64_t stride = wide ? 24 : 20;
    // The cap ends the search when the count is absurdly large.
    for (uint64_t i = 0; i < count && i < 1024; i++) {
        uint64_t entry = tables + i * stride;
        if (same_guid(entry, g)) return wide ? get64(entry + 16) : get32(entry + 16);
    }
    return 0;
}

void report_initrd_table(uint64_t systab, bool wide) {
    uint64_t t = find_table(systab, wide, initrd_media_guid);
    com1::key("initrd-table");
    if (!t) {
        com1::write("none\n");
        return;
    }
    com1::write("base ");
    com1::write_hex(get64(t));
    com1::write(" size ");
    com1::write_hex(get64(t + 8));
    com1::write("\n");
}

void report_seed_table(uint64_t systab, bool wide) {
    uint64_t t = find_table(systab, wide, rng_seed_guid);
    com1::key("rng-seed-table");
    if (!t) {
        com1::write("none\n");
        return;
    }
    uint32_t size = get32(t);
    com1::write("size ");
    com1::write_dec(size);
    com1::write(" head ");
    // A seed shorter than 16 bytes is printed whole, and an empty one leaves the head blank.
    write_bytes(t + 4, size < 16 ? size : 16);
    com1::write("\n");
}

constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint32_t EV_EVENT_TAG = 6;

// Each tagged event of a crypto-agile log: PCR, id, text and SHA-256 digest.
void report_tagged_events(uint64_t log, uint64_t size) {
    uint64_t end = log + size;
    if (size < 32) return;
    // The log opens with an event in the older format: PCR, type, a 20-byte SHA-1 digest and a
    // data size, 4 + 4 + 20 + 4 = 32 bytes. Its data is the table of digest algorithms.
    uint64_t spec = log + 32;
    uint32_t spec_size = get32(log + 28);
    uint32_t algorithms = get32(spec + 24);
    // Each algorithm takes four bytes after the first 28, so two need a spec_size of at least 36.
    // The 64-bit product keeps a huge count from wrapping past the test.
    if (28 + 4ull * algorithms > spec_size) return;
    uint64_t e = spec + spec_size;
    while (e + 12 <= end) {
        uint32_t pcr = get32(e), type = get32(e + 4), count = get32(e + 8);
        uint64_t p = e + 12, sha256 = 0;
        for (uint32_t d = 0; d < count && p + 2 <= end; d++) {
            uint16_t alg = get16(p);
            p += 2;
            uint32_t k = 0;
            for (; k < algorithms; k++)
                if (get16(spec + 28 + 4 * k) == alg) break;
            // An event does not store its digest lengths; they come from the algorithm table. With
            // an unlisted algorithm the next digest cannot be located, so the walk stops.
            if (k == algorithms) return;
            // Noted before p moves on, so it points at the digest itself.
            if (alg == TPM_ALG_SHA256) sha256 = p;
            p += get16(spec + 28 + 4 * k + 2);
        }
        if (p + 4 > end) return;
        uint32_t data_size = get32(p);
        uint64_t data = p + 4;
        if (data + data_size > end) return;
        if (type == EV_EVENT_TAG && data_size >= 8) {
            uint32_t text_size = get32(data + 4);
            com1::write("tpm-event: pcr ");
            com1::write_dec(pcr);
            com1::write(" id ");
            com1::write_hex(get32(data));
            com1::write(" text ");
            // Both sizes bound the text: with data_size 20 and text_size 100, at most 12 bytes are
            // read.
            for (uint32_t i = 0; i < text_size && 8 + i < data_size; i++) {
                uint8_t c = get8(data + 8 + i);
                // Zero bytes are dropped, so a terminator does not show up as '?'.
                if (c) com1::put(c >= 0x20 && c < 0x7f ? char(c) : '?');
            }
            com1::write(" sha256 ");
            if (sha256)
                write_bytes(sha256, 32);
            else
                com1::write("-");
            com1::write("\n");
        }
        // Even an event with no digests and no data moves e forward by 16 bytes, so the loop ends.
        e = data + data_size;
    }
}

void report_tpm_log(uint64_t systab, bool wide) {
    uint64_t t = find_table(systab, wide, tpm_log_guid);
    com1::key("tpm-log");
    if (!t) {
        com1::write("none\n");
        return;
    }
    uint32_t size = get32(t), final_bytes = get32(t + 4);
    uint8_t format = get8(t + 8);
    com1::write("format ");
    com1::write_dec(format);
    com1::write(" size ");
    com1::write_hex(size);
    com1::write(" final-events ");
    com1::write_hex(final_bytes);
    com1::write("\n");
    // Format 2 is the crypto-agile layout that the walk understands; any other format gets only
    // the summary line.
    if (format == 2) report_tagged_events(t + 9, size);
}

using get_variable_fn = uint64_t(__attribute__((ms_abi)) *)(const uint16_t *, const void *,
                                                             uint32_t *, uint64_t *, void *);

// Runtime services in physical mode: the stub never changes their map.
void report_memory_overwrite(uint64_t systab) {
    static const uint16_t name[] = {'M', 'e', 'm', 'o', 'r', 'y', 'O', 'v', 'e', 'r', 'w',
                                    'r', 'i', 't', 'e', 'R', 'e', 'q', 'u', 'e', 's', 't',
                                    'C', 'o', 'n', 't', 'r', 'o', 'l', 0};
    uint64_t rt = get64(systab + 0x58);
    com1::key("memory-overwrite-request");
    if (!rt) {
        com1::write("no runtime services\n");
        return;
    }
    // GetVariable follows the 24-byte table header and six 8-byte pointers: 24 + 48 = 0x48. The
    // type carries ms_abi because 64-bit UEFI uses that calling convention.
    auto get_variable = reinterpret_cast<get_variable_fn>(get64(rt + 0x48));
    uint8_t value[8] = {};
    // Passes the buffer's capacity in and brings the variable's length back.
    uint64_t size = sizeof(value);
    uint32_t attributes = 0;
    uint64_t status = get_variable(name, &mor_guid, &attributes, &size, value);
    // EFI_NOT_FOUND: the error bit 63 with code 14.
    if (status == 0x800000000000000eull) {
        com1::write("absent\n");
    } else if (status != 0) {
        com1::write("status ");
        com1::write_hex(status);
        com1::write("\n");
    } else {
        com1::write("size ");
        com1::write_dec(uint32_t(size));
        com1::write(" value ");
        com1::write_hex(value[0]);
        com1::write(" attributes ");
        com1::write_hex(attributes);
        com1::write("\n");
    }
}

} // namespace

// Plain CRC-32 with initial and final inversion: the ASCII digits 1 to 9 give 0xcbf43926, and a
// size of zero gives 0.
uint32_t crc32_of(uint64_t address, uint64_t size) {
    uint32_t crc = 0xffffffffu;
    for (uint64_t i = 0; i < size; i++) {
        crc ^= get8(address + i);
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void report_stub_tables(uint64_t system_table, bool wide) {
    if (!system_table || system_table >= 0x100000000ull) return;
    report_initrd_table(system_table, wide);
    report_seed_table(system_table, wide);
    report_tpm_log(system_table, wide);
    // The call offsets fit the 64-bit system table, and long-mode code cannot directly call 32-bit
    // firmware.
    if (wide) report_memory_overwrite(system_table);
}
