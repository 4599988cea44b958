/*
 * Protected-mode part of a stand-in image for testing the loader and the
 * kernel without the real image. boot_entry32's place reports the entry and
 * exits; boot_entry64's place copies the kernel's segments (table filled by
 * make_fake_image.py) to their physical addresses and enters the kernel.
 */
    .text
    .code32
fake_head:
    cli
    cld
    movl $1, %ebx                 /* exit value when ESI is no boot_block */
    cmpl $0x53726448, 0x202(%esi) /* "HdrS" */
    jne 1f
    xorl %ebx, %ebx
1:  call 2f
2:  popl %edi
    leal (message32 - 2b)(%edi), %edi
    movw $0x3f8, %dx
3:  movb (%edi), %al
    testb %al, %al
    jz 4f
    outb %al, %dx
    incl %edi
    jmp 3b
4:  movl %ebx, %eax
    movw $0xf4, %dx
    outl %eax, %dx
5:  hlt
    jmp 5b
message32:
    .asciz "fake-image: entered through boot_entry32\r\n"

    .org 0x200
    .code64
fake_entry64:
    cli
    cld
    movq %rsi, %r12
    leaq fake_head(%rip), %r13
    leaq segment_table(%rip), %rbx
6:  movq 16(%rbx), %rcx
    jrcxz 7f
    movq (%rbx), %rsi
    addq %r13, %rsi
    movq 8(%rbx), %rdi
    rep movsb
    addq $24, %rbx
    jmp 6b
7:  movq %r12, %rsi
    movq kernel_entry_address(%rip), %rax
    jmp *%rax

    /* {offset from the head, physical address, size} per segment, 0-sized ends. */
    .balign 8
segment_table:
    .fill 8 * 3, 8, 0
kernel_entry_address:
    .quad 0
fake_stub_end:

    .section .note.GNU-stack, "", @progbits
