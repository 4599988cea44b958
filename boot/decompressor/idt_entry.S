/*
 * Entry stubs of the boot exception table. Each builds an exception_frame
 * (boot_idt.h) on the current stack, calls handler(frame, error code) and
 * returns through the frame, so a handler's changes to saved registers or rip
 * take effect. Only the current stack is used: a handler may fault again.
 */

	.text

.macro EXCEPTION_ENTRY name, handler, push_error_code
	.globl \name
	.type \name, @function
\name:
	.if \push_error_code
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rdi
	movq 15*8(%rsp), %rsi
	/* The processor's frame leaves the stack 16-byte aligned; 16 words
	 * later it is 8 off, so align it for the call and undo that after.
	 * rbx is saved in the frame and reloaded from it below. */
	movq %rsp, %rbx
	andq $-16, %rsp
	call \handler
	movq %rbx, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	iretq
	.size \name, . - \name
.endm

	EXCEPTION_ENTRY pf_entry, boot_page_fault, 0
	EXCEPTION_ENTRY nmi_entry, boot_nmi, 1
	EXCEPTION_ENTRY vc_entry_stage1, vc_handle_stage1, 0
	EXCEPTION_ENTRY vc_entry_stage2, vc_handle_stage2, 0

	.section .note.GNU-stack, "", @progbits
