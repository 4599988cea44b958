OUTPUT_FORMAT("elf64-x86-64")
ENTRY(kernel_entry_phys)
PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
}
SECTIONS {
	. = 0xffffffff81000000;
	.text : AT(0x1000000) { *(.text .text.*) } :text
	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data .data.*) } :data
	.bss : { *(.bss .bss.*) } :data
	kernel_entry_phys = ABSOLUTE(kernel_start - 0xffffffff80000000);
	/DISCARD/ : { *(.note.*) *(.comment) }
}
