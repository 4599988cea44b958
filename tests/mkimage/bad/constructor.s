/* A global constructor: nothing would run it. */
	.section .text.bad_constructor, "ax", @progbits
bad_constructor:
	ret
	.section .init_array, "aw", @init_array
	.balign 8
	.quad bad_constructor
	.section .note.GNU-stack, "", @progbits
