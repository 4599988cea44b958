// The C++ halves of the 64-bit firmware entries. The assembly entries
// efi_pe_start and efi_handover_start (efi_head.S) fix the direction flag and
// the stack alignment and call these on the firmware's stack: that stack lies
// outside the uninitialised data cleared here.
#include "efi_entry.h"

#include "boot_string.h"
#include "efi_call.h"
#include "efi_cmdline.h"
#include "efi_log.h"
#include "efi_machine.h"
#include "efi_memory.h"

extern "C" void efi_pe_main(uint64_t handle, uint64_t system_table) {
    if (efi_is_64bit()) efi_clear_uninitialised_data();
    efi_system_table = system_table;

    if (*reinterpret_cast<const uint64_t *>(uintptr_t(system_table)) != EFI_SYSTEM_TABLE_SIGNATURE)
        efi_abort_image(handle, EFI_INVALID_PARAMETER);

    efi_status status =
        efi_bs_handle_protocol(handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &efi_loaded_image);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        efi_abort_image(handle, status);
    }

    uint64_t address;
    status = efi_alloc_pages_below(sizeof(boot_block), &address, ~0ull);
    if (status != EFI_SUCCESS) efi_abort_image(handle, status);
    auto *block = reinterpret_cast<boot_block *>(uintptr_t(address));
    memset(block, 0, sizeof(*block));
    block->header.root_flags_word = 1;
    block->header.video_mode_request = 0xffff;
    block->header.loader_type = 0x21;
    block->header.initrd_address_limit = 0x7fffffff;

    int length;
    char *cmdline = efi_load_options_to_cmdline(efi_loaded_image, &length);
    if (!cmdline) {
        efi_free_pages_range(sizeof(boot_block), address);
        efi_abort_image(handle, EFI_OUT_OF_RESOURCES);
    }
    uint64_t cmdline_address = uint64_t(uintptr_t(cmdline));
    block->header.cmdline_address_low = uint32_t(cmdline_address);
    block->cmdline_address_high = uint32_t(cmdline_address >> 32);

    efi_stub_entry(handle, system_table, block);
}

extern "C" void efi_handover_main(uint64_t handle, uint64_t system_table, boot_block *block) {
    efi_clear_uninitialised_data();
    efi_stub_entry(handle, system_table, block);
}
