#include "layout.h"

#include <algorithm>
#include <cstring>

namespace mkimage {

namespace {

std::string segment_name(size_t index) {
    return "kernel: LOAD segment " + std::to_string(index);
}

bool overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    return a_size && b_size && a < b + b_size && b < a + a_size;
}

} // namespace

kernel_layout check_kernel(const elf_file &kernel) {
    if (kernel.type() != ET_EXEC) throw error("kernel: not an executable ELF file");
    kernel_layout layout;
    const std::vector<elf_segment> &segments = kernel.segments();
    bool any = false;
    for (size_t i = 0; i < segments.size(); ++i) {
        const elf_segment &s = segments[i];
        if (s.type != PT_LOAD) continue;
        any = true;
        const std::string name = segment_name(i);
        if (s.align % SEGMENT_ALIGNMENT != 0)
            throw error(name + ": alignment " + hex(s.align) + " isn't a multiple of 2 MiB");
        if (s.paddr < KERNEL_LINK_ADDRESS)
            throw error(name + ": physical address " + hex(s.paddr) +
                        " lies below the link address " + hex(KERNEL_LINK_ADDRESS));
        // Segments are moved inside the output area from their file offset to
        // their place; only downward moves are safe there.
        if (s.paddr - KERNEL_LINK_ADDRESS > s.offset)
            throw error(name + " would move upwards: physical address - " +
                        hex(KERNEL_LINK_ADDRESS) + " = " + hex(s.paddr - KERNEL_LINK_ADDRESS) +
                        " lies above its file offset " + hex(s.offset));
        if (s.filesz > s.memsz)
            throw error(name + ": file size " + hex(s.filesz) + " exceeds its memory size " +
                        hex(s.memsz));
        if (s.offset > kernel.bytes().size() || s.filesz > kernel.bytes().size() - s.offset)
            throw error(name + ": contents lie outside the file");
        if (s.vaddr != s.paddr + KERNEL_VIRTUAL_OFFSET)
            throw error(name + ": virtual address " + hex(s.vaddr) +
                        " does not match physical address " + hex(s.paddr) +
                        " (virtual must be physical + " + hex(KERNEL_VIRTUAL_OFFSET) + ")");
        uint64_t start = s.paddr - KERNEL_LINK_ADDRESS;
        // The output area and its sizes are 32-bit quantities of the header.
        if (start >= 0x100000000 || s.memsz >= 0x100000000 - start)
            throw error(name + ": ends beyond 4 GiB above the link address");
        layout.memory_size = std::max(layout.memory_size, start + s.memsz);
        layout.relocation_window = std::max(layout.relocation_window, start + s.filesz);
        if (s.flags & PF_X) layout.text_size = std::max(layout.text_size, start + s.memsz);
    }
    if (!any) throw error("kernel: no LOAD segment");

    // Segments are moved in table order: none may land on the file contents
    // of a segment that has not been moved yet.
    for (size_t i = 0; i < segments.size(); ++i) {
        const elf_segment &a = segments[i];
        if (a.type != PT_LOAD) continue;
        for (size_t j = i + 1; j < segments.size(); ++j) {
            const elf_segment &b = segments[j];
            if (b.type != PT_LOAD) continue;
            if (overlap(a.paddr - KERNEL_LINK_ADDRESS, a.filesz, b.offset, b.filesz))
                throw error(segment_name(i) + " lands on the file contents of LOAD segment " +
                            std::to_string(j) + " before that one is moved");
        }
    }

    uint64_t entry = kernel.entry();
    if (entry < KERNEL_LINK_ADDRESS || entry - KERNEL_LINK_ADDRESS >= layout.memory_size)
        throw error("kernel: entry point " + hex(entry) +
                    " is not a physical address inside the kernel (" + hex(KERNEL_LINK_ADDRESS) +
                    " to " + hex(KERNEL_LINK_ADDRESS + layout.memory_size) + ")");
    layout.text_size = round_up(layout.text_size, PAGE_SIZE);
    return layout;
}

image_link read_image_link(const elf_file &image) {
    for (const elf_section &s : image.sections()) {
        bool relocations = s.type == SHT_RELA || s.type == SHT_REL || s.type == SHT_RELR;
        if (relocations && (s.flags & SHF_ALLOC) && s.size)
            throw error("image link: needs run-time relocations (" + s.name + ", " +
                        std::to_string(s.size) + " bytes)");
    }
    auto symbol = [&image](const char *name) {
        std::optional<uint64_t> value = image.symbol_value(name);
        if (!value) throw error(std::string("image link: symbol ") + name + " is missing");
        return *value;
    };
    if (symbol("_head") != 0) throw error("image link: _head does not lie at 0");
    image_link link;
    link.entry32 = symbol("boot_entry32");
    link.entry64 = symbol("boot_entry64");
    link.payload_start = symbol("compressed_payload");
    link.init_data_end = symbol("INIT_DATA_END");
    link.uninit_data_end = symbol("UNINIT_DATA_END");
    link.page_table_area = symbol("page_table_area");
    link.image_extent = symbol("IMAGE_EXTENT");
    link.info_record_offset = symbol("image_info_record");
    return link;
}

void check_image_link(const image_link &link, uint64_t payload_size) {
    if (link.entry32 != 0)
        throw error("image link: boot_entry32 lies at head + " + hex(link.entry32) +
                    ", not at head + 0");
    if (link.entry64 != BOOT_ENTRY64_OFFSET)
        throw error("image link: boot_entry64 lies at head + " + hex(link.entry64) +
                    ", not at head + " + hex(BOOT_ENTRY64_OFFSET));
    if (link.payload_start <= link.entry64)
        throw error("image link: the payload at head + " + hex(link.payload_start) +
                    " does not follow boot_entry64");
    if (link.payload_start + payload_size > link.init_data_end)
        throw error("image link: the payload ends beyond INIT_DATA_END");
    if (link.info_record_offset + sizeof(image_info_record) > link.init_data_end)
        throw error("image link: image_info_record lies beyond INIT_DATA_END");
    if (link.init_data_end % 16 != 0)
        throw error("image link: INIT_DATA_END " + hex(link.init_data_end) +
                    " is not a multiple of 16");
    if (link.uninit_data_end < link.init_data_end)
        throw error("image link: UNINIT_DATA_END lies below INIT_DATA_END");
    if (link.uninit_data_end > link.page_table_area)
        throw error("image link: UNINIT_DATA_END " + hex(link.uninit_data_end) +
                    " runs into the page-table area at " + hex(link.page_table_area));
    if (link.page_table_area % PAGE_SIZE != 0 ||
        link.image_extent != link.page_table_area + PAGE_TABLE_PAGES * PAGE_SIZE)
        throw error("image link: the page-table area must be the last 33 pages up to IMAGE_EXTENT");
    if (link.image_extent > 0xffffffff) throw error("image link: IMAGE_EXTENT exceeds 4 GiB");
}

uint64_t output_size(uint64_t decompressed_length, uint64_t memory_size) {
    return round_up(std::max(decompressed_length, memory_size), SEGMENT_ALIGNMENT);
}

// The payload is decoded in place: on the legacy path the moved image sits at
// the top of the working area, so the decoder's output grows towards the
// payload it is still reading. The output never overtakes the input when the
// decoded data ends this far below the end of the payload:
// - within one LZMA2 chunk the output may lag the input by at most the chunk's
//   compressed size, 64 KiB;
// - across chunks the stream grows by no more than its chunk headers (3 to 6
//   bytes per chunk of up to 64 KiB output; a byte per 4 KiB of output, 16
//   per 64 KiB, is ample);
// - the block header, padding, check, index and stream footer take < 4 KiB.
uint64_t decode_margin(uint64_t decompressed_length) {
    return 0x10000 + (decompressed_length >> 12) + 0x1000;
}

// working_size = IMAGE_EXTENT plus the largest of
// - the kernel memory size: the kernel, bss included, lies wholly below the
//   moved image, whose page tables and stack are in use when it is entered;
// - the decoded data plus the decode margin, less the head offset of the end
//   of the payload: in-place decoding stays below the unread payload;
// - the output area handed to the decoder, less the same: a corrupt stream
//   may fill the whole area, and must then overwrite no more than the payload,
//   never the code, data, heap or stack of the moved image that is running;
// rounded up to a page so that the moved page-table area stays page-aligned.
uint64_t compute_working_size(const working_area_input &in) {
    const image_link &l = in.link;
    uint64_t payload_end = l.payload_start + in.payload_size;
    auto beyond_payload = [payload_end](uint64_t end) {
        return end > payload_end ? end - payload_end : 0;
    };
    uint64_t for_kernel = in.memory_size;
    uint64_t for_decode =
        beyond_payload(in.decompressed_length + decode_margin(in.decompressed_length));
    uint64_t for_output = beyond_payload(output_size(in.decompressed_length, in.memory_size));
    return round_up(l.image_extent + std::max({for_kernel, for_decode, for_output}), PAGE_SIZE);
}

void check_working_size(const working_area_input &in, uint64_t working_size) {
    const image_link &l = in.link;
    if (working_size > 0xffffffff)
        throw error("layout: working area of " + hex(working_size) +
                    " bytes does not fit the 32-bit working_size");
    if (working_size % PAGE_SIZE != 0 || working_size < l.image_extent)
        throw error("layout: working_size " + hex(working_size) + " is not a whole number of " +
                    "pages of at least IMAGE_EXTENT " + hex(l.image_extent));
    uint64_t moved = working_size - l.image_extent;
    if (in.memory_size > moved)
        throw error("layout: the kernel's memory (" + hex(in.memory_size) +
                    " bytes) runs into the moved image at " + hex(moved));
    uint64_t unread = moved + l.payload_start + in.payload_size;
    uint64_t needed = in.decompressed_length + decode_margin(in.decompressed_length);
    if (needed > unread)
        throw error("layout: in-place decode margin broken: the decoded kernel plus margin "
                    "ends at " +
                    hex(needed) + ", beyond the end of the payload at " + hex(unread));
    uint64_t area = output_size(in.decompressed_length, in.memory_size);
    if (area > unread)
        throw error("layout: the output area ends at " + hex(area) +
                    ", beyond the end of the payload at " + hex(unread) +
                    ": a corrupt payload could overwrite the moved image");
}

image_header make_image_header(const image_link &link, uint64_t payload_size,
                               uint64_t working_size) {
    image_header h{};
    h.setup_sector_count = SETUP_SECTOR_COUNT;
    h.root_flags_word = 1;
    h.protected_part_paragraphs = uint32_t(link.init_data_end / 16);
    h.video_mode_request = 0xffff;
    h.boot_signature = 0xaa55;
    h.setup_jump[0] = 0xeb; // short jump to the setup entry at 0x26c
    h.setup_jump[1] = 0x6a;
    std::memcpy(h.header_magic, "HdrS", 4);
    h.protocol_version = IMAGE_PROTOCOL_VERSION;
    h.legacy_load_segment = 0x1000;
    h.version_string_offset = VERSION_TEXT_FILE_OFFSET - 0x200;
    h.load_flags = LOAD_FLAG_LOADED_HIGH;
    h.setup_copy_size = 0x8000;
    h.protected_entry = 0x100000;
    h.setup_heap_end = 0x5ba0;
    h.initrd_address_limit = 0x7fffffff;
    h.load_alignment = SEGMENT_ALIGNMENT;
    h.relocatable = 1;
    h.min_alignment_log2 = 21;
    h.ext_load_flags = 0x7f;
    h.cmdline_limit = COMMAND_LINE_LIMIT;
    h.payload_start = uint32_t(link.payload_start);
    h.payload_size = uint32_t(payload_size);
    h.preferred_load_address = KERNEL_LINK_ADDRESS;
    h.working_size = uint32_t(working_size);
    h.handover_entry_offset = 0;
    h.info_record_offset = uint32_t(link.info_record_offset);
    return h;
}

std::vector<uint8_t> extract_protected_part(const elf_file &image, const image_link &link) {
    std::vector<uint8_t> part(link.init_data_end, 0);
    for (const elf_section &s : image.sections()) {
        if (!(s.flags & SHF_ALLOC) || s.size == 0) continue;
        if (s.addr >= link.image_extent) continue; // link bookkeeping beyond the image
        if (s.type == SHT_NOBITS) {
            if (s.addr < link.init_data_end)
                throw error("image link: " + s.name + " holds no data below INIT_DATA_END");
            continue;
        }
        if (s.addr + s.size > link.init_data_end)
            throw error("image link: " + s.name + " holds data beyond INIT_DATA_END");
        std::memcpy(part.data() + s.addr, image.section_data(s), s.size);
    }
    return part;
}

setup_part read_setup_part(const elf_file &link, std::vector<uint8_t> bytes) {
    auto symbol = [&link](const char *name) {
        std::optional<uint64_t> value = link.symbol_value(name);
        if (!value) throw error(std::string("setup: symbol ") + name + " is missing");
        return *value;
    };
    setup_part s;
    s.entry = symbol("setup_entry");
    s.signature = symbol("setup_signature");
    s.init_end = symbol("SETUP_INIT_END");
    s.uninit_end = symbol("setup_uninit_end");
    s.bytes = std::move(bytes);
    return s;
}

uint32_t setup_sectors_needed(const setup_part &setup) {
    uint64_t end = std::max<uint64_t>(setup.init_end, setup.bytes.size());
    return uint32_t((end + 511) / 512) - 1;
}

void check_setup_part(const setup_part &s) {
    const std::vector<uint8_t> &b = s.bytes;
    if (s.entry != SETUP_ENTRY_OFFSET)
        throw error("setup: the entry lies at " + hex(s.entry) + ", not at " +
                    hex(SETUP_ENTRY_OFFSET) + " where the header's jump leads");
    if (b.size() != s.init_end)
        throw error("setup: the binary holds " + hex(b.size()) +
                    " bytes, but the initialised data ends at " + hex(s.init_end));
    uint32_t sectors = setup_sectors_needed(s);
    if (sectors > SETUP_SECTOR_COUNT)
        throw error("setup: needs " + std::to_string(sectors) + " setup sectors (up to " +
                    hex(s.init_end) + "), more than the " + std::to_string(SETUP_SECTOR_COUNT) +
                    " before the head at " + hex(IMAGE_HEAD_FILE_OFFSET));
    if (s.init_end > VERSION_TEXT_FILE_OFFSET)
        throw error("setup: the initialised data ends at " + hex(s.init_end) +
                    ", beyond the version text at " + hex(VERSION_TEXT_FILE_OFFSET));
    auto first_used = [&b](uint64_t from, uint64_t to) -> int64_t {
        for (uint64_t i = from; i < to && i < b.size(); ++i)
            if (b[i]) return int64_t(i);
        return -1;
    };
    if (int64_t at = first_used(0, SETUP_ENTRY_OFFSET); at >= 0)
        throw error("setup: holds data at " + hex(uint64_t(at)) + ", in the header's room below " +
                    hex(SETUP_ENTRY_OFFSET));
    if (int64_t at = first_used(SETUP_HOLE_START, SETUP_HOLE_END); at >= 0)
        throw error("setup: holds data at " + hex(uint64_t(at)) + ", on the compat record at " +
                    hex(SETUP_HOLE_START) + "-" + hex(SETUP_HOLE_END - 1));
    uint32_t signature = 0;
    if (s.signature + 4 != s.init_end || s.signature + 4 > b.size() ||
        (std::memcpy(&signature, b.data() + s.signature, 4), signature != SETUP_SIGNATURE_VALUE))
        throw error("setup: the signature " + hex(SETUP_SIGNATURE_VALUE) +
                    " is not the last word of the initialised data (signature at " +
                    hex(s.signature) + ", data end " + hex(s.init_end) + ")");
    if (s.uninit_end > SETUP_FOOTPRINT_LIMIT)
        throw error("setup: the uninitialised data ends at " + hex(s.uninit_end) + ", beyond " +
                    hex(SETUP_FOOTPRINT_LIMIT) + " (the heap would be too small)");
}

std::vector<uint8_t> assemble_image_file(const image_header &header,
                                         const std::string &version_text,
                                         const std::vector<uint8_t> &protected_part,
                                         const setup_part *setup) {
    if (version_text.size() > VERSION_TEXT_MAX) throw error("version text too long");
    std::vector<uint8_t> file(IMAGE_HEAD_FILE_OFFSET + protected_part.size(), 0);
    if (setup) {
        check_setup_part(*setup);
        std::copy(setup->bytes.begin() + SETUP_ENTRY_OFFSET, setup->bytes.end(),
                  file.begin() + SETUP_ENTRY_OFFSET);
    }
    // A loader that copies the first sector into its block leaves a non-zero
    // sentinel (0x1ef) this way.
    std::fill(file.begin() + 0x1e0, file.begin() + 0x1f1, 0xff);
    std::memcpy(file.data() + 0x1f1, &header, sizeof header);
    std::memcpy(file.data() + VERSION_TEXT_FILE_OFFSET, version_text.data(), version_text.size());
    std::memcpy(file.data() + IMAGE_HEAD_FILE_OFFSET, protected_part.data(), protected_part.size());
    return file;
}

} // namespace mkimage
