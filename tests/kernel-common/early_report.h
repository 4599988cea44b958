/*
 * The test kernels' first instructions, in assembly: the mode check and the
 * report of a failure found before C++ runs (a "result: FAIL" line on COM1,
 * then isa-debug-exit 1). Position independent.
 */
#pragma once

#ifdef __ASSEMBLER__

/* 0x48 is a REX.W prefix in 64-bit mode but "dec %eax" in 32-bit mode: EAX
   ends as 1 only in 64-bit mode. These bytes decode alike in both. */
.macro jump_unless_64bit_mode target
    xorl %eax, %eax
    .byte 0x48, 0xff, 0xc0
    cmpl $1, %eax
    jne \target
.endm

/* 64-bit code: RSI = the message. */
.macro early_fail64
    movw $0x3f8, %dx
.Lnext64\@:
    movb (%rsi), %al
    testb %al, %al
    jz .Lexit64\@
    outb %al, %dx
    incq %rsi
    jmp .Lnext64\@
.Lexit64\@:
    movl $1, %eax
    movw $0xf4, %dx
    outl %eax, %dx
.Lhalt64\@:
    hlt
    jmp .Lhalt64\@
.endm

/* 32-bit code, ending in 64-bit assembly again: reports message, found
   relative to the code wherever it runs. */
.macro early_fail32 message
    .code32
    call .Lhere\@
.Lhere\@:
    popl %esi
    addl $(\message - .Lhere\@), %esi
    movw $0x3f8, %dx
.Lnext32\@:
    movb (%esi), %al
    testb %al, %al
    jz .Lexit32\@
    outb %al, %dx
    incl %esi
    jmp .Lnext32\@
.Lexit32\@:
    movl $1, %eax
    movw $0xf4, %dx
    outl %eax, %dx
.Lhalt32\@:
    hlt
    jmp .Lhalt32\@
    .code64
.endm

#endif
