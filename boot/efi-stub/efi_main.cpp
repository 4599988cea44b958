// The one sequence every UEFI entry ends in: gather, place, unpack, leave boot
// services and enter the kernel.
#include "boot_string.h"
#include "console.h"
#include "efi_apple_properties.h"
#include "efi_call.h"
#include "efi_display.h"
#include "efi_entry.h"
#include "efi_exit_boot.h"
#include "efi_initrd.h"
#include "efi_log.h"
#include "efi_machine.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_paging.h"
#include "efi_pci_roms.h"
#include "efi_placement.h"
#include "efi_random_seed.h"
#include "efi_secure_boot.h"
#include "efi_tpm.h"
#include "sev.h"

namespace {

[[noreturn]] void fail(uint64_t handle, efi_status status) {
    efi_log_printf(EFI_LOG_ERR "ERROR: efi_stub_entry() failed!\n");
    efi_abort_image(handle, status);
}

bool vendor_is_apple() {
    static const char16_t apple[] = u"Apple";
    uint64_t vendor = efi_systab_vendor();
    return vendor &&
           memcmp(reinterpret_cast<const void *>(uintptr_t(vendor)), apple, sizeof(apple)) == 0;
}

} // namespace

extern "C" void efi_stub_entry(uint64_t handle, uint64_t system_table, boot_block *block) {
    // Under 32-bit firmware the PE path does not clear the uninitialised data,
    // so nothing has filled the port table yet; the random source's timer
    // fallback needs it.
    port_io_table_init();
    boot_block_ptr = block;
    efi_system_table = system_table;

    if (*reinterpret_cast<const uint64_t *>(uintptr_t(system_table)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_abort_image(handle, EFI_INVALID_PARAMETER);

    uint64_t unsupported = snp_unsupported_features(read_sev_status());
    if (unsupported) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                       unsupported);
        efi_abort_image(handle, EFI_UNSUPPORTED);
    }

    efi_dxe_services = efi_find_config_table(DXE_SERVICES_TABLE_GUID);
    if (efi_dxe_services && *reinterpret_cast<const uint64_t *>(uintptr_t(efi_dxe_services)) !=
                                DXE_SERVICES_SIGNATURE) {
        efi_log_printf(EFI_LOG_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
        efi_dxe_services = 0;
    }

    efi_bs_locate_protocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, 0, &efi_memory_attribute);

    efi_status status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: efi_setup_5level_paging() failed!\n");
        fail(handle, status);
    }

    const char *cmdline =
        reinterpret_cast<const char *>(uintptr_t(boot_block_cmdline_address(block)));
    efi_find_memmap_override(cmdline);

    status = efi_parse_cmdline_options(cmdline);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to parse options\n");
        fail(handle, status);
    }

    uint64_t output = 0, entry_offset = 0;
    status = efi_place_and_unpack(&output, &entry_offset);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to decompress kernel\n");
        fail(handle, status);
    }

    uint64_t initrd = 0;
    status = efi_load_initial_ramdisk(efi_loaded_image, block->header.initrd_address_limit, ~0ull,
                                      &initrd);
    if (status != EFI_SUCCESS) fail(handle, status);
    if (initrd) {
        // The published record: u64 base, u64 size.
        const auto *record = reinterpret_cast<const uint64_t *>(uintptr_t(initrd));
        uint64_t base = record[0], size = record[1];
        if (size) {
            block->header.initrd_address_low = uint32_t(base);
            block->initrd_address_high = uint32_t(base >> 32);
            block->header.initrd_size_low = uint32_t(size);
            block->initrd_size_high = uint32_t(size >> 32);
        }
    }

    if (block->secure_boot_mode == 0) block->secure_boot_mode = efi_secure_boot_state();

    efi_request_memory_wipe();
    efi_publish_rng_seed();
    efi_publish_tpm_log();
    efi_setup_display(block);
    efi_capture_pci_roms(block);
    if (vendor_is_apple()) efi_capture_apple_properties(block);

    status = exit_boot(handle, block);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: exit_boot() failed!\n");
        fail(handle, status);
    }

    // Boot services are gone: only the processor and memory from here on.
    sev_setup(block);
    efi_switch_paging_levels();
    efi_jump_to_kernel(output + entry_offset, block);
}
