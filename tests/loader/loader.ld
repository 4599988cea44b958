/* Above the image's default place at 1 MiB and below the kernel's at 16 MiB;
   QEMU puts the modules right after it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x800000;
    __loader_start = .;
    .text : {
        *(.multiboot)
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    . = ALIGN(4096);
    __loader_end = .;

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
