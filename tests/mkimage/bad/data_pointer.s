/* An absolute pointer in initialised data: the image would need it fixed up
 * at its run address. */
	.section .data.bad_pointer, "aw", @progbits
	.balign 8
	.globl bad_pointer
bad_pointer:
	.quad boot_entry64
	.section .note.GNU-stack, "", @progbits
