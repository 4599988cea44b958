/* A minimal kernel for the image builder's tests: two loadable segments and
 * one field of each relocation kind. */
	.set marker_value, 0x1234
	.globl marker_value

	.text
	.globl kernel_start
kernel_start:
	movq $kernel_data, %rax          /* R_X86_64_32S: 32-bit list */
	leaq kernel_data(%rip), %rbx     /* PC32 between moving sections: nothing */
	movq $marker_value, %rcx         /* absolute value: nothing */
1:	hlt
	jmp 1b

	.data
	.globl kernel_data
kernel_data:
	.quad kernel_start               /* R_X86_64_64: 64-bit list */
	.long marker_value - .           /* PC32 to an absolute symbol: inverse list */
	.quad marker_value               /* absolute value: nothing */

	.bss
	.skip 0x3000

	.section .note.GNU-stack, "", @progbits
