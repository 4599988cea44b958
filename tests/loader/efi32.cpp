// The loader's efi32 mode: a minimal 32-bit UEFI firmware. It lays the PE
// image out at the load address, builds a 32-bit system table whose few
// services report over COM1, and enters the image's 32-bit PE entry (cdecl)
// or its 32-bit handover entry. Exit reports the status, whether memory
// the image does not own kept its canary and whether CR3 (the image's own
// identity map) lies inside the image, then ends QEMU.
#include "efi32.h"

#include "com1.h"
#include "efi.h"
#include <stddef.h>

extern "C" void *memset(void *, int, size_t);
extern "C" void *memcpy(void *, const void *, size_t);

namespace {

// Floor of the canary range: canary_start never lies below it, and canary_end is this plus
// SizeOfImage.
constexpr uint32_t MIN_OUTPUT = 0x1000000;
constexpr uint32_t CANARY = 0x5ac3a55a;
constexpr uint32_t IMAGE_HANDLE = 0x1a2b3c40;

// Set by run_efi32 before it enters the image. The firmware services read them as globals because
// the image calls those services with firmware arguments only.
uint32_t image_start, image_end, canary_start, canary_end;
uint32_t handle_protocol_status;

alignas(16) efi_system_table_layout<uint32_t> system_table;
alignas(16) efi_boot_services_layout<uint32_t> boot_services;
alignas(16) uint32_t runtime_services[32];
alignas(16) efi_simple_text_output_layout<uint32_t> con_out;

template <typename T> uint32_t routine(T *fn) {
    return uint32_t(uintptr_t(fn));
}

// An empty range (canary_start >= canary_end) counts as intact. That happens whenever the image
// loads at or above MIN_OUTPUT.
bool canary_intact() {
    for (uint32_t a = canary_start; a < canary_end; a += 4)
        if (*reinterpret_cast<volatile uint32_t *>(uintptr_t(a)) != CANARY) return false;
    return true;
}

uint32_t read_cr3() {
    uint32_t v;
    asm volatile("movl %%cr3, %0" : "=r"(v));
    return v;
}

extern "C" {

// Converts UTF-16 to one byte per unit: carriage returns are dropped and units from 0x80 up print
// as '?'. The result is always 0, success.
uint32_t efi32_output_string(uint32_t, const uint16_t *text) {
    for (; *text; ++text)
        if (*text != '\r') com1::put(char(*text < 0x80 ? *text : '?'));
    return 0;
}

uint32_t efi32_handle_protocol(uint32_t, const void *, uint32_t *) {
    return handle_protocol_status;
}

[[noreturn]] uint32_t efi32_exit(uint32_t handle, uint32_t status, uint32_t, uint32_t) {
    com1::line_hex("efi32-exit-handle", handle);
    com1::line_hex("efi32-exit-status", status);
    com1::line_text("efi32-canary", canary_intact() ? "intact" : "damaged");
    // The low 12 bits of CR3 hold flags, not address, so they are cleared before the range test.
    uint32_t cr3 = read_cr3() & ~0xfffu;
    com1::line_hex("efi32-cr3", cr3);
    com1::line_text("efi32-cr3-in-image", cr3 >= image_start && cr3 < image_end ? "yes" : "no");
    com1::debug_exit(0);
}

// Fills every table slot without a real service. It takes no parameters, which works for any call
// signature because it never returns to the caller.
[[noreturn]] uint32_t efi32_unexpected() {
    com1::write("efi32: unexpected firmware call\n");
    com1::debug_exit(3);
}

} // extern "C"

uint16_t u16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
// Reads byte by byte, so p needs no alignment. The top byte is widened first because shifting it
// as an int could reach the sign bit.
uint32_t u32(const uint8_t *p) {
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

// A section name fills 8 bytes and has no terminator when all are used. ".compat" has 7
// characters, so its match ends on the zero at index 7.
bool same_name(const uint8_t *field, const char *name) {
    for (uint32_t i = 0; i < 8; ++i) {
        if (field[i] != uint8_t(name[i])) return false;
        if (!name[i]) return true;
    }
    return true;
}

void fill_unexpected(uint32_t *slots, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        slots[i] = routine(efi32_unexpected);
}

} // namespace

void run_efi32(const uint8_t *image, uint32_t size, const efi32_options &opt, boot_block *block) {
    if (size < 0x40 || image[0] != 'M' || image[1] != 'Z') loader_fail("efi32: image is not PE");
    uint32_t pe = u32(image + 0x3c);
    // size is at least 0x40 here, so size - 24 cannot wrap.
    if (pe > size - 24 || u32(image + pe) != 0x00004550) loader_fail("efi32: no PE signature");
    uint32_t sections = u16(image + pe + 6);
    // The 4-byte signature and the 20-byte file header come before the optional header.
    uint32_t optional = pe + 24;
    uint32_t optional_size = u16(image + pe + 20);
    uint32_t size_of_image = u32(image + optional + 56);
    uint32_t table = optional + optional_size;
    if (table + sections * 40 > size) loader_fail("efi32: section table past the file");

    image_start = opt.load;
    image_end = opt.load + size_of_image;
    // Summed in 64 bits, so a wrapped image_end is rejected before anything uses it.
    if (uint64_t(opt.load) + size_of_image > 0xfff00000u) loader_fail("efi32: load address too high");
    // The caller must have set the module range first: the source file lies in a module, and the
    // memset below would otherwise be able to erase it.
    if (loader_overlaps(image_start, image_end)) loader_fail("efi32: image would overlap the loader");
    // With load 0x100000 and SizeOfImage 0x800000, the image ends at 0x900000 and the canary
    // covers 0x1000000 to 0x1800000. An image reaching past MIN_OUTPUT moves the start up to its
    // own end.
    canary_start = image_end > MIN_OUTPUT ? image_end : MIN_OUTPUT;
    canary_end = MIN_OUTPUT + size_of_image;

    // Sections at their virtual addresses, the rest of SizeOfImage zero.
    auto *base = reinterpret_cast<uint8_t *>(uintptr_t(opt.load));
    memset(base, 0, size_of_image);
    // Zero means that no IA-32 record was found; the PE entry path refuses it below.
    uint32_t compat_entry = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        const uint8_t *s = image + table + i * 40;
        uint32_t va = u32(s + 12), raw_size = u32(s + 16), raw_at = u32(s + 20);
        if (raw_at + raw_size > size || va + raw_size > size_of_image)
            loader_fail("efi32: section outside the image");
        memcpy(base + va, image + raw_at, raw_size);
        // The .compat record: {type 1, length 8, machine IA-32, entry}.
        if (same_name(s, ".compat") && raw_size >= 8 && image[raw_at] == 1 &&
            u16(image + raw_at + 2) == 0x014c)
            compat_entry = u32(image + raw_at + 4);
    }
    for (uint32_t a = canary_start; a < canary_end; a += 4)
        *reinterpret_cast<uint32_t *>(uintptr_t(a)) = CANARY;

    handle_protocol_status = opt.handle_protocol_status;
    memset(&system_table, 0, sizeof(system_table));
    system_table.hdr.signature = opt.bad_signature ? 0x5453595320494242ull
                                                   : EFI_SYSTEM_TABLE_SIGNATURE;
    system_table.hdr.revision = 0x20046;
    system_table.hdr.header_size = sizeof(system_table);
    // Skips the 24-byte table header, six 32-bit words. The real services are stored afterwards,
    // since this fill would overwrite them.
    fill_unexpected(reinterpret_cast<uint32_t *>(&boot_services) + 6,
                    (sizeof(boot_services) - sizeof(efi_table_header)) / 4);
    boot_services.hdr.signature = 0x56524553544f4f42ull;
    boot_services.handle_protocol = routine(efi32_handle_protocol);
    boot_services.exit = routine(efi32_exit);
    fill_unexpected(runtime_services, 32);
    // This table has no header, so the fill also covers mode, which is reset below.
    fill_unexpected(reinterpret_cast<uint32_t *>(&con_out), sizeof(con_out) / 4);
    con_out.output_string = routine(efi32_output_string);
    con_out.mode = 0;
    system_table.con_out = uint32_t(uintptr_t(&con_out));
    system_table.boot_services = uint32_t(uintptr_t(&boot_services));
    system_table.runtime_services = uint32_t(uintptr_t(runtime_services));

    // handover_entry_offset counts from the protected-mode part, not from the image base.
    uint32_t head = opt.load + opt.head_offset;
    uint32_t entry = opt.handover ? head + block->header.handover_entry_offset : opt.load + compat_entry;
    if (!opt.handover && !compat_entry) loader_fail("efi32: no IA-32 entry in .compat");

    com1::write(opt.handover ? "loader: efi32 handover image " : "loader: efi32 image ");
    com1::write_hex(opt.load);
    com1::write(" entry ");
    com1::write_hex(entry);
    com1::write("\n");

    // Both entries get the same three arguments. Under cdecl the caller removes them, so the PE
    // entry can ignore the block.
    uint32_t args[3] = {IMAGE_HANDLE, uint32_t(uintptr_t(&system_table)),
                        uint32_t(uintptr_t(block))};
    uint32_t kept = 0;
    uint32_t status = efi32_call(entry, args, &kept);
    // Reached only when the image returns instead of calling Exit.
    com1::line_hex("efi32-return", status);
    com1::line_text("efi32-registers", kept ? "kept" : "changed");
    com1::debug_exit(0);
}
