// ACPI root pointer lookup and the non-hot-pluggable RAM ranges of the SRAT.
#pragma once

#include <stdint.h>

#include "kaslr.h"

constexpr int32_t IMMOVABLE_REGION_MAX = 2048;

extern "C" {
extern mem_range immovable_regions[IMMOVABLE_REGION_MAX];

// Physical address of the ACPI root pointer, 0 when none was found.
uint64_t find_rsdp(void);
// First valid root pointer in [start, start + length), 0 when none.
uint64_t rsdp_scan(uint64_t start, uint32_t length);
// Entries written to immovable_regions; 0 means placement is not restricted.
int32_t collect_immovable_regions(void);
}
