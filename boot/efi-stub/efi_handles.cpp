// Buffers of the handles that offer a protocol.
#include "efi_handles.h"

#include "efi_call.h"

extern "C" efi_status efi_fill_handle_buffer(const efi_guid *protocol, uint64_t buffer,
                                             uint64_t buffer_size, uint64_t *count) {
    *count = 0;
    uint64_t size = buffer_size;
    efi_status status = efi_bs_locate_handle(EFI_LOCATE_BY_PROTOCOL, protocol, 0, &size,
                                             reinterpret_cast<void *>(uintptr_t(buffer)));
    if (status != EFI_SUCCESS) return status;
    if (size > buffer_size) size = buffer_size;
    *count = size / (efi_is_64bit() ? 8 : 4);
    return EFI_SUCCESS;
}

extern "C" uint64_t efi_handle_at(uint64_t buffer, uint64_t index) {
    if (efi_is_64bit()) return reinterpret_cast<const uint64_t *>(uintptr_t(buffer))[index];
    return reinterpret_cast<const uint32_t *>(uintptr_t(buffer))[index];
}
