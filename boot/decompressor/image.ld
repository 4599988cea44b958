/*
 * The protected-mode part of the boot image, linked at 0 so that every
 * address is an offset from _head. The image runs wherever it is loaded:
 * the link is a PIE with no dynamic linker, and any run-time relocation
 * fails it (see the assertions at the end).
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot_entry32)

SECTIONS
{
	. = 0;

	/* boot_entry32 at 0, boot_entry64 at 0x200 */
	.head.text : {
		KEEP(*(.head.text))
	}

	/* The compressed kernel, at payload_start */
	.payload : {
		KEEP(*(.payload))
	}

	.text : {
		*(.text .text.*)
	}

	/* The build-time layout values come right after the code. */
	.rodata : {
		KEEP(*(.image_layout_constants))
		*(.rodata .rodata.*)
		KEEP(*(.image_info_record))
	}

	/* Initialised data starts a page of its own (the PE view maps it as a
	 * section of its own) and ends on a 512-byte boundary, the end of what
	 * the file holds. */
	. = ALIGN(0x1000);
	.data : {
		*(.data .data.*)
		. = ALIGN(0x200);
	}
	INIT_DATA_END = .;

	/* Cleared by run_relocated; boot_entry32 and boot_entry64 rely on the
	 * boot stack coming first. */
	.bss (NOLOAD) : {
		KEEP(*(.bss.boot_stack))
		KEEP(*(.bss.sanitise_scratch))
		KEEP(*(.bss.boot_heap))
		KEEP(*(.bss.xz_crc32_table))
		*(.bss .bss.* COMMON)
		. = ALIGN(8);
	}
	UNINIT_DATA_END = .;

	. = ALIGN(0x1000);
	.page_tables (NOLOAD) : {
		page_table_area = .;
		. += 33 * 0x1000;
	}
	IMAGE_EXTENT = .;

	/* Bookkeeping of the PIE link, outside the image: nothing reads it. */
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }
	.dynamic : { *(.dynamic) }
	.got : { *(.got) *(.got.plt) *(.igot.plt) }
	.plt : { *(.plt) *(.plt.got) *(.plt.sec) *(.iplt) }
	.rela.dyn : { *(.rela.*) }
	.relr.dyn : { *(.relr.dyn) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.dynbss : { *(.dynbss) }
	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
	.fini_array : { *(.fini_array .fini_array.* .dtors .dtors.*) }

	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }

	/DISCARD/ : {
		*(.interp) *(.eh_frame*) *(.sframe) *(.note.*) *(.comment) *(.debug*)
	}
}

ASSERT(_head == 0, "_head must begin the image")
ASSERT(boot_entry32 == 0, "boot_entry32 must lie at head + 0")
ASSERT(boot_entry64 == 0x200, "boot_entry64 must lie at head + 0x200")
ASSERT(boot_stack == INIT_DATA_END, "the boot stack must begin the uninitialised data")
ASSERT(sanitise_scratch == boot_stack + 0x4000, "the sanitising scratch page must follow the boot stack")
ASSERT(boot_heap == sanitise_scratch + 0x1000, "boot_heap must follow the sanitising scratch page")
ASSERT(!DEFINED(xz_crc32_table) || xz_crc32_table == boot_heap + 0x10000, "the CRC32 table must follow boot_heap")
ASSERT(UNINIT_DATA_END <= page_table_area, "uninitialised data runs into the page-table area")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image link needs run-time relocations")
ASSERT(SIZEOF(.relr.dyn) == 0, "the image link needs run-time relocations")
ASSERT(SIZEOF(.dynbss) == 0, "the image link needs copy relocations")
ASSERT(SIZEOF(.init_array) == 0, "the image has global constructors")
ASSERT(SIZEOF(.fini_array) == 0, "the image has global destructors")
ASSERT(SIZEOF(.got) == 0, "the image link needs a global offset table")
ASSERT(SIZEOF(.plt) == 0, "the image link needs a procedure linkage table")
