/* Linked at the kernel's virtual address, loaded at its physical one; two
   loadable segments, each starting on a 2 MiB boundary. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

KERNEL_LOAD_OFFSET = 0xffffffff80000000;
kernel_abs_anchor = 0x5a000;

PHDRS
{
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 0xffffffff81000000;
    _text = .;
    .text : AT(ADDR(.text) - KERNEL_LOAD_OFFSET) {
        *(.text.entry)
        *(.text .text.*)
    } :text
    .rodata : AT(ADDR(.rodata) - KERNEL_LOAD_OFFSET) {
        *(.rodata .rodata.*)
    } :text
    _etext = .;

    . = ALIGN(0x200000);
    _data = .;
    .data : AT(ADDR(.data) - KERNEL_LOAD_OFFSET) {
        *(.data .data.*)
    } :data
    .bss : AT(ADDR(.bss) - KERNEL_LOAD_OFFSET) {
        . = ALIGN(16);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } :data
    _end = .;

    /DISCARD/ : {
        *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic)
    }
}

kernel_entry_phys = ABSOLUTE(kernel_entry - KERNEL_LOAD_OFFSET);

ASSERT(kernel_abs_anchor == 0x5a000, "anchor must match KERNEL_ABS_ANCHOR")
ASSERT(_etext - _text <= 0x200000, "text segment must fit in 2 MiB")
