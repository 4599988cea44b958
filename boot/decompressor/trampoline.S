/*
 * paging_toggle_trampoline(top_table): switches between 4-level and 5-level
 * paging. Runs from a copy below 4 GiB whose u32 at trampoline_reloc_offset
 * the copier has increased by the copy's address. 32-bit mode leaves the
 * upper register halves undefined, so the stack pointer is kept in memory
 * (in the copy's page, past the block) rather than split over registers.
 */
	.section .rodata.trampoline, "a"
	.globl paging_toggle_trampoline
	.globl trampoline_reloc_offset
	.globl paging_toggle_trampoline_end
	.balign 16
paging_toggle_trampoline:
	.code64
	pushq %r15
	pushq %r14
	pushq %r13
	pushq %r12
	pushq %rbp
	pushq %rbx
	movq %rsp, saved_rsp(%rip)
	leaq compat_part(%rip), %rax
	pushq $0x08
	pushq %rax
	lretq
landing:	/* offset 0x1d */
	movq saved_rsp(%rip), %rsp
	popq %rbx
	popq %rbp
	popq %r12
	popq %r13
	popq %r14
	popq %r15
	ret
	.code32
compat_part:	/* offset 0x2f */
	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0
	movl %edi, %cr3
	movl $0xc0000080, %ecx
	rdmsr
	btsl $8, %eax
	.byte 0x72, 0x02	/* jc over the wrmsr: written only when LME was clear */
	wrmsr
	movl %cr4, %eax
	btcl $12, %eax
	movl %eax, %cr4
	movl %cr0, %eax
	btsl $31, %eax
	movl %eax, %cr0
far_jump:	/* offset 0x5f: target relative to the block until patched */
	.byte 0xea
	.long landing - paging_toggle_trampoline
	.word 0x10
trampoline_reloc_offset:
	.word far_jump + 1 - paging_toggle_trampoline
paging_toggle_trampoline_end:
	/* Past the block, inside the code area the copier zeroes. */
	.set saved_rsp, paging_toggle_trampoline + 0x98

	.code64
	.if landing - paging_toggle_trampoline - 0x1d
	.error "landing point moved"
	.endif
	.if compat_part - paging_toggle_trampoline - 0x2f
	.error "32-bit part moved"
	.endif
	.if far_jump - paging_toggle_trampoline - 0x5f
	.error "far jump moved"
	.endif
	.if paging_toggle_trampoline_end - paging_toggle_trampoline - 0x68
	.error "trampoline block is not 0x68 bytes"
	.endif

	.section .note.GNU-stack, "", @progbits
