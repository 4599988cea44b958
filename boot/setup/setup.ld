/*
 * The setup sectors, linked at 0 so that a segment offset is a file offset.
 * zk-mkimage writes the PE/MZ header, the 0xff fill and the boot protocol
 * header into 0-0x26b and the compat record into 0x4000-0x4008; the
 * version text lies at 0x4e00.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
	. = 0;
	/* Kept empty (zeros, so that the binary starts at offset 0): the
	 * header and what comes before it. */
	.header_room : {
		BYTE(0)
		. = 0x26c;
	}

	.entry 0x26c : {
		KEEP(*(.entry))
	}
	.text : {
		*(EXCLUDE_FILE(*format.cpp.o) .text EXCLUDE_FILE(*format.cpp.o) .text.*)
	}
	SETUP_LOW_END = .;

	/* After the compat record: the formatter, read-only and initialised
	 * data, then the signature. */
	.text_high 0x400c : {
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
	}
	.data : {
		*(.data .data.*)
		. = ALIGN(4);
	}
	.signature : {
		KEEP(*(.setup_signature))
	}
	SETUP_INIT_END = .;

	.bss (NOLOAD) : {
		setup_uninit_start = .;
		*(.bss .bss.* COMMON)
		. = ALIGN(4);
		setup_uninit_end = .;
	}

	/* Linker-made tables; nothing of the setup may need them. */
	.got 0 (NOLOAD) : { *(.got) *(.igot) }
	.got.plt 0 (NOLOAD) : { *(.got.plt) *(.igot.plt) }
	.iplt 0 (NOLOAD) : { *(.iplt) }
	.rel.dyn 0 (NOLOAD) : { *(.rel.*) }

	/DISCARD/ : {
		*(.comment) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr)
	}
}

ASSERT(setup_entry == 0x26c, "the setup entry must lie at 0x26c")
ASSERT(SIZEOF(.header_room) == 0x26c, "nothing may lie in 0-0x26b")
ASSERT(SETUP_LOW_END <= 0x4000, "code runs into the compat record at 0x4000")
ASSERT(SETUP_INIT_END <= 0x4e00, "the setup runs into the version text at 0x4e00")
ASSERT(setup_signature == SETUP_INIT_END - 4, "the signature must be the last initialised word")
ASSERT(setup_uninit_end <= 0x7000, "the setup's footprint must stay below 0x7000")
ASSERT(SIZEOF(.got) + SIZEOF(.got.plt) + SIZEOF(.iplt) + SIZEOF(.rel.dyn) == 0,
       "the setup must need no linker-made tables")
