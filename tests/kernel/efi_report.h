// The UEFI stub's configuration tables as the test kernel reports them
// (efi_report.cpp).
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)
uint32_t crc32_of(uint64_t address, uint64_t size);
void report_stub_tables(uint64_t system_table, bool wide);
#pragma GCC visibility pop
