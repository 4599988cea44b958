#include "acpi.h"

#include "boot_block.h"

// No table search yet: a pointer the loader handed over is kept, otherwise
// none is found.
extern "C" uint64_t find_rsdp(void) {
    return boot_block_ptr->acpi_root_pointer;
}
