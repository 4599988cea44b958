// The head's data. Initialised data (the GDT, the firmware flag, the SEV
// status) is what boot_entry32 reads or writes before anything is cleared,
// and the move carries it; the uninitialised areas are laid out first, in
// this order, after INIT_DATA_END by the linker script.
#include "boot_gdt.h"
#include "image_layout.h"

extern "C" {
constinit boot_gdt_record boot_gdt = boot_gdt_initial;
// 64-bit firmware until the 32-bit UEFI entry says otherwise.
uint8_t efi_firmware_64bit = 1;
__attribute__((section(".data.sev_status"))) uint64_t sev_status = 0;

__attribute__((section(".bss.boot_stack"), aligned(16))) uint8_t boot_stack[BOOT_STACK_SIZE];
__attribute__((section(".bss.sanitise_scratch"), aligned(16)))
uint8_t sanitise_scratch[SANITISE_SCRATCH_SIZE];
__attribute__((section(".bss.boot_heap"), aligned(16))) uint8_t boot_heap[BOOT_HEAP_SIZE];
}
