#include "early_report.h"

/*
 * Start of the other kernel. Entered at the physical address of other_kernel_entry
 * with RSI = boot_block, on the boot image's stack and page tables. Clears
 * the bss, maps the kernel at the virtual address its relocated code expects
 * (taken from a relocated absolute reference) next to a 4 GiB identity map,
 * switches to it and calls kernel_main at the virtual address.
 */
    .section .head.text, "ax"
    .code64
    .globl other_kernel_entry
other_kernel_entry:
    jump_unless_64bit_mode entered_in_32bit_mode

    pushfq
    popq %r12
    cli
    cld
    movq %rsi, %r13

    /* The image leaves the bytes past p_filesz as they were. */
    leaq __bss_start(%rip), %rdi
    leaq __bss_stop(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb

    leaq _text(%rip), %r14          /* where we run now: physical */
    movq $_text, %r15               /* where the relocated code wants us */
    leaq message_unaligned(%rip), %rsi
    movq %r14, %rax
    orq %r15, %rax
    testl $0x1fffff, %eax
    jnz early_fail
    leaq _end(%rip), %rcx
    leaq message_above_4g(%rip), %rsi
    movq $0xffffffff, %rax
    cmpq %rax, %rcx
    ja early_fail

    /* Identity map of the low 4 GiB, 2 MiB pages. */
    leaq early_pd_low(%rip), %rdi
    movl $0x83, %eax
    movl $2048, %ecx
1:  movq %rax, (%rdi)
    addq $0x200000, %rax
    addq $8, %rdi
    decl %ecx
    jnz 1b
    leaq early_pdpt_low(%rip), %rdi
    leaq early_pd_low + 3(%rip), %rax
    movl $4, %ecx
2:  movq %rax, (%rdi)
    addq $0x1000, %rax
    addq $8, %rdi
    decl %ecx
    jnz 2b

    /* The kernel's 2 GiB window: two tables of 2 MiB pages, in a row. */
    leaq early_pdpt_high(%rip), %rdi
    leaq early_pd_high + 3(%rip), %rax
    movq %rax, 510 * 8(%rdi)
    addq $0x1000, %rax
    movq %rax, 511 * 8(%rdi)
    leaq _end(%rip), %rcx
    subq %r14, %rcx
    addq $0x1fffff, %rcx
    shrq $21, %rcx                  /* 2 MiB pages to map */
    movl %r15d, %edx
    xorl $0x80000000, %edx
    shrl $21, %edx                  /* first page index in the window */
    leal (%rdx, %rcx), %eax
    leaq message_window(%rip), %rsi
    cmpl $1024, %eax
    ja early_fail
    leaq early_pd_high(%rip), %rdi
    leaq (%rdi, %rdx, 8), %rdi
    leaq 0x83(%r14), %rax
3:  movq %rax, (%rdi)
    addq $0x200000, %rax
    addq $8, %rdi
    decq %rcx
    jnz 3b

    leaq early_pml4(%rip), %rdi
    leaq early_pdpt_low + 3(%rip), %rax
    movq %rax, (%rdi)
    leaq early_pdpt_high + 3(%rip), %rax
    movq %rax, 511 * 8(%rdi)
    movq %rdi, %rax
    /* With five levels on, one more table above: slots 0 and 511 both
       lead to the same four-level table. */
    movq %cr4, %rdx
    testl $0x1000, %edx
    jz 4f
    leaq early_pml5(%rip), %rdi
    orq $3, %rax
    movq %rax, (%rdi)
    movq %rax, 511 * 8(%rdi)
    movq %rdi, %rax
4:  movq %rax, %cr3

    movabsq $virtual_start, %rax
    jmp *%rax
virtual_start:
    movq $init_stack_top, %rsp
    movq %r12, %rdi
    movq %r13, %rsi
    movq %r14, %rdx
    movq %r15, %rcx
    call kernel_main
5:  hlt
    jmp 5b

/* RSI = message; runs on the boot image's page tables. */
early_fail:
    early_fail64

entered_in_32bit_mode:
    early_fail32 message_32bit

    .section .rodata, "a"
message_32bit:
    .asciz "\r\nresult: FAIL entered in 32-bit mode\r\n"
message_unaligned:
    .asciz "\r\nresult: FAIL physical or virtual address not 2 MiB-aligned\r\n"
message_above_4g:
    .asciz "\r\nresult: FAIL kernel above 4 GiB\r\n"
message_window:
    .asciz "\r\nresult: FAIL kernel runs past the top of the address space\r\n"

    .section .bss, "aw", @nobits
    .balign 4096
early_pml5:
    .skip 4096
early_pml4:
    .skip 4096
early_pdpt_low:
    .skip 4096
early_pd_low:
    .skip 4 * 4096
early_pdpt_high:
    .skip 4096
early_pd_high:
    .skip 2 * 4096
    .balign 16
init_stack:
    .skip 16384
    .globl init_stack_top
init_stack_top:

    .section .note.GNU-stack, "", @progbits
