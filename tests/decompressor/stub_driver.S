/*
 * Drives an entry stub as the processor would: builds an interrupt frame on
 * a 16-byte aligned stack, loads the 15
 * general registers from a table and jumps to the stub, whose IRETQ returns
 * here at the same (user) privilege. The registers as they arrive back are
 * stored in the second table, in exception_frame order.
 *
 * uint64_t run_through_stub(void (*stub)(void), const uint64_t in[15],
 *                           uint64_t out[15], uint64_t error_code,
 *                           int flags)
 * flags bit 0: push the error code; bit 1: resume at a 2-byte instruction
 * (xor eax, eax) before the usual resume point.
 * returns the resumed stack pointer minus the one the stub was entered with
 * above its frame (0 when IRETQ restored it).
 */
	.text
	.globl run_through_stub
	.type run_through_stub, @function
run_through_stub:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, saved_rsp(%rip)
	movq %rdx, saved_out(%rip)
	movq %rdi, stub_target(%rip)
	movq %rsp, %rax
	andq $-16, %rsp
	xorl %r9d, %r9d
	movw %ss, %r9w
	pushq %r9
	pushq %rax
	pushfq
	xorl %r9d, %r9d
	movw %cs, %r9w
	pushq %r9
	leaq resume(%rip), %r9
	testl $2, %r8d
	jz 2f
	leaq skip_point(%rip), %r9
2:	pushq %r9
	testl $1, %r8d
	jz 1f
	pushq %rcx
1:	movq 0*8(%rsi), %r15
	movq 1*8(%rsi), %r14
	movq 2*8(%rsi), %r13
	movq 3*8(%rsi), %r12
	movq 4*8(%rsi), %rbp
	movq 5*8(%rsi), %rbx
	movq 6*8(%rsi), %r11
	movq 7*8(%rsi), %r10
	movq 8*8(%rsi), %r9
	movq 9*8(%rsi), %r8
	movq 10*8(%rsi), %rax
	movq 11*8(%rsi), %rcx
	movq 12*8(%rsi), %rdx
	movq 14*8(%rsi), %rdi
	movq 13*8(%rsi), %rsi
	jmp *stub_target(%rip)

	/* Bit 1 of the flags argument resumes here: a 2-byte instruction that a
	 * handler advancing rip by 2 skips. */
skip_point:
	xorl %eax, %eax
	.globl stub_resume_address
	.set stub_resume_address, resume
resume:
	pushq %rax
	movq saved_out(%rip), %rax
	movq %rcx, 11*8(%rax)
	movq %r15, 0*8(%rax)
	movq %r14, 1*8(%rax)
	movq %r13, 2*8(%rax)
	movq %r12, 3*8(%rax)
	movq %rbp, 4*8(%rax)
	movq %rbx, 5*8(%rax)
	movq %r11, 6*8(%rax)
	movq %r10, 7*8(%rax)
	movq %r9, 8*8(%rax)
	movq %r8, 9*8(%rax)
	popq %rcx
	movq %rcx, 10*8(%rax)
	movq %rdx, 12*8(%rax)
	movq %rsi, 13*8(%rax)
	movq %rdi, 14*8(%rax)
	movq %rsp, %rax
	subq saved_rsp(%rip), %rax
	movq saved_rsp(%rip), %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size run_through_stub, . - run_through_stub

/* A handler that records the stack pointer it was called with. */
	.globl record_rsp_handler
	.type record_rsp_handler, @function
record_rsp_handler:
	movq %rsp, handler_rsp(%rip)
	ret
	.size record_rsp_handler, . - record_rsp_handler

	.bss
	.balign 8
saved_rsp:	.quad 0
saved_out:	.quad 0
stub_target:	.quad 0
	.globl handler_rsp
handler_rsp:	.quad 0

	.section .note.GNU-stack, "", @progbits
