// Apple device properties: the firmware's whole properties blob, copied into
// one boot_data_entry of type 5 at the end of the chain.
#include "efi_apple_properties.h"

#include "efi_call.h"
#include "efi_exit_boot.h"
#include "efi_log.h"

namespace {

constexpr uint64_t SUPPORTED_VERSION = 0x10000;
// Firmware that keeps asking for more is given up on after a few rounds.
constexpr int MAX_TRIES = 4;

} // namespace

extern "C" void efi_capture_apple_properties(boot_block *block) {
    uint64_t protocol = 0;
    if (efi_bs_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, 0, &protocol) != EFI_SUCCESS ||
        !protocol)
        return;
    if (efi_apple_properties_version(protocol) != SUPPORTED_VERSION) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Unsupported properties proto version\n");
        return;
    }
    uint32_t size = 0;
    efi_apple_properties_get_all(protocol, nullptr, &size);
    // The record is only appended after a fill that succeeded within the
    // buffer; the sum is taken in 64 bits so that a size near 2^32 cannot wrap.
    for (int tries = 0; size != 0 && tries < MAX_TRIES; tries++) {
        uint32_t allocated = size;
        uint64_t address;
        if (efi_bs_allocate_pool(EFI_LOADER_DATA, uint64_t(allocated) + sizeof(boot_data_entry),
                                 &address) != EFI_SUCCESS) {
            efi_log_printf(EFI_LOG_ERR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        auto *record = reinterpret_cast<boot_data_entry *>(uintptr_t(address));
        efi_status status = efi_apple_properties_get_all(protocol, record->data, &size);
        if (status == EFI_SUCCESS && size <= allocated) {
            record->type = BOOT_DATA_APPLE_PROPERTIES;
            record->length = size;
            efi_append_boot_data(block, record);
            return;
        }
        efi_bs_free_pool(address);
        if (status != EFI_BUFFER_TOO_SMALL || size <= allocated) return;
    }
}
