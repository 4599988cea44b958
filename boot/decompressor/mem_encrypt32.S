/*
 * Memory-encryption support of the 32-bit entry. Without SEV support in the
 * image yet: no exception table for the 32-bit entry, no encryption bit, and
 * nothing to check.
 */

	.text
	.code32

	.globl idt_install32
	.type idt_install32, @function
idt_install32:
	ret
	.size idt_install32, . - idt_install32

/* Called from 32-bit and 64-bit code: xor and ret encode alike in both. */
	.globl sev_cbit_position
	.type sev_cbit_position, @function
sev_cbit_position:
	xorl %eax, %eax
	ret
	.size sev_cbit_position, . - sev_cbit_position

	.globl cbit_check32
	.type cbit_check32, @function
cbit_check32:
	ret
	.size cbit_check32, . - cbit_check32

	.section .note.GNU-stack, "", @progbits
