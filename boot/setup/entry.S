/*
 * The setup's entry, its BIOS interrupt gate and the jump into 32-bit
 * protected mode: the three things C++ cannot do.
 */
	.code16

	.section .entry, "ax"
	.globl	setup_entry
	.type	setup_entry, @function
setup_entry:
	cli
	movw	%ds, %ax
	movw	%ax, %es
	cld
	/* CS = DS, on the loader's stack for now. */
	pushw	%ds
	pushw	$1f
	lretw
1:
	/* The rest of the setup must be there before any of it runs. */
	cmpl	$0x5a5aaa55, setup_signature
	jne	no_signature

	/* The new stack top (setup_stack_top reads only the header). */
	movzwl	%sp, %esp
	xorl	%edx, %edx
	movw	%ss, %cx
	movw	%ds, %ax
	cmpw	%ax, %cx
	sete	%dl
	movzwl	%sp, %eax
	calll	setup_stack_top
	movw	%ds, %cx
	movw	%cx, %ss
	movzwl	%ax, %esp
	sti

	/* Clear the uninitialised data, in dwords. */
	movw	$setup_uninit_start, %di
	movw	$setup_uninit_end + 3, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl
	calll	setup_main

no_signature:
	movw	$no_signature_text, %si
2:	lodsb
	testb	%al, %al
	jz	3f
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	2b
3:	hlt
	jmp	3b
	.size	setup_entry, . - setup_entry

no_signature_text:
	.asciz	"\007No setup signature found...\r\n"

	.text
/*
 * bios_call(n = %al, in = %edx, out = %ecx): INT n with the registers of in;
 * out, when non-zero, gets every register after the call.
 */
	.globl	bios_call
	.type	bios_call, @function
bios_call:
	cmpb	%al, int_number
	je	1f
	movb	%al, int_number
	jmp	1f		/* a jump, so that the patched byte is fetched anew */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Copy in onto the stack and pop the registers from there. */
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd		/* int $n */
int_number:
	.byte	0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* The caller's %ecx (out) in the saved pushal, below these 44 bytes. */
	movl	68(%esp), %edi
	testw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
4:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	bios_call, . - bios_call

/*
 * protected_mode_jump(entry = %eax, block = %edx): into 32-bit protected
 * mode with the flat selectors of setup_gdt, then to entry with ESI = block.
 */
	.globl	protected_mode_jump
	.type	protected_mode_jump, @function
protected_mode_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, far_target	/* the far jump's offset becomes linear */
	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $0x10, $in_protected_mode */
far_target:
	.long	in_protected_mode
	.word	0x10

	.code32
in_protected_mode:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.size	protected_mode_jump, . - protected_mode_jump

	.section .note.GNU-stack, "", @progbits
