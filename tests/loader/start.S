/* Multiboot entry of the test loader and its two ways into the image. */

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003 /* page-aligned modules, memory information */

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC, MULTIBOOT_FLAGS, -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
    .globl loader_start
loader_start:
    cli
    cld
    movl %eax, %esi             /* multiboot magic */
    movl $__bss_start, %edi
    movl $__bss_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    movl $loader_stack_top, %esp
    pushl %ebx                  /* multiboot information */
    pushl %esi
    call loader_main
1:  hlt
    jmp 1b

    /* enter_image32(entry, block): flat 32-bit protected mode, ESI = block. */
    .globl enter_image32
enter_image32:
    cli
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    lgdt loader_gdt_descriptor
    ljmp $0x10, $2f
2:  movl $0x18, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    jmp *%eax

    /* enter_image64(entry, block, top-level table): long mode on the
       caller's identity map, RSI = block. */
    .globl enter_image64
enter_image64:
    cli
    movl 4(%esp), %ebx
    movl 8(%esp), %esi
    movl 12(%esp), %edx
    lgdt loader_gdt_descriptor
    ljmp $0x10, $3f
3:  movl $0x18, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    movl %cr4, %eax
    orl $0x20, %eax             /* PAE */
    movl %eax, %cr4
    movl %edx, %cr3
    movl $0xc0000080, %ecx
    rdmsr
    orl $0x100, %eax            /* EFER.LME */
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax       /* PG, PE */
    movl %eax, %cr0
    ljmp $0x20, $4f
    .code64
4:  movl %esi, %esi             /* upper halves are undefined after the switch */
    movl %ebx, %ebx
    xorl %ebp, %ebp
    jmp *%rbx
    .code32

    /* efi32_call(entry, args, kept): the efi32 mode's call of a 32-bit
       UEFI entry, cdecl with three arguments, on a stack of its own; *kept
       says whether EBX, ESI, EDI and EBP survived. */
    .globl efi32_call
efi32_call:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, efi32_saved_esp
    movl 20(%esp), %eax
    movl 24(%esp), %ecx
    movl $efi32_stack_top, %esp
    pushl 8(%ecx)
    pushl 4(%ecx)
    pushl (%ecx)
    movl $0x11111111, %ebx
    movl $0x22222222, %esi
    movl $0x33333333, %edi
    movl $0x44444444, %ebp
    call *%eax
    xorl %ecx, %ecx
    cmpl $0x11111111, %ebx
    jne 5f
    cmpl $0x22222222, %esi
    jne 5f
    cmpl $0x33333333, %edi
    jne 5f
    cmpl $0x44444444, %ebp
    jne 5f
    incl %ecx
5:  movl efi32_saved_esp, %esp
    movl 28(%esp), %edx
    movl %ecx, (%edx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    /* enter_image16(cs, ss, sp, ds): back to real mode through 16-bit
       protected mode, then a far jump to cs:0 with those segments, as a
       real-mode boot loader enters the setup. The loader copies this code
       to REALMODE_BASE (it must lie in the first 64 KiB) and calls it
       there: every address below is its place in that copy. */
#define REALMODE_BASE 0x7000
#define RM(x) ((x) - realmode_start + REALMODE_BASE)
    .section .rodata.realmode, "a"
    .globl realmode_start, realmode_end
realmode_start:
    cli
    movl 4(%esp), %eax
    movw %ax, RM(rm_target) + 2
    movl 8(%esp), %eax
    movw %ax, RM(rm_ss)
    movl 12(%esp), %eax
    movw %ax, RM(rm_sp)
    movl 16(%esp), %eax
    movw %ax, RM(rm_ds)
    movl $RM(rm_gdt), RM(rm_gdt_descriptor) + 2
    lgdt RM(rm_gdt_descriptor)
    ljmp $0x08, $RM(5f)
    .code16
5:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movl %cr0, %eax
    andb $0xfe, %al
    movl %eax, %cr0
    ljmp $0, $RM(6f)
6:  xorw %ax, %ax
    movw %ax, %ds
    lidt RM(rm_idt_descriptor)
    movw RM(rm_ss), %bx
    movw RM(rm_sp), %cx
    movw RM(rm_ds), %ax
    movw %bx, %ss
    movw %cx, %sp
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    ljmpw *%cs:RM(rm_target)
    .code32

    .balign 8
rm_gdt:
    .quad 0
    .quad 0x00009a000000ffff    /* 0x08 16-bit code, base 0 */
    .quad 0x000092000000ffff    /* 0x10 16-bit data, base 0 */
rm_gdt_end:
rm_gdt_descriptor:
    .word rm_gdt_end - rm_gdt - 1
    .long 0
rm_idt_descriptor:
    .word 0x3ff                 /* the real-mode vector table */
    .long 0
rm_target:
    .word 0, 0
rm_ss:
    .word 0
rm_sp:
    .word 0
rm_ds:
    .word 0
realmode_end:

    .section .rodata
    .balign 8
loader_gdt:
    .quad 0
    .quad 0
    .quad 0x00cf9a000000ffff    /* 0x10 flat 32-bit code */
    .quad 0x00cf92000000ffff    /* 0x18 flat data */
    .quad 0x00af9a000000ffff    /* 0x20 64-bit code */
loader_gdt_end:
    .balign 4
loader_gdt_descriptor:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .section .bss.stack, "aw", @nobits
    .balign 16
    .skip 16384
loader_stack_top:

    /* The efi32 mode's firmware stack: the stub runs on it. */
    .balign 16
    .skip 65536
efi32_stack_top:
efi32_saved_esp:
    .skip 4

    .section .note.GNU-stack, "", @progbits
