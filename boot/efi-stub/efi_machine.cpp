// The machine-level steps of the stub inside the image.
#include "efi_machine.h"

#include "boot_string.h"
#include "console.h"

extern "C" {
extern uint8_t INIT_DATA_END[];
extern uint8_t UNINIT_DATA_END[];
}

// port_io_table lives in the data cleared here, yet its default routines must
// be in place on every path (the random source's timer fallback uses them).
extern "C" void efi_clear_uninitialised_data() {
    memset(INIT_DATA_END, 0, size_t(UNINIT_DATA_END - INIT_DATA_END));
    port_io_table_init();
}
extern "C" void efi_halt_forever() {
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" void efi_jump_to_kernel(uint64_t entry, boot_block *block) {
    asm volatile("jmp *%0" : : "r"(entry), "S"(block) : "memory");
    __builtin_unreachable();
}
