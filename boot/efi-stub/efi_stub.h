// Routines and state shared by the parts of the UEFI stub.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot_block.h"
#include "boot_string.h"
#include "efi.h"
#include "efi_call.h"
#include "soft_reserve.h"

// The stub's own formatter; hosted builds keep it apart from libc's.
#if defined(ZK_HOSTED)
#define EFI_FMT(name) zk_##name
#else
#define EFI_FMT(name) name
#endif

// Stored level prefixes of the stub's messages.
#define EFI_LOG_ERR "\0013"
#define EFI_LOG_WARN "\0014"
#define EFI_LOG_INFO "\0016"
#define EFI_LOG_DEBUG "\0017"

constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t SIZE_16M = 0x1000000;

struct graphics_request_record {
    uint32_t kind; // 0 none, 1 mode, 2 resolution, 3 auto, 4 list
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
};

// Published as a configuration table: a format, offsets kept.
struct boot_memmap_record {
    uint64_t map_size;
    uint64_t desc_size;
    uint32_t desc_version;
    uint32_t pad;
    uint64_t map_key;
    uint64_t buffer_size;
    uint8_t descriptors[];
};
static_assert(offsetof(boot_memmap_record, map_key) == 0x18);
static_assert(offsetof(boot_memmap_record, descriptors) == 0x28);

struct exit_boot_context {
    boot_block *block;
    efi_boot_info *info;
};

using exit_boot_callback = efi_status (*)(boot_memmap_record *map, exit_boot_context *context);

extern "C" {
// Messages (efi_log.cpp) and formatter (efi_format.cpp).
extern int32_t efi_log_level;
int efi_log_printf(const char *format, ...);
char message_level_of(const char *text);
void firmware_puts(const char *text);
void firmware_puts16(const efi_char16 *text);
int EFI_FMT(vsnprintf)(char *buffer, size_t size, const char *format, va_list args);
int EFI_FMT(snprintf)(char *buffer, size_t size, const char *format, ...);

// Options (efi_options.cpp).
extern uint8_t stub_flag_nokaslr;
extern uint8_t stub_flag_noinitrd;
extern uint8_t stub_flag_no5lvl;
extern uint8_t stub_flag_nochunk;
extern uint8_t stub_flag_nosoftreserve;
extern uint8_t stub_flag_stop_pci_dma;
extern graphics_request_record graphics_request;
efi_status efi_parse_cmdline_options(const char *cmdline);
void efi_parse_video_option(const char *text);
bool str_starts_with(const char *text, const char *prefix);

// Load options (efi_cmdline.cpp).
extern uint8_t load_option_warned_descriptor;
extern uint8_t load_option_warned_optional_data;
char *efi_load_options_to_cmdline(uint64_t loaded_image, int *size);
void efi_unwrap_load_option(uint64_t *options, uint32_t *size);

// Firmware memory and tables (efi_memory.cpp).
efi_status efi_fetch_memory_map(boot_memmap_record **out, bool publish);
efi_status efi_alloc_pages_below(uint64_t size, uint64_t *address, uint64_t highest);
void efi_free_pages_range(uint64_t size, uint64_t address);
uint64_t efi_find_config_table(efi_guid guid);
efi_status efi_read_variable(const efi_char16 *name, const efi_guid *vendor, uint32_t *attributes,
                             uint64_t *data_size, void *data);
[[noreturn]] void efi_abort_image(uint64_t handle, efi_status status);

// Placement and unpacking (efi_placement.cpp).
extern const char *memmap_override_found;
void efi_find_memmap_override(const char *cmdline);
efi_status efi_place_and_unpack(uint64_t *output, uint64_t *entry_offset);
efi_status efi_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t *address,
                                 uint32_t random, uint32_t memory_type, uint64_t lowest,
                                 uint64_t highest);
efi_status efi_unprotect_range(uint64_t start, uint64_t size);
void efi_report_unpack_error(const char *message);

// Leaving boot services (efi_exit_boot.cpp).
efi_status exit_boot(uint64_t handle, boot_block *block);
efi_status efi_leave_boot_services(uint64_t handle, exit_boot_context *context,
                                   exit_boot_callback callback);
efi_status exit_boot_record_memmap(boot_memmap_record *map, exit_boot_context *context);
bool efi_convert_memmap_to_e820(boot_block *block, boot_data_entry *overflow,
                                uint64_t overflow_size);

// Entries (efi_head.S) and what they call (efi_entry.cpp); main sequence
// (efi_main.cpp). efi_pe_start takes the firmware's Microsoft x64 arguments,
// efi_handover_start the loader's System V ones; both call the C++ halves
// below with the System V convention.
[[noreturn]] EFIAPI void efi_pe_start(uint64_t handle, uint64_t system_table);
[[noreturn]] void efi_handover_start(uint64_t handle, uint64_t system_table, boot_block *block);
[[noreturn]] void efi_pe_main(uint64_t handle, uint64_t system_table);
[[noreturn]] void efi_handover_main(uint64_t handle, uint64_t system_table, boot_block *block);
[[noreturn]] void efi_stub_entry(uint64_t handle, uint64_t system_table, boot_block *block);

// Parts whose real code comes later; each lives in its own file.
efi_status efi_load_initial_ramdisk(uint64_t loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                                    uint64_t *record);
efi_status efi_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event);
void efi_publish_tpm_log();
efi_status efi_read_rng(uint64_t size, uint8_t *buffer);
efi_status efi_publish_rng_seed();
uint8_t efi_secure_boot_state();
void efi_request_memory_wipe();
void efi_setup_display(boot_block *block);
void efi_capture_pci_roms(boot_block *block);
void efi_capture_apple_properties(boot_block *block);
void efi_stop_bridge_dma();
efi_status efi_setup_5level_paging();
void efi_switch_paging_levels();
}

// Machine-level steps the stub cannot write in plain C++ (efi_machine.cpp in
// the image; the host tests supply their own).
extern "C" {
// Clears the image's uninitialised data and refills port_io_table.
void efi_clear_uninitialised_data();
[[noreturn]] void efi_halt_forever();
[[noreturn]] void efi_jump_to_kernel(uint64_t entry, boot_block *block);
}
