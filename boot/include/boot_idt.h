// The 64-bit boot exception table: its gate format, the register record the
// entry stubs build, and the entry points. Shared by the table code, the
// page-fault handler and the SEV exception handlers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bit_fields.h"
#include "x86_regs.h"

// One 16-byte 64-bit gate: the handler address is split over three fields.
struct idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type_attributes;
    uint16_t offset_middle;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

struct gate_attributes : bit_value<gate_attributes, uint8_t> {
    using bit_value::bit_value;
    ZK_BIT_FIELD(type, 0, 4);
    ZK_BIT_FIELD(privilege, 5, 2);
    ZK_BIT_FIELD(present, 7, 1);
    static constexpr uint8_t TYPE_TRAP_GATE64 = 0xf;
};
constexpr uint8_t IDT_TRAP_GATE = gate_attributes{}.set_present(1).set_type(gate_attributes::TYPE_TRAP_GATE64).raw();
static_assert(IDT_TRAP_GATE == 0x8f);

constexpr unsigned BOOT_IDT_GATES = 32;
constexpr uint16_t BOOT_IDT_LIMIT = BOOT_IDT_GATES * sizeof(idt_gate) - 1;

constexpr unsigned VECTOR_NMI = 2;
constexpr unsigned VECTOR_PAGE_FAULT = 14;
constexpr unsigned VECTOR_VMM_COMMUNICATION = 29;

// What an entry stub leaves on the stack, lowest address first: the 15
// general registers it pushed, the error code, then the processor's frame.
struct exception_frame {
    uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    uint64_t rax, rcx, rdx, rsi, rdi;
    uint64_t error_code;
    uint64_t rip, cs, rflags, rsp, ss;
};
static_assert(offsetof(exception_frame, error_code) == 15 * 8);
static_assert(sizeof(exception_frame) == 21 * 8);

extern "C" {
extern idt_gate boot_idt[BOOT_IDT_GATES];
extern descriptor_pointer64 boot_idt_descriptor;

void idt_set_gate(int vector, void (*handler)(void));
void idt_install_stage1(void);
void idt_install_stage2(void);
void idt_teardown(void);

// Reached only through the table (idt_entry.S).
void pf_entry(void);
void nmi_entry(void);
void vc_entry_stage1(void);
void vc_entry_stage2(void);

// Called by the stubs as handler(frame, frame->error_code).
void boot_nmi(exception_frame *frame, uint64_t error_code);
void boot_page_fault(exception_frame *frame, uint64_t error_code);
void vc_handle_stage1(exception_frame *frame, uint64_t error_code);
void vc_handle_stage2(exception_frame *frame, uint64_t error_code);
}
