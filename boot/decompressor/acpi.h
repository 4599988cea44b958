// ACPI root pointer lookup.
#pragma once

#include <stdint.h>

extern "C" {
// Physical address of the ACPI root pointer, 0 when none was found.
uint64_t find_rsdp(void);
}
