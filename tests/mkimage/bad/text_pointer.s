/* An absolute address in code. */
	.section .text.bad_pointer, "ax", @progbits
	.globl bad_code
bad_code:
	movabsq $boot_entry64, %rax
	ret
	.section .note.GNU-stack, "", @progbits
