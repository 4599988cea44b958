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
 */

#define BB_SCRATCH_END 0x1e8
#define BB_LOAD_ALIGNMENT 0x230
#define BB_WORKING_SIZE 0x260

#define BOOT_STACK_SIZE 0x4000
#define MIN_OUTPUT 0x1000000

#define SEL_CODE32 0x08
#define SEL_CODE64 0x10
#define SEL_DATA 0x18
#define SEL_TSS 0x20

#define MSR_EFER 0xc0000080
#define EFER_LME 8
#define CR4_PAE 0x20
#define CR4_KEEP 0x1060 /* PAE, MCE, LA57 */
#define CR0_LONG 0x80050033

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
	leal (boot_gdt + 0x10 - _head)(%ebp), %eax
	movl %eax, 2(%eax)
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

	/* EDX = the encryption bit in the upper half of every entry, or 0. */
	call sev_cbit_position
	xorl %edx, %edx
	testl %eax, %eax
	jz 4f
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	movl $1, (sev_status - _head)(%ebp)
4:
	/* 4 GiB identity map of 2 MiB pages in the first six pages of the
	 * page-table area of the moved image. */
	leal (page_table_area - _head)(%ebx), %edi
	pushl %edi
	pushl %edx
	xorl %eax, %eax
	movl $(0x6000 / 4), %ecx
	rep stosl
	popl %edx
	popl %edi

	/* Top level: one entry to the table of 1 GiB ranges (page 2). */
	leal 0x1007(%edi), %eax
	movl %eax, 0(%edi)
	movl %edx, 4(%edi)

	/* Page 2: four entries to the leaf tables (pages 3 to 6). */
	leal 0x2007(%edi), %eax
	xorl %ecx, %ecx
5:	movl %eax, 0x1000(%edi, %ecx, 8)
	movl %edx, 0x1004(%edi, %ecx, 8)
	addl $0x1000, %eax
	incl %ecx
	cmpl $4, %ecx
	jb 5b

	/* Pages 3 to 6: 2048 leaves of 2 MiB, present, writable, large, global. */
	movl $0x183, %eax
	xorl %ecx, %ecx
6:	movl %eax, 0x2000(%edi, %ecx, 8)
	movl %edx, 0x2004(%edi, %ecx, 8)
	addl $0x200000, %eax
	incl %ecx
	cmpl $2048, %ecx
	jb 6b

	movl %edi, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME, %eax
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
	addq %rax, 2(%rax)
	lgdt (%rax)
	leaq 2f(%rip), %rax
	pushq $SEL_CODE64
	pushq %rax
	lretq
2:
	call idt_install_stage1
	movq %r12, %rdi
	call sev_setup

	movq %cr4, %rax
	andl $CR4_KEEP, %eax
	movq %rax, %cr4

	movq %r12, %rdi
	leaq (IMAGE_EXTENT - 0x1000 - _head)(%r14), %rsi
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
	leaq 0x10(%rax), %rdx
	movq %rdx, 2(%rax)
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

/* Returns 0 in EAX when the processor can run this image, 1 when not.
 * Keeps every other register and EFLAGS. */
	.globl check_long_mode_cpu
	.type check_long_mode_cpu, @function
check_long_mode_cpu:
	pushfl
	pushl %ebx
	pushl %ecx
	pushl %edx
	pushl $0
	popfl

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb .Lcpu_unsuitable

	cmpl $0x756e6547, %ebx /* "Genu" */
	jne .Lcpu_features
	cmpl $0x49656e69, %edx /* "ineI" */
	jne .Lcpu_features
	cmpl $0x6c65746e, %ecx /* "ntel" */
	jne .Lcpu_features

	/* Intel family 6 from model 0x0d on, and later families, may hide the
	 * no-execute feature behind MSR 0x1a0 bit 34. */
	movl $1, %eax
	cpuid
	movl %eax, %ebx
	andl $0x0ff00f00, %ebx
	shrl $8, %ebx
	andl $0x000f00f0, %eax
	shrl $4, %eax
	cmpl $6, %ebx
	ja .Lcpu_xd
	jb .Lcpu_features
	cmpl $0x0d, %eax
	jb .Lcpu_features
.Lcpu_xd:
	movl $0x1a0, %ecx
	rdmsr
	btrl $2, %edx
	jnc .Lcpu_features
	wrmsr

.Lcpu_features:
	movl $1, %eax
	cpuid
	andl $0x07008161, %edx
	cmpl $0x07008161, %edx
	jne .Lcpu_unsuitable

	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb .Lcpu_unsuitable
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc .Lcpu_unsuitable

	xorl %eax, %eax
	jmp .Lcpu_done
.Lcpu_unsuitable:
	movl $1, %eax
.Lcpu_done:
	popl %edx
	popl %ecx
	popl %ebx
	popfl
	ret
	.size check_long_mode_cpu, . - check_long_mode_cpu

/* Until the mixed-mode entry exists, a clear efi_firmware_64bit halts. */
	.weak efi_mixed_resume
	.set efi_mixed_resume, halt_forever

	.section .data.boot_gdt, "aw", @progbits
	.balign 16
	.globl boot_gdt
	.type boot_gdt, @object
boot_gdt:
	/* 10-byte descriptor; base relative to the descriptor, fixed at run time */
	.word 0x2f
	.quad 0x10
	.balign 16
	/* null slot: the 6-byte descriptor that boot_entry32 loads */
	.word 0x2f
	.long 0
	.word 0
	.quad 0x00cf9a000000ffff /* 0x08 32-bit code */
	.quad 0x00af9a000000ffff /* 0x10 64-bit code */
	.quad 0x00cf92000000ffff /* 0x18 data */
	.quad 0x0080890000000000 /* 0x20 64-bit task state, limit 0, base 0 */
	.quad 0
	.size boot_gdt, . - boot_gdt

	.section .data.efi_firmware_64bit, "aw", @progbits
	.globl efi_firmware_64bit
	.type efi_firmware_64bit, @object
efi_firmware_64bit:
	.byte 1
	.size efi_firmware_64bit, 1

	/* Initialised data, not .bss: boot_entry32 writes it before the clear. */
	.section .data.sev_status, "aw", @progbits
	.balign 8
	.globl sev_status
	.type sev_status, @object
sev_status:
	.quad 0
	.size sev_status, 8

	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack
	.type boot_stack, @object
boot_stack:
	.skip BOOT_STACK_SIZE
	.size boot_stack, BOOT_STACK_SIZE

	.section .bss.sanitise_scratch, "aw", @nobits
	.balign 16
	.globl sanitise_scratch
	.type sanitise_scratch, @object
sanitise_scratch:
	.skip 0x1000
	.size sanitise_scratch, 0x1000

	.section .bss.boot_heap, "aw", @nobits
	.balign 16
	.globl boot_heap
	.type boot_heap, @object
boot_heap:
	.skip 0x10000
	.size boot_heap, 0x10000

	.section .note.GNU-stack, "", @progbits
