#include "early_report.h"
#include "kernel_layout.h"

/*
 * Entered at the physical address of kernel_entry, 64-bit mode expected,
 * RSI = boot_block. Only RIP-relative addressing is used here, so the code
 * runs wherever it was placed.
 */
    .section .text.entry, "ax"
    .code64
    .globl kernel_entry
kernel_entry:
    jump_unless_64bit_mode entered_in_32bit_mode

    pushfq
    popq %r12
    cli
    movq %rsi, %r13

    /* The image does not clear the bytes past p_filesz. */
    cld
    leaq __bss_start(%rip), %rdi
    leaq __bss_end(%rip), %rcx
    subq %rdi, %rcx
    xorl %eax, %eax
    rep stosb

    leaq kernel_stack_top(%rip), %rsp
    movq %r12, %rdi
    movq %r13, %rsi
    call kernel_main
1:  hlt
    jmp 1b

entered_in_32bit_mode:
    early_fail32 message_32bit
message_32bit:
    .asciz "\r\nresult: FAIL entered in 32-bit mode\r\n"

/*
 * Relocation probes: fields the image must patch when the kernel runs at a
 * virtual address other than its link address. Each kind appears in both
 * loadable segments.
 */
    .section .text.probes, "ax"
    .globl probe_32s_call, probe_inverse_call
    /* Returns the sign-extended 32-bit field (R_X86_64_32S at +3). */
probe_32s_call:
    movq $reloc_target_text, %rax
    ret
    /* R_X86_64_PC32 to an absolute symbol at +3: the image's inverse list. */
probe_inverse_call:
    leaq kernel_abs_anchor(%rip), %rax
    ret
reloc_target_text:
    .byte 0xcc

    .section .rodata.probes, "a"
    .balign 8
probe_64_rodata:
    .quad reloc_target_data

    .section .data.probes, "aw"
    .balign 8
    .globl kernel_data_magic
kernel_data_magic:
    .quad KERNEL_DATA_MAGIC
probe_64_data_text:
    .quad reloc_target_text
probe_64_data_data:
    .quad reloc_target_data
probe_64_data_addend:
    .quad reloc_target_data + 0x10
probe_32s_data:
    .reloc ., R_X86_64_32S, reloc_target_data
    .long 0
probe_inverse_data:
    .long kernel_abs_anchor - .
    .balign 8
reloc_target_data:
    .quad 0

/*
 * Table of the probes, position independent: each place and target is
 * stored as an offset from the word that holds it. Inverse probes name the
 * absolute anchor, whose value the C++ side knows.
 */
    .macro probe kind, place, target, addend
    .long \kind
    .long \place - .
    .long \target - .
    .long \addend
    .endm

    .section .rodata.probe_table, "a"
    .balign 4
    .globl reloc_probe_table, reloc_probe_count
reloc_probe_table:
    probe PROBE_KIND_64, probe_64_rodata, reloc_target_data, 0
    probe PROBE_KIND_64, probe_64_data_text, reloc_target_text, 0
    probe PROBE_KIND_64, probe_64_data_data, reloc_target_data, 0
    probe PROBE_KIND_64, probe_64_data_addend, reloc_target_data, 0x10
    probe PROBE_KIND_32S, probe_32s_call + 3, reloc_target_text, 0
    probe PROBE_KIND_32S, probe_32s_data, reloc_target_data, 0
    probe PROBE_KIND_INVERSE, probe_inverse_call + 3, probe_inverse_call, -4
    probe PROBE_KIND_INVERSE, probe_inverse_data, probe_inverse_data, 0
reloc_probe_end:
reloc_probe_count:
    .long (reloc_probe_end - reloc_probe_table) / 16

    .section .bss.stack, "aw", @nobits
    .balign 16
kernel_stack:
    .skip 16384
    .globl kernel_stack_top
kernel_stack_top:

    .section .note.GNU-stack, "", @progbits
