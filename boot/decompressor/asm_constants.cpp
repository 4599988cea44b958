// The values that the head's assembly needs, taken from the C++ definitions.
// Compiled to assembly text only; cmake/asm_constants.cmake turns the markers
// into the asm_constants.h that head.S includes.
#include <stddef.h>

#include "boot_block.h"
#include "boot_gdt.h"
#include "image_layout.h"
#include "x86_regs.h"

#define ZK_ASM_CONSTANT(name, value)                                                               \
    asm volatile(".ascii \"@@asm_constant " #name                                                  \
                 " %c0 %c1@@\"" ::"i"(int32_t(uint64_t(value) >> 32)),                             \
                 "i"(int32_t(uint32_t(uint64_t(value)))))

constexpr size_t header_field(size_t offset) {
    return offsetof(boot_block, header) + offset;
}

extern "C" void asm_constants(void) {
    // The block's header copy, and the end of its scratch word (the one-word
    // stack of the 32-bit entry's first call).
    ZK_ASM_CONSTANT(BB_LOAD_ALIGNMENT, header_field(offsetof(image_header, load_alignment)));
    ZK_ASM_CONSTANT(BB_WORKING_SIZE, header_field(offsetof(image_header, working_size)));
    ZK_ASM_CONSTANT(BB_SCRATCH_END, offsetof(boot_block, scratch) + sizeof(boot_block::scratch));

    ZK_ASM_CONSTANT(BOOT_STACK_SIZE, BOOT_STACK_SIZE);
    ZK_ASM_CONSTANT(MIN_OUTPUT, KERNEL_LINK_ADDRESS);
    ZK_ASM_CONSTANT(PAGE_SIZE, page_entry::PAGE_SIZE);

    ZK_ASM_CONSTANT(BOOT_GDT_SLOTS, offsetof(boot_gdt_record, null_slot));
    ZK_ASM_CONSTANT(DESCRIPTOR_POINTER_BASE, offsetof(descriptor_pointer64, base));
    ZK_ASM_CONSTANT(SEL_CODE32, SEL_CODE32);
    ZK_ASM_CONSTANT(SEL_CODE64, SEL_CODE64);
    ZK_ASM_CONSTANT(SEL_DATA, SEL_DATA);
    ZK_ASM_CONSTANT(SEL_TSS, SEL_TSS);

    ZK_ASM_CONSTANT(MSR_EFER, MSR_EFER);
    ZK_ASM_CONSTANT(EFER_LME, efer_value::long_mode_enable_mask);
    ZK_ASM_CONSTANT(CR4_PAE, cr4_value::pae_mask);
    ZK_ASM_CONSTANT(CR4_KEEP, CR4_KEEP.raw());
    ZK_ASM_CONSTANT(CR0_LONG, CR0_LONG_MODE.raw());
    ZK_ASM_CONSTANT(CR0_PG, cr0_value::paging_mask);
}
