/*
 * The UEFI entries of the image: the PE entry point, the 64-bit handover
 * entry and the block of handover entries that image_header's
 * handover_entry_offset describes. They only bridge the calling convention
 * and stack alignment; the work is done in C++ (efi_entry.cpp).
 */

	.code64
	.section .text.efi_entry, "ax", @progbits

/*
 * efi_pe_start(handle = RCX, system_table = RDX), Microsoft x64 convention.
 * Firmware enters with RSP 8 below a 16-byte boundary, but efi_mixed_resume
 * makes no such promise, so the stack is aligned here.
 */
	.globl efi_pe_start
	.type efi_pe_start, @function
efi_pe_start:
	cld
	movq %rcx, %rdi
	movq %rdx, %rsi
	andq $-16, %rsp
	call efi_pe_main
1:	hlt
	jmp 1b
	.size efi_pe_start, . - efi_pe_start

/* efi_handover_start(handle = RDI, system_table = RSI, boot_block = RDX). */
	.globl efi_handover_start
	.type efi_handover_start, @function
efi_handover_start:
	cld
	andq $-16, %rsp
	call efi_handover_main
1:	hlt
	jmp 1b
	.size efi_handover_start, . - efi_handover_start

/*
 * Loaders find the 32-bit handover entry at head + handover_entry_offset and
 * the 64-bit one 0x200 bytes further; zk-mkimage takes the offset from these
 * symbols and checks their distance.
 */
	.section .text.efi_handover, "ax", @progbits
	.balign 32
	.code32
	.globl efi32_handover_start
	.type efi32_handover_start, @function
efi32_handover_start:
	/* Mixed mode is not built yet: a 32-bit loader gets no further. */
	cli
1:	hlt
	jmp 1b
	.size efi32_handover_start, . - efi32_handover_start

	.org efi32_handover_start + 0x200, 0
	.code64
	.globl efi64_handover_jump
	.type efi64_handover_jump, @function
efi64_handover_jump:
	jmp efi_handover_start
	.size efi64_handover_jump, . - efi64_handover_jump

/*
 * efi32_pe_start, named by the .compat record for 32-bit firmware. Until
 * mixed mode defines it, it refuses: EFI_UNSUPPORTED in the 32-bit status
 * encoding, back to the firmware (cdecl: the stack holds the arguments).
 */
	.section .text.efi32_pe_start, "ax", @progbits
	.code32
	.weak efi32_pe_start
	.type efi32_pe_start, @function
efi32_pe_start:
	movl $0x80000003, %eax
	ret
	.size efi32_pe_start, . - efi32_pe_start

	.code64
	.section .note.GNU-stack, "", @progbits
