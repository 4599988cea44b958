// Secure Boot state and the memory-overwrite request, from the firmware's
// variables.
#include "efi_secure_boot.h"

#include "efi.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_memory.h"

namespace {

constexpr efi_char16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
constexpr efi_char16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
constexpr efi_char16 mok_sb_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a',
                                            't', 'e', 'R', 'T', 0};
constexpr efi_char16 memory_overwrite_name[] = {
    'M', 'e', 'm', 'o', 'r', 'y', 'O', 'v', 'e', 'r', 'w', 'r', 'i', 't', 'e',
    'R', 'e', 'q', 'u', 'e', 's', 't', 'C', 'o', 'n', 't', 'r', 'o', 'l', 0};

constexpr uint8_t SECURE_BOOT_UNKNOWN = 1;
constexpr uint8_t SECURE_BOOT_DISABLED = 2;
constexpr uint8_t SECURE_BOOT_ENABLED = 3;

} // namespace

extern "C" uint8_t efi_secure_boot_state() {
    uint8_t secure_boot = 0;
    uint64_t size = 1;
    efi_status status =
        efi_read_variable(secure_boot_name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    uint8_t setup_mode = 0;
    size = 1;
    efi_read_variable(setup_mode_name, &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

    uint8_t mok_state = 0;
    uint32_t attributes = 0;
    size = 1;
    status = efi_rt_get_variable(mok_sb_state_name, &SHIM_LOCK_GUID, &attributes, &size, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return SECURE_BOOT_DISABLED;

    efi_log_printf(EFI_LOG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

extern "C" void efi_request_memory_wipe() {
    uint64_t size = 0;
    if (efi_rt_get_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size,
                            nullptr) == EFI_NOT_FOUND)
        return;
    const uint8_t request = 1;
    efi_rt_set_variable(memory_overwrite_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS,
                        1, &request);
}
