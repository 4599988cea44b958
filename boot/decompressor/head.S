/*
 * The two boot-protocol entries of the protected-mode part, the move of the
 * image to the top of its working area and the jump into the kernel.
 *
 * Everything here is position independent: the image runs wherever the loader
 * put it, so addresses are formed from the run address of _head (32-bit code)
 * or RIP (64-bit code). Offsets "sym - _head" inside .head.text assemble to
 * link-time PC-relative fixups, never to run-time relocations.
 *
 * INIT_DATA_END, UNINIT_DATA_END, page_table_area and IMAGE_EXTENT are defined
 * by the linker script at their head offsets (the image is linked at 0).
 *
 * What needs no particular mode or register set-up is C++: the processor test
 * (check_long_mode_cpu) and the first identity map are 32-bit code, called
 * with the boot stack set (cdecl: EBX, ESI, EDI and EBP survive the calls);
 * the GDT, the flags and the stack, scratch and heap areas are head_data.cpp.
 */

/* BB_*, BOOT_STACK_SIZE, the selectors and the register values, from the C++
 * definitions (boot_block.h, image_layout.h, boot_gdt.h, x86_regs.h). */
#include "asm_constants.h"

	.section .head.text, "ax", @progbits
	.code32
	.globl _head
	.globl boot_entry32
	.type boot_entry32, @function
_head:
boot_entry32:
	cld
	cli
	/* One-word stack: the call below leaves its return address in scratch. */
	leal BB_SCRATCH_END(%esi), %esp
	call 1f
1:	popl %ebp
	subl $(1b - _head), %ebp

	/* The 6-byte descriptor in the null slot points at the slots themselves. */
	leal (boot_gdt + BOOT_GDT_SLOTS - _head)(%ebp), %eax
	movl %eax, DESCRIPTOR_POINTER_BASE(%eax)
	lgdt (%eax)
	movl $SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal (boot_stack + BOOT_STACK_SIZE - _head)(%ebp), %esp
	pushl $SEL_CODE32
	leal (2f - _head)(%ebp), %eax
	pushl %eax
	lret
2:
	call idt_install32
	call check_long_mode_cpu
	testl %eax, %eax
	jnz halt_forever

	/* target = max(run address rounded up to load_alignment, 16 MiB)
	 *          + working_size - IMAGE_EXTENT, all in 32 bits */
	movl BB_LOAD_ALIGNMENT(%esi), %eax
	decl %eax
	movl %ebp, %ebx
	addl %eax, %ebx
	notl %eax
	andl %eax, %ebx
	cmpl $MIN_OUTPUT, %ebx
	jae 3f
	movl $MIN_OUTPUT, %ebx
3:	addl BB_WORKING_SIZE(%esi), %ebx
	subl $(IMAGE_EXTENT - _head), %ebx

	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4

	/* The first identity map, in the first six pages of the moved image's
	 * page-table area; every entry carries the encryption bit whose
	 * position sev_cbit_position reports (0: none). */
	call sev_cbit_position
	testl %eax, %eax
	jz 4f
	movl $1, (sev_status - _head)(%ebp)
4:	pushl %eax
	leal (page_table_area - _head)(%ebx), %eax
	pushl %eax
	call build_early_identity_map
	addl $8, %esp
	movl %eax, %cr3

	movl $MSR_EFER, %ecx
	rdmsr
	orl $EFER_LME, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	movl $SEL_TSS, %eax
	ltr %ax

	call cbit_check32

	leal (boot_entry64 - _head)(%ebp), %eax
	cmpb $1, (efi_firmware_64bit - _head)(%ebp)
	je 7f
	leal (efi_mixed_resume - _head)(%ebp), %eax
7:	pushl $SEL_CODE64
	pushl %eax
	movl $CR0_LONG, %eax
	movl %eax, %cr0
	lret
	.size boot_entry32, . - boot_entry32

	.org 0x200
	.code64
	.globl boot_entry64
	.type boot_entry64, @function
boot_entry64:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	/* Kept for the whole path: r12 = boot_block, r13 = output, r14 = target;
	 * rbp = run address of this (unmoved) copy. */
	movq %rsi, %r12
	leaq _head(%rip), %rbp

	movl BB_LOAD_ALIGNMENT(%r12), %eax
	decq %rax
	leaq (%rbp, %rax), %r13
	notq %rax
	andq %rax, %r13
	movl $MIN_OUTPUT, %eax
	cmpq %rax, %r13
	jae 1f
	movq %rax, %r13
1:
	movl BB_WORKING_SIZE(%r12), %eax
	subl $(IMAGE_EXTENT - _head), %eax
	leaq (%r13, %rax), %r14

	/* The moved copy's stack lies just above what the move copies. */
	leaq (boot_stack + BOOT_STACK_SIZE - _head)(%r14), %rsp

	/* The stored base is relative to the descriptor itself. */
	leaq boot_gdt(%rip), %rax
	addq %rax, DESCRIPTOR_POINTER_BASE(%rax)
	lgdt (%rax)
	leaq 2f(%rip), %rax
	pushq $SEL_CODE64
	pushq %rax
	lretq
2:
	/* Before anything reads the block: a loader that does not know its
	 * high words may have left garbage there. */
	movq %r12, %rdi
	call sanitise_boot_block_early
	call idt_install_stage1
	movq %r12, %rdi
	call sev_setup

	movq %cr4, %rax
	andl $CR4_KEEP, %eax
	movq %rax, %cr4

	movq %r12, %rdi
	leaq (IMAGE_EXTENT - PAGE_SIZE - _head)(%r14), %rsi
	call configure_paging_levels

	pushq $0
	popfq

	/* Copy head offsets 0 to INIT_DATA_END downwards, highest quadword first:
	 * the target never lies below the source. */
	movl $(INIT_DATA_END - _head), %ecx
	shrl $3, %ecx
	leaq -8(%rbp, %rcx, 8), %rsi
	leaq -8(%r14, %rcx, 8), %rdi
	std
	rep movsq
	cld

	/* Descriptor of the moved copy: base = its own slots. */
	leaq boot_gdt(%rip), %rax
	subq %rbp, %rax
	addq %r14, %rax
	leaq BOOT_GDT_SLOTS(%rax), %rdx
	movq %rdx, DESCRIPTOR_POINTER_BASE(%rax)
	lgdt (%rax)

	leaq run_relocated(%rip), %rax
	subq %rbp, %rax
	addq %r14, %rax
	jmp *%rax
	.size boot_entry64, . - boot_entry64

	.text
	.globl run_relocated
	.type run_relocated, @function
run_relocated:
	/* Runs in the moved copy; nothing is on the stack yet, so clearing the
	 * uninitialised data (stack included) is safe. */
	leaq INIT_DATA_END(%rip), %rdi
	leaq UNINIT_DATA_END(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq
	/* port_io_table lies in what was just cleared. */
	call port_io_table_init

	call idt_install_stage2
	movq %r12, %rdi
	call setup_identity_maps
	movq %r12, %rdi
	movq %r13, %rsi
	call place_and_unpack_kernel
	movq %r12, %rsi
	jmp *%rax
	.size run_relocated, . - run_relocated

	/* 32-bit code below; hlt and the short jump encode alike in 64-bit mode. */
	.code32
	.globl halt_forever
	.type halt_forever, @function
halt_forever:
	hlt
	jmp halt_forever
	.size halt_forever, . - halt_forever

	.section .note.GNU-stack, "", @progbits
