#include "extract.h"

#include <stddef.h>

#include "acpi.h"
#include "boot_heap.h"
#include "boot_string.h"
#include "console.h"
#include "ident_map.h"
#include "image_layout.h"
#include "kaslr.h"
#include "serial.h"
#include "unpack.h"

extern "C" {

// Table order is copy order.
#define ZK_KEEP(field)                                                                             \
    {uint32_t(offsetof(boot_block, field)),                                                        \
     uint32_t(sizeof(static_cast<boot_block *>(nullptr)->field))}
const boot_block_range boot_block_keep_table[BOOT_BLOCK_KEEP_ENTRIES] = {
    ZK_KEEP(screen),
    ZK_KEEP(reserved_040),
    ZK_KEEP(reserved_058),
    ZK_KEEP(bios_e980_info),
    ZK_KEEP(reserved_080[0]),
    ZK_KEEP(reserved_080[1]),
    ZK_KEEP(reserved_080[2]),
    ZK_KEEP(reserved_080[3]),
    ZK_KEEP(efi),
    ZK_KEEP(alt_memory_kib),
    ZK_KEEP(scratch),
    ZK_KEEP(memory_map_count),
    ZK_KEEP(edd_count),
    ZK_KEEP(mbr_signature_count),
    ZK_KEEP(mbr_signatures),
    ZK_KEEP(secure_boot_mode),
    ZK_KEEP(header),
    ZK_KEEP(memory_map),
    ZK_KEEP(edd_table),
    ZK_KEEP(cc_blob_address),
};
#undef ZK_KEEP
}

// In place, with no scratch memory: boot_entry64 runs this in the unmoved
// image, whose uninitialised data may lie under the moved copy's stack.
void sanitise_boot_block(boot_block *block) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(block);
    for (uint32_t offset = 0; offset < sizeof(boot_block); offset++) {
        bool kept = false;
        for (const boot_block_range &keep : boot_block_keep_table)
            if (offset >= keep.offset && offset - keep.offset < keep.length) kept = true;
        if (!kept) bytes[offset] = 0;
    }
}

// The first thing boot_entry64 does: nothing may read the block's high words
// while a loader that does not know them may have left garbage there.
extern "C" void sanitise_boot_block_early(boot_block *block) {
    if (block->sentinel) sanitise_boot_block(block);
}

void check_kernel_destination(uint64_t output, uint64_t virt, uint64_t needed) {
    if (output & (OUTPUT_ALIGNMENT - 1))
        boot_fatal("Destination physical address inappropriately aligned");
    if (virt & (OUTPUT_ALIGNMENT - 1))
        boot_fatal("Destination virtual address inappropriately aligned");
    if (boot_heap_start > DESTINATION_ADDRESS_LIMIT) boot_fatal("Destination address too large");
    // Compared without the sum, which could wrap past zero.
    if (virt > KERNEL_MAPPING_SIZE || needed > KERNEL_MAPPING_SIZE - virt)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

extern "C" uint64_t place_and_unpack_kernel(boot_block *block, uint64_t output) {
    block->header.load_flags &= uint8_t(~LOAD_FLAG_RANDOMISED);
    boot_block_ptr = block;

    if (block->sentinel) sanitise_boot_block(block);

    if (block->screen.video_mode == 7) {
        vga_text_base = 0xb0000;
        crtc_index_port = 0x3b4;
    } else {
        vga_text_base = 0xb8000;
        crtc_index_port = 0x3d4;
    }
    console_columns = block->screen.text_columns;
    console_rows = block->screen.text_rows;

    early_serial_console_setup();

    block->acpi_root_pointer = find_rsdp();

    boot_heap_start = reinterpret_cast<uintptr_t>(boot_heap);
    boot_heap_end = boot_heap_start + BOOT_HEAP_SIZE;

    uint64_t needed = kernel_output_size();
    uint64_t virt = KERNEL_LINK_ADDRESS;
    choose_kernel_location(reinterpret_cast<uint64_t>(compressed_payload),
                           image_layout_constants.compressed_length, &output, needed, &virt);

    check_kernel_destination(output, virt, needed);

    uint64_t offset = unpack_kernel_payload(output, virt, boot_fatal);
    // Unpacking touched only what the file holds; the kernel's zeroed data
    // beyond it must be mapped too, as no fault is handled after this.
    add_identity_range(output, output + needed);
    idt_teardown();
    return output + offset;
}
