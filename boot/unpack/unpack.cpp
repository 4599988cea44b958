#include "unpack.h"

#include "boot_heap.h"
#include "boot_string.h"
#include "console.h"
#include "elf_format.h"
#include "image_layout.h"
#include "xz.h"

namespace {

typedef uint32_t __attribute__((may_alias, aligned(1))) unaligned_u32;
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

enum relocation_kind { RELOC_32, RELOC_INVERSE_32, RELOC_64 };

template <typename T> T load(uint64_t address) {
    typedef T __attribute__((may_alias, aligned(1))) unaligned;
    return *reinterpret_cast<const unaligned *>(address);
}

// One relocation list, walked from its last item down to its zero; returns
// where the next list ends.
uint64_t apply_list(uint64_t output, uint64_t item_address, uint64_t delta, relocation_kind kind) {
    for (;; item_address -= 4) {
        uint32_t item = load<uint32_t>(item_address);
        if (!item) return item_address - 4;
        uint64_t place = output + uint64_t(int64_t(int32_t(item))) + RELOCATION_ITEM_BIAS;
        bool inside = place >= output && place <= output + relocation_window;
        switch (kind) {
        case RELOC_32:
            if (!inside) boot_fatal("32-bit relocation outside of kernel!\n");
            *reinterpret_cast<unaligned_u32 *>(place) += uint32_t(delta);
            break;
        case RELOC_INVERSE_32:
            if (!inside) boot_fatal("inverse 32-bit relocation outside of kernel!\n");
            *reinterpret_cast<unaligned_u32 *>(place) -= uint32_t(delta);
            break;
        case RELOC_64:
            if (!inside) boot_fatal("64-bit relocation outside of kernel!\n");
            *reinterpret_cast<unaligned_u64 *>(place) += delta;
            break;
        }
    }
}

} // namespace

uint64_t kernel_output_size() {
    uint64_t needed = image_layout_constants.decompressed_length;
    if (image_layout_constants.kernel_memory_size > needed)
        needed = image_layout_constants.kernel_memory_size;
    return (needed + OUTPUT_ALIGNMENT - 1) & ~(OUTPUT_ALIGNMENT - 1);
}

const char *xz_result_message(uint32_t result) {
    switch (result) {
    case XZ_RESULT_STREAM_END: return nullptr;
    case XZ_RESULT_NO_MEMORY: return "XZ decompressor ran out of memory";
    case XZ_RESULT_BAD_FORMAT: return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_RESULT_BAD_OPTIONS:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_RESULT_CORRUPT:
    case XZ_RESULT_NO_PROGRESS: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
    }
}

uint64_t load_kernel_segments(uint64_t output) {
    elf64_header header;
    memcpy(&header, reinterpret_cast<const void *>(output), sizeof header);
    for (unsigned i = 0; i < sizeof ELF_MAGIC; i++)
        if (header.ident[i] != ELF_MAGIC[i]) boot_fatal("Kernel is not a valid ELF file");

    // The table is taken as program headers of this format's size, whatever
    // the header says their size is.
    const uint32_t phnum = header.phnum;
    const uint32_t table_size = phnum * uint32_t(sizeof(elf64_program_header));
    auto *table = static_cast<elf64_program_header *>(boot_malloc(int32_t(table_size)));
    if (!table) boot_fatal("Failed to allocate space for phdrs");
    memcpy(table, reinterpret_cast<const void *>(output + header.phoff), table_size);

    for (uint32_t i = 0; i < phnum; i++) {
        const elf64_program_header &ph = table[i];
        if (ph.type != PT_LOAD) continue;
        if (ph.align & (OUTPUT_ALIGNMENT - 1))
            boot_fatal("Alignment of LOAD segment isn't multiple of 2MB");
        memmove(reinterpret_cast<void *>(output + ph.paddr - KERNEL_LINK_ADDRESS),
                reinterpret_cast<const void *>(output + ph.offset), ph.filesz);
    }

    boot_free(table);
    return header.entry - KERNEL_LINK_ADDRESS;
}

void apply_relocation_lists(uint64_t output, uint64_t decompressed_end, uint64_t delta) {
    uint64_t item = decompressed_end - 4;
    item = apply_list(output, item, delta, RELOC_32);
    item = apply_list(output, item, delta, RELOC_INVERSE_32);
    apply_list(output, item, delta, RELOC_64);
}

extern "C" uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, unpack_error_fn error) {
    if (!boot_heap_start) {
        boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap);
        boot_heap_end = boot_heap_start + BOOT_HEAP_SIZE;
    }

    crc32_table_init();
    xz_decoder_state *decoder = xz_decoder_create(XZ_MODE_SINGLE_CALL, 0);
    if (!decoder) {
        error("XZ decompressor ran out of memory");
        return UNPACK_FAILED;
    }

    // The output limit is what a sound payload produces, not the reserved
    // area: the area's top holds the running image, and a corrupt stream
    // that decodes too long must stop here rather than overwrite it.
    uint64_t decompressed_length = image_layout_constants.decompressed_length;
    xz_buffer buffer = {};
    buffer.in = compressed_payload;
    buffer.in_pos = 0;
    buffer.in_size = image_layout_constants.compressed_length;
    buffer.out = reinterpret_cast<uint8_t *>(output);
    buffer.out_pos = 0;
    buffer.out_size = decompressed_length;
    uint32_t result = xz_decode_buffer(decoder, &buffer);
    xz_decoder_destroy(decoder);

    if (const char *message = xz_result_message(result)) {
        error(message);
        return UNPACK_FAILED;
    }

    uint64_t entry = load_kernel_segments(output);
    uint64_t delta = virt - KERNEL_LINK_ADDRESS;
    if (delta) apply_relocation_lists(output, output + decompressed_length, delta);
    return entry;
}
