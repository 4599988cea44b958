/* Linked at the kernel's virtual address, loaded at its physical one: text,
   read-only data and data with bss in three loadable segments, each on a
   2 MiB boundary, and the build-id note. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(other_entry_phys)

LOAD_OFFSET = 0xffffffff80000000;

PHDRS
{
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
    note PT_NOTE FLAGS(0);
}

SECTIONS
{
    . = 0xffffffff81000000;
    .text : AT(ADDR(.text) - LOAD_OFFSET) {
        _text = .;
        *(.head.text)
        *(.text.hot .text.hot.*)
        *(.text .text.*)
        *(.text.unlikely .text.unlikely.*)
        _etext = .;
    } :text

    . = ALIGN(0x200000);
    .rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
        __start_rodata = .;
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :rodata
    .notes : AT(ADDR(.notes) - LOAD_OFFSET) {
        *(.note.gnu.build-id)
        __end_rodata = .;
    } :rodata :note

    . = ALIGN(0x200000);
    .data : AT(ADDR(.data) - LOAD_OFFSET) {
        _sdata = .;
        *(.data .data.*)
        _edata = .;
    } :data
    .bss : AT(ADDR(.bss) - LOAD_OFFSET) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(0x1000);
        __bss_stop = .;
        _end = .;
    } :data

    /DISCARD/ : {
        *(.comment) *(.eh_frame) *(.note.GNU-stack) *(.note.gnu.property)
    }
}

other_entry_phys = ABSOLUTE(other_kernel_entry - LOAD_OFFSET);
