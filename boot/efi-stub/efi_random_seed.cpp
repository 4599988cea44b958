// The firmware's random number protocol: bytes for the placement, and the
// seed table handed to the kernel.
#include "efi_random_seed.h"

#include "boot_string.h"
#include "efi_bytes.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_memory.h"

namespace {

constexpr uint32_t FRESH_SEED = 32;
constexpr uint32_t LARGEST_PREVIOUS_SEED = 512;

// Seed bytes never stay in freed memory.
void wipe_and_free(uint8_t *table, uint64_t size) {
    volatile uint8_t *p = table;
    for (uint64_t i = 0; i < size; i++)
        p[i] = 0;
    efi_bs_free_pool(uint64_t(uintptr_t(table)));
}

} // namespace

extern "C" efi_status efi_read_rng(uint64_t size, uint8_t *buffer) {
    uint64_t rng = 0;
    efi_status status = efi_bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, 0, &rng);
    if (status != EFI_SUCCESS) return status;
    return efi_rng_get_rng(rng, nullptr, size, buffer);
}

extern "C" efi_status efi_publish_rng_seed() {
    uint64_t rng = 0;
    efi_status status = efi_bs_locate_protocol(&EFI_RNG_PROTOCOL_GUID, 0, &rng);
    if (status != EFI_SUCCESS) return status;

    auto *previous = reinterpret_cast<uint8_t *>(uintptr_t(efi_find_config_table(RNG_SEED_TABLE_GUID)));
    uint32_t previous_size = 0;
    if (previous && load_le32(previous) <= LARGEST_PREVIOUS_SEED) previous_size = load_le32(previous);
    uint32_t seed_size = FRESH_SEED + previous_size;

    uint64_t buffer = 0;
    status = efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + uint64_t(seed_size), &buffer);
    if (status != EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    } else {
        auto *table = reinterpret_cast<uint8_t *>(uintptr_t(buffer));
        status = efi_rng_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, FRESH_SEED, table + 4);
        if (status == EFI_UNSUPPORTED) status = efi_rng_get_rng(rng, nullptr, FRESH_SEED, table + 4);
        if (status == EFI_SUCCESS) {
            store_le32(table, seed_size);
            if (previous_size) memcpy(table + 4 + FRESH_SEED, previous + 4, previous_size);
            status = efi_bs_install_configuration_table(&RNG_SEED_TABLE_GUID, buffer);
        }
        if (status == EFI_SUCCESS) {
            if (previous_size) wipe_and_free(previous, 4 + uint64_t(previous_size));
            return EFI_SUCCESS;
        }
        wipe_and_free(table, 4 + uint64_t(seed_size));
        efi_log_printf(EFI_LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    }
    if (previous) efi_log_printf(EFI_LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
    return status;
}
