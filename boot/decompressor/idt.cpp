// The 64-bit boot exception table. Stage 1 holds only the #VC gate (CPUID
// raises #VC in an SEV-ES guest before anything else is ready); stage 2, in
// the moved image, adds the page-fault and NMI gates; the teardown leaves an
// empty table so nothing of the image is reached once the kernel runs.
#include "boot_idt.h"

#include "cpu.h"
#include "sev.h"
#include "boot_gdt.h"
#include "boot_string.h"

extern "C" {
__attribute__((section(".data.boot_idt"), aligned(16))) idt_gate boot_idt[BOOT_IDT_GATES] = {};
__attribute__((section(".data.boot_idt"), aligned(16))) descriptor_pointer64 boot_idt_descriptor = {BOOT_IDT_LIMIT,
                                                                                                      0};

void idt_set_gate(int vector, void (*handler)(void)) {
    uint64_t address = uint64_t(handler);
    idt_gate gate;
    memset(&gate, 0, sizeof gate);
    gate.offset_low = uint16_t(address);
    gate.selector = SEL_CODE64;
    gate.type_attributes = IDT_TRAP_GATE;
    gate.offset_middle = uint16_t(address >> 16);
    gate.offset_high = uint32_t(address >> 32);
    memcpy(&boot_idt[vector], &gate, sizeof gate);
}

void idt_install_stage1(void) {
    boot_idt_descriptor.base = uint64_t(boot_idt);
    idt_set_gate(VECTOR_VMM_COMMUNICATION, vc_entry_stage1);
    cpu_lidt(&boot_idt_descriptor);
}

void idt_install_stage2(void) {
    boot_idt_descriptor.base = uint64_t(boot_idt);
    idt_set_gate(VECTOR_PAGE_FAULT, pf_entry);
    idt_set_gate(VECTOR_NMI, nmi_entry);
    // Rewritten either way: the moved table still points at the old copy.
    idt_set_gate(VECTOR_VMM_COMMUNICATION, (sev_status & SEV_STATUS_ES) ? vc_entry_stage2 : nullptr);
    cpu_lidt(&boot_idt_descriptor);
}

void idt_teardown(void) {
    ghcb_shutdown();
    boot_idt_descriptor.base = 0;
    boot_idt_descriptor.limit = 0;
    cpu_lidt(&boot_idt_descriptor);
}

void boot_nmi(exception_frame *, uint64_t) {}
}
