/*
 * The UEFI entries of the image: the PE entry point, the 64-bit handover
 * entry and the block of handover entries that image_header's
 * handover_entry_offset describes. The 64-bit ones only bridge the calling
 * convention and stack alignment; the work is done in C++ (efi_entry.cpp).
 * Under 32-bit firmware the 32-bit entries save the firmware's context,
 * borrow boot_entry32 for the switch to 64-bit mode and resume in the same
 * C++; firmware_call32_thunk drops back to 32-bit mode for each call.
 */

#include "asm_constants.h"

/* Offsets in efi32_boot_args (end of this file). */
	.set ARGS_GDT, 0
	.set ARGS_IDT, 10
	.set ARGS_CS, 20
	.set ARGS_DS, 22
	.set ARGS_ESP, 24
	.set ARGS_HANDLE, 28
	.set ARGS_SYSTAB, 32
	.set ARGS_BOOT_BLOCK, 36

	.code64
	.section .text.efi_entry, "ax", @progbits

/*
 * efi_pe_start(handle = RCX, system_table = RDX), Microsoft x64 convention.
 * Firmware enters with RSP 8 below a 16-byte boundary, but efi_mixed_resume
 * makes no such promise, so the stack is aligned here.
 */
	.globl efi_pe_start
	.type efi_pe_start, @function
efi_pe_start:
	cld
	movq %rcx, %rdi
	movq %rdx, %rsi
	andq $-16, %rsp
	call efi_pe_main
1:	hlt
	jmp 1b
	.size efi_pe_start, . - efi_pe_start

/* efi_handover_start(handle = RDI, system_table = RSI, boot_block = RDX). */
	.globl efi_handover_start
	.type efi_handover_start, @function
efi_handover_start:
	cld
	andq $-16, %rsp
	call efi_handover_main
1:	hlt
	jmp 1b
	.size efi_handover_start, . - efi_handover_start

/*
 * Loaders find the 32-bit handover entry at head + handover_entry_offset and
 * the 64-bit one 0x200 bytes further; zk-mkimage takes the offset from these
 * symbols and checks their distance.
 *
 * efi32_handover_start: 32-bit, stack = return address, image handle, system
 * table, boot_block. The loader has not cleared the uninitialised data.
 */
	.section .text.efi_handover, "ax", @progbits
	.balign 32
	.code32
	.globl efi32_handover_start
	.type efi32_handover_start, @function
efi32_handover_start:
	cld
	cli
	call 1f
1:	popl %ebx
	leal (INIT_DATA_END - 1b)(%ebx), %edi
	leal (UNINIT_DATA_END - 1b)(%ebx), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	addl $4, %esp
	popl %ecx
	popl %edx
	popl %esi
	movl %esi, (efi32_boot_args + ARGS_BOOT_BLOCK - 1b)(%ebx)
	jmp efi32_common_start
	.size efi32_handover_start, . - efi32_handover_start

	.org efi32_handover_start + 0x200, 0
	.code64
	.globl efi64_handover_jump
	.type efi64_handover_jump, @function
efi64_handover_jump:
	jmp efi_handover_start
	.size efi64_handover_jump, . - efi64_handover_jump

/*
 * efi32_pe_start(handle, system_table), cdecl, named by the .compat record.
 * On a processor without long mode it returns EFI_UNSUPPORTED (32-bit
 * encoding) with EBX, ESI, EDI and EBP as the firmware left them;
 * check_long_mode_cpu is compiled code and may change ECX and EDX only.
 */
	.section .text.efi32_pe_start, "ax", @progbits
	.code32
	.globl efi32_pe_start
	.type efi32_pe_start, @function
efi32_pe_start:
	pushl %ebp
	movl %esp, %ebp
	pushl %ebx
	pushl %edi
	call check_long_mode_cpu
	testl %eax, %eax
	jnz 1f
	cld
	cli
	movl 8(%ebp), %ecx
	movl 12(%ebp), %edx
	jmp efi32_common_start
1:	popl %edi
	popl %ebx
	popl %ebp
	movl $0x80000003, %eax
	ret
	.size efi32_pe_start, . - efi32_pe_start

/*
 * efi32_common_start: ECX = image handle, EDX = system table. Saves what the
 * thunk needs to return to the firmware, then borrows boot_entry32 for the
 * switch to 64-bit mode.
 */
	.type efi32_common_start, @function
efi32_common_start:
	call 1f
1:	popl %eax
	leal (efi32_boot_args - 1b)(%eax), %ebx
	sgdtl ARGS_GDT(%ebx)
	movw %cs, ARGS_CS(%ebx)
	movw %ds, ARGS_DS(%ebx)
	sidtl ARGS_IDT(%ebx)
	movl %esp, ARGS_ESP(%ebx)
	movl %ecx, ARGS_HANDLE(%ebx)
	movl %edx, ARGS_SYSTAB(%ebx)
	movb $0, (efi_firmware_64bit - 1b)(%eax)

	/* The temporary boot_block, on the firmware's stack. Its working size
	 * makes boot_entry32's target the image's own (4 KiB-aligned) run
	 * address even below 16 MiB: its first page tables must lie in memory
	 * the image owns, which the firmware handed out nowhere else.
	 *   T = head rounded up to 4 KiB
	 *   working_size = IMAGE_EXTENT + T - max(T, 16 MiB)   (mod 2^32) */
	subl $4096, %esp
	movl %esp, %esi
	movl $PAGE_SIZE, BB_LOAD_ALIGNMENT(%esi)
	leal (_head + PAGE_SIZE - 1 - 1b)(%eax), %ecx
	andl $-PAGE_SIZE, %ecx
	movl $MIN_OUTPUT, %edx
	cmpl %edx, %ecx
	jb 2f
	movl %ecx, %edx
2:	leal (IMAGE_EXTENT - 1b)(%eax), %edi
	subl %edx, %edi
	leal (_head - 1b)(%eax), %edx
	subl %edx, %edi
	addl %ecx, %edi
	movl %edi, BB_WORKING_SIZE(%esi)

	/* boot_entry32 wants paging off; the firmware's map is the identity. */
	movl %cr0, %eax
	andl $(~CR0_PG & 0xffffffff), %eax
	movl %eax, %cr0
	jmp boot_entry32
	.size efi32_common_start, . - efi32_common_start

/*
 * efi_mixed_resume: 64-bit, entered by boot_entry32's far return with its
 * identity map and descriptor tables. Runs on from the firmware's stack.
 */
	.code64
	.section .text.efi_mixed_resume, "ax", @progbits
	.globl efi_mixed_resume
	.type efi_mixed_resume, @function
efi_mixed_resume:
	cld
	movl (efi32_boot_args + ARGS_ESP)(%rip), %esp
	andq $-16, %rsp
	movl (efi32_boot_args + ARGS_HANDLE)(%rip), %edi
	movl (efi32_boot_args + ARGS_SYSTAB)(%rip), %esi
	movl (efi32_boot_args + ARGS_BOOT_BLOCK)(%rip), %edx
	testl %edx, %edx
	jz 1f
	call efi_stub_entry
	jmp 2f
1:	/* A call frame with shadow space, as efi_pe_start's convention has it. */
	movq %rdi, %rcx
	movq %rsi, %rdx
	subq $0x28, %rsp
	jmp efi_pe_start
2:	hlt
	jmp 2b
	.size efi_mixed_resume, . - efi_mixed_resume

/*
 * firmware_call32_thunk(routine = EDI, a1..a8): calls a 32-bit firmware
 * routine as cdecl with eight 32-bit argument slots. The caller is compiled
 * code: besides RBX and RBP it keeps R12-R15, whose upper halves do not
 * survive 32-bit mode. Needs the stack and the stub below 4 GiB.
 */
	.section .text.firmware_call32_thunk, "ax", @progbits
	.globl firmware_call32_thunk
	.type firmware_call32_thunk, @function
firmware_call32_thunk:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax
	/* 9 pushes: the frame is 16-byte aligned again. Slots at 0..0x1f,
	 * the stub's GDTR image at 0x20, its IDTR image at 0x30. */
	subq $0x40, %rsp
	movl %esi, 0x00(%rsp)
	movl %edx, 0x04(%rsp)
	movl %ecx, 0x08(%rsp)
	movl %r8d, 0x0c(%rsp)
	movl %r9d, 0x10(%rsp)
	movl 0x90(%rsp), %eax
	movl %eax, 0x14(%rsp)
	movl 0x98(%rsp), %eax
	movl %eax, 0x18(%rsp)
	movl 0xa0(%rsp), %eax
	movl %eax, 0x1c(%rsp)
	sgdt 0x20(%rsp)
	sidt 0x30(%rsp)
	leaq 0x20(%rsp), %rbx
	leaq 3f(%rip), %rbp
	movzwl (efi32_boot_args + ARGS_DS)(%rip), %esi

	lidt (efi32_boot_args + ARGS_IDT)(%rip)
	lgdt (efi32_boot_args + ARGS_GDT)(%rip)
	movzwl (efi32_boot_args + ARGS_CS)(%rip), %eax
	pushq %rax
	leaq 1f(%rip), %rax
	pushq %rax
	lretq

	.code32
1:	movl %esi, %ds
	movl %esi, %es
	movl %esi, %fs
	movl %esi, %gs
	movl %esi, %ss
	/* ESI: the stub's page-table root across the call (callee-saved). */
	movl %cr3, %esi
	movl %esi, %cr3
	movl %cr0, %eax
	andl $(~CR0_PG & 0xffffffff), %eax
	movl %eax, %cr0
	movl $MSR_EFER, %ecx
	rdmsr
	andl $(~EFER_LME & 0xffffffff), %eax
	wrmsr

	call *%edi
	movl %eax, %edi

	cli
	lidtl 0x10(%ebx)
	lgdtl (%ebx)
	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4
	movl %esi, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	orl $EFER_LME, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	pushl $SEL_CODE64
	pushl %ebp
	movl %cr0, %eax
	orl $CR0_PG, %eax
	movl %eax, %cr0
	lret

	.code64
3:	/* Upper halves are undefined after 32-bit mode: RSP and the status
	 * are rebuilt from their low halves. */
	movl %esp, %esp
	movq 0x40(%rsp), %rax
	movl %eax, %ss
	movq 0x48(%rsp), %rax
	movl %eax, %es
	movq 0x50(%rsp), %rax
	movl %eax, %ds
	xorl %eax, %eax
	movl %eax, %fs
	movl %eax, %gs
	movl %edi, %edi
	call efi_status_from32
	addq $0x58, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size firmware_call32_thunk, . - firmware_call32_thunk

/*
 * What the thunk needs to return to the firmware. Initialised data, zero in
 * the file: no clearing of the uninitialised area can wipe it while firmware
 * calls are still made, and the 6-byte GDTR and IDTR stores leave the high
 * base bytes zero for the 10-byte loads of 64-bit mode, whoever loaded us.
 */
	.section .data.efi32_boot_args, "aw", @progbits
	.balign 8
	.globl efi32_boot_args
	.type efi32_boot_args, @object
efi32_boot_args:
	.fill 40, 1, 0
	.size efi32_boot_args, . - efi32_boot_args

	.code64
	.section .note.GNU-stack, "", @progbits
