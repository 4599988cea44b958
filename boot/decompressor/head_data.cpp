// The head's data: the GDT (initialised data, written by boot_entry32 before
// anything is cleared, and moved with the image) and the uninitialised areas
// that the linker script lays out first, in this order, after INIT_DATA_END.
#include "boot_gdt.h"
#include "image_layout.h"

extern "C" {
constinit boot_gdt_record boot_gdt = boot_gdt_initial;

__attribute__((section(".bss.boot_stack"), aligned(16))) uint8_t boot_stack[BOOT_STACK_SIZE];
__attribute__((section(".bss.sanitise_scratch"), aligned(16)))
uint8_t sanitise_scratch[SANITISE_SCRATCH_SIZE];
__attribute__((section(".bss.boot_heap"), aligned(16))) uint8_t boot_heap[BOOT_HEAP_SIZE];
}
