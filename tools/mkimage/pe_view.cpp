/*
 * Gives the assembled boot image the headers that let UEFI firmware load it as an application.
 * read_pe_link collects entry points and the start of .data from the linked ELF, make_pe_view
 * checks them and converts them to image addresses, and write_pe_view stores the result in the
 * file. Offsets from the link count from the head of the protected-mode part, so
 * IMAGE_HEAD_FILE_OFFSET is added to each one that becomes an address. All checks on the link come
 * before the first byte is written.
 */
#include "pe_view.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace mkimage {

namespace {

constexpr uint16_t MACHINE_X86_64 = 0x8664;
constexpr uint16_t MACHINE_IA32 = 0x014c;
constexpr uint16_t PE32_PLUS_MAGIC = 0x20b;
// Executable image, line numbers and debug information stripped.
constexpr uint16_t IMAGE_CHARACTERISTICS = 0x206;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
// Declares that the image copes with firmware that maps its data as not executable.
constexpr uint16_t DLL_NX_COMPATIBLE = 0x100;
constexpr uint8_t COMPAT_TYPE_ENTRY = 1;

// Stores the low byte first whatever the host's byte order: 0x8664 becomes 64 86. The offset is
// not checked, so the caller must know that the file reaches that far.
void put16(std::vector<uint8_t> &f, uint32_t at, uint16_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
}

void put32(std::vector<uint8_t> &f, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        f[at + i] = uint8_t(v >> (8 * i));
}

pe_section section(const char *name, uint32_t virtual_size, uint32_t address, uint32_t raw_size,
                   uint32_t characteristics) {
    pe_section s{};
    // strncpy fills the rest of the eight bytes with zeros, as the section header wants. A name of
    // exactly eight characters would have no terminator, so the field must not be read as a C
    // string.
    std::strncpy(s.name, name, sizeof s.name);
    s.virtual_size = virtual_size;
    s.virtual_address = address;
    s.raw_size = raw_size;
    s.raw_pointer = address; // every section lies in the file at its own address
    s.characteristics = characteristics;
    return s;
}

} // namespace

// Every symbol is required; a missing one ends the build with its name in the message.
pe_link read_pe_link(const elf_file &image) {
    auto symbol = [&image](const char *name) {
        std::optional<uint64_t> value = image.symbol_value(name);
        if (!value) throw error(std::string("image link: symbol ") + name + " is missing");
        return *value;
    };
    pe_link pe;
    pe.pe_entry = symbol("efi_pe_start");
    pe.pe32_entry = symbol("efi32_pe_start");
    pe.handover32 = symbol("efi32_handover_start");
    pe.handover64 = symbol("efi64_handover_jump");
    const elf_section *data = nullptr;
    // Only a .data section that is loaded counts, and if several match, the last one is taken.
    for (const elf_section &s : image.sections())
        if (s.name == ".data" && (s.flags & SHF_ALLOC)) data = &s;
    if (!data) throw error("image link: no .data section");
    pe.data_start = data->addr;
    return pe;
}

// Does its checks on 64-bit values first, so that the conversions to 32 bits further down lose
// nothing.
pe_view make_pe_view(const pe_link &pe, const image_link &link) {
    const uint64_t head = IMAGE_HEAD_FILE_OFFSET;
    if (link.image_extent + head > 0xffffffff)
        throw error("PE view: the image does not fit 32-bit relative addresses");
    if (pe.data_start % PE_SECTION_ALIGNMENT != 0)
        throw error("PE view: .data at head + " + hex(pe.data_start) + " does not start a page");
    // .text covers everything from the head to .data, the payload included, and .data needs at
    // least one initialised byte. This also keeps init_data_end - data_start from wrapping below
    // zero.
    if (pe.data_start <= link.payload_start || pe.data_start >= link.init_data_end)
        throw error("PE view: .data at head + " + hex(pe.data_start) +
                    " does not lie between the payload and INIT_DATA_END");
    // The raw size of .data must be a multiple of the file alignment. As data_start is
    // page-aligned, this check makes the later round_up leave the size unchanged, so the section
    // ends where the file does.
    if (link.init_data_end % PE_FILE_ALIGNMENT != 0)
        throw error("PE view: INIT_DATA_END " + hex(link.init_data_end) +
                    " is not a multiple of the file alignment");
    if (link.image_extent % PE_SECTION_ALIGNMENT != 0)
        throw error("PE view: IMAGE_EXTENT " + hex(link.image_extent) + " does not end a page");

    const std::pair<const char *, uint64_t> entries[] = {
        {"efi_pe_start", pe.pe_entry},
        {"efi32_pe_start", pe.pe32_entry},
        {"efi32_handover_start", pe.handover32},
        {"efi64_handover_jump", pe.handover64},
    };
    // .text begins at head offset 0 and ends at data_start, so an upper bound is enough.
    for (const auto &[name, offset] : entries)
        if (offset >= pe.data_start)
            throw error(std::string("PE view: ") + name + " at head + " + hex(offset) +
                        " lies outside .text");
    // The boot header stores one handover offset only, and a 64-bit loader adds 0x200 to it, so
    // the distance is fixed by the protocol.
    if (pe.handover64 != pe.handover32 + HANDOVER_64_DISTANCE)
        throw error("PE view: the 64-bit handover entry lies at head + " + hex(pe.handover64) +
                    ", not " + hex(HANDOVER_64_DISTANCE) + " past efi32_handover_start at head + " +
                    hex(pe.handover32));

    pe_view v;
    // With the head at 0x5000, a data_start of 0x800000 gives the address 0x805000. An
    // image_extent of 0xa00000 then gives a size_of_image of 0xa05000 and 0x200000 bytes of data.
    const uint32_t data_rva = uint32_t(head + pe.data_start);
    v.size_of_image = uint32_t(head + link.image_extent);
    v.size_of_code = uint32_t(pe.data_start);
    // Runs to the end of the image and so includes memory that has no bytes in the file. .data
    // gets this as its virtual size and the smaller initialised part as its raw size; the loader
    // zeroes the difference.
    v.size_of_initialized_data = v.size_of_image - data_rva;
    v.entry_point = uint32_t(head + pe.pe_entry);
    v.compat_entry = uint32_t(head + pe.pe32_entry);
    const uint32_t setup_flags = PE_SCN_INITIALIZED_DATA | PE_SCN_DISCARDABLE | PE_SCN_READ;
    // The sections adjoin each other in ascending address order. .data must stay last, because
    // write_pe_view finds it by index 3.
    v.sections = {
        section(".setup", PE_COMPAT_RVA - PE_SETUP_RVA, PE_SETUP_RVA, PE_COMPAT_RVA - PE_SETUP_RVA,
                setup_flags),
        section(".compat", uint32_t(head) - PE_COMPAT_RVA, PE_COMPAT_RVA,
                uint32_t(head) - PE_COMPAT_RVA, setup_flags),
        section(".text", v.size_of_code, uint32_t(head), v.size_of_code,
                PE_SCN_CODE | PE_SCN_EXECUTE | PE_SCN_READ),
        section(".data", v.size_of_initialized_data, data_rva,
                uint32_t(round_up(link.init_data_end - pe.data_start, PE_FILE_ALIGNMENT)),
                PE_SCN_INITIALIZED_DATA | PE_SCN_READ | PE_SCN_WRITE),
    };
    return v;
}

void write_pe_view(std::vector<uint8_t> &f, const pe_view &v) {
    const pe_section &data = v.sections[3];
    // A mismatch means that the file and the view do not belong together. As .data starts beyond
    // the head, a match also shows that the file is long enough for every fixed offset written
    // below.
    if (f.size() != uint64_t(data.raw_pointer) + data.raw_size)
        throw error("PE view: the file is " + hex(f.size()) +
                    " bytes, but .data's file bytes end at " +
                    hex(uint64_t(data.raw_pointer) + data.raw_size));
    // The compat page lies over the setup sectors: nothing may be there yet.
    const uint32_t compat_size = 8 + 1;
    if (std::any_of(f.begin() + PE_COMPAT_RVA, f.begin() + PE_COMPAT_RVA + compat_size,
                    [](uint8_t b) { return b != 0; }))
        throw error("PE view: the setup sectors already use the compat record's place at " +
                    hex(PE_COMPAT_RVA));

    // Clears the old boot sector bytes, so a header field that is to be zero needs no write of its
    // own. The range ends after the section table: 0xf8 + 4 * 40 = 0x198.
    std::fill(f.begin(), f.begin() + PE_HEADER_END, 0);
    f[0] = 'M';
    f[1] = 'Z';
    // The MS-DOS header keeps the offset of the PE signature at 0x3c.
    put32(f, 0x3c, PE_SIGNATURE_OFFSET);
    f[0x40] = 'P';
    f[0x41] = 'E';
    put16(f, 0x44, MACHINE_X86_64);
    put16(f, 0x46, PE_SECTION_COUNT);
    put32(f, 0x50, 1); // NumberOfSymbols
    // 112 fixed bytes and six directories of 8 bytes make 0xa0. The optional header starts at
    // 0x58, so the section table lands at 0xf8; a different directory count would move it.
    put16(f, 0x54, PE_OPTIONAL_HEADER_SIZE);
    put16(f, 0x56, IMAGE_CHARACTERISTICS);

    put16(f, 0x58, PE32_PLUS_MAGIC);
    f[0x5a] = 2; // linker version 2.20
    f[0x5b] = 20;
    put32(f, 0x5c, v.size_of_code);
    put32(f, 0x60, v.size_of_initialized_data);
    put32(f, 0x68, v.entry_point);
    put32(f, 0x6c, IMAGE_HEAD_FILE_OFFSET); // BaseOfCode
    put32(f, 0x78, PE_SECTION_ALIGNMENT);
    put32(f, 0x7c, PE_FILE_ALIGNMENT);
    put16(f, 0x84, 1); // image version 1.0
    put32(f, 0x90, v.size_of_image);
    put32(f, 0x94, PE_SIZE_OF_HEADERS);
    put16(f, 0x9c, SUBSYSTEM_EFI_APPLICATION);
    put16(f, 0x9e, DLL_NX_COMPATIBLE);
    // The directory entries themselves, at 0xc8 to 0xf7, stay zero, which marks them as absent.
    put32(f, 0xc4, PE_DIRECTORY_COUNT);

    uint32_t at = PE_SECTION_TABLE_OFFSET;
    // Each header takes 40 bytes. Bytes 24 to 35, for relocations and line numbers, keep their
    // zeros.
    for (const pe_section &s : v.sections) {
        std::memcpy(&f[at], s.name, sizeof s.name);
        put32(f, at + 8, s.virtual_size);
        put32(f, at + 12, s.virtual_address);
        put32(f, at + 16, s.raw_size);
        put32(f, at + 20, s.raw_pointer);
        put32(f, at + 36, s.characteristics);
        at += 40;
    }
    // Stops short of 0x1f1, where the boot protocol header written by assemble_image_file begins.
    std::fill(f.begin() + PE_HEADER_END, f.begin() + 0x1f1, 0xff);

    // One record of 8 bytes: type, length, machine and the address of the 32-bit entry. With the
    // terminator it fills 0x4000 to 0x4008, the hole that the setup has to leave free.
    f[PE_COMPAT_RVA] = COMPAT_TYPE_ENTRY;
    f[PE_COMPAT_RVA + 1] = 8;
    put16(f, PE_COMPAT_RVA + 2, MACHINE_IA32);
    put32(f, PE_COMPAT_RVA + 4, v.compat_entry);
    f[PE_COMPAT_RVA + 8] = 0; // ends the list
}

} // namespace mkimage
