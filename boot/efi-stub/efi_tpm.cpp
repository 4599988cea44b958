// TPM measurements into PCR 9 and the copy of the firmware's event log, both
// through the TCG2 protocol and both best effort.
#include "efi_tpm.h"

#include "boot_string.h"
#include "efi_bytes.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_memory.h"

namespace {

struct tagged_event {
    uint32_t pcr;
    uint32_t id;
    uint32_t length; // text length, NUL included
    char text[52];
};
static_assert(sizeof(tagged_event) == 64);

constexpr tagged_event tagged_event_table[2] = {
    {9, 0x8F3B22EC, 13, "Zarku initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t TCG2_EVENT_HEADER = 26;
constexpr uint64_t LOG_RECORD_HEADER = 12;

// The log's fields sit at any alignment.
uint16_t get16(uint64_t address) {
    return load_le16(reinterpret_cast<const void *>(uintptr_t(address)));
}
uint32_t get32(uint64_t address) {
    return load_le32(reinterpret_cast<const void *>(uintptr_t(address)));
}
uint64_t get64(uint64_t address) {
    return load_le64(reinterpret_cast<const void *>(uintptr_t(address)));
}

constexpr char spec_id_signature[16] = "Spec ID Event03";

} // namespace

extern "C" int tcg2_event_size(uint64_t event, uint64_t first) {
    if (get32(first) != 0 || get32(first + 4) != EV_NO_ACTION) return 0;
    for (int i = 0; i < 20; i++)
        if (reinterpret_cast<const uint8_t *>(uintptr_t(first))[8 + i]) return 0;
    uint64_t spec_size = get32(first + 28);
    uint64_t spec = first + 32;
    if (memcmp(reinterpret_cast<const void *>(uintptr_t(spec)), spec_id_signature, 16) != 0)
        return 0;
    uint64_t algorithms = get32(spec + 24);
    // The algorithm list must lie inside the first event.
    if (algorithms == 0 || 28 + 4 * algorithms > spec_size) return 0;
    uint32_t count = get32(event + 8);
    if (count != algorithms) return 0;

    uint64_t p = event + 12;
    for (uint32_t d = 0; d < count; d++) {
        uint16_t algorithm = get16(p);
        p += 2;
        uint64_t k = 0;
        for (; k < algorithms; k++)
            if (get16(spec + 28 + 4 * k) == algorithm) break;
        if (k == algorithms) return 0;
        p += get16(spec + 28 + 4 * k + 2);
    }
    uint32_t event_size = get32(p);
    if (get32(event + 4) == 0 && event_size == 0) return 0;
    uint64_t size = p + 4 + event_size - event;
    return size > 0x7fffffff ? 0 : int(size);
}

extern "C" efi_status efi_measure_tagged_data(uint64_t address, uint64_t size, uint32_t event) {
    uint64_t tcg2 = 0;
    efi_bs_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, 0, &tcg2);
    if (!tcg2) return EFI_UNSUPPORTED;

    const tagged_event &entry = tagged_event_table[event];
    uint32_t event_size = TCG2_EVENT_HEADER + entry.length;
    uint64_t buffer = 0;
    efi_status status = efi_bs_allocate_pool(EFI_LOADER_DATA, event_size, &buffer);
    if (status == EFI_SUCCESS) {
        auto *e = reinterpret_cast<uint8_t *>(uintptr_t(buffer));
        store_le32(e, event_size);
        store_le32(e + 4, 14); // header size
        store_le16(e + 8, 1);  // header version
        store_le32(e + 10, entry.pcr);
        store_le32(e + 14, EV_EVENT_TAG);
        store_le32(e + 18, entry.id);
        store_le32(e + 22, entry.length);
        memcpy(e + TCG2_EVENT_HEADER, entry.text, entry.length);
        status = efi_tcg2_hash_log_extend_event(tcg2, 0, address, size, e);
        efi_bs_free_pool(buffer);
    }
    if (status != EFI_SUCCESS)
        efi_log_printf(EFI_LOG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n",
                       int(event), status);
    return status;
}

extern "C" void efi_publish_tpm_log() {
    uint64_t tcg2 = 0;
    if (efi_bs_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, 0, &tcg2) != EFI_SUCCESS) return;

    uint64_t location = 0, last = 0;
    uint8_t truncated = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    efi_status status = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                               &last, &truncated);
    if (status != EFI_SUCCESS || !location) {
        location = last = 0;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = efi_tcg2_get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last,
                                        &truncated);
        if (status != EFI_SUCCESS || !location) return;
    }

    // 64-bit sums, and a last entry inside the log: a wrapped size would give
    // a small record and a huge copy.
    uint64_t log_size = 0;
    if (last) {
        if (last < location) return;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            log_size = (last - location) + 32 + get32(last + 28);
        else
            log_size = (last - location) + uint64_t(tcg2_event_size(last, location));
        if (log_size < last - location || log_size > 0xffffffffull - LOG_RECORD_HEADER) return;
    }

    uint64_t buffer = 0;
    if (efi_bs_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, log_size + LOG_RECORD_HEADER, &buffer) !=
        EFI_SUCCESS) {
        efi_log_printf(EFI_LOG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    uint64_t final_bytes = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        uint64_t final_events = efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        if (final_events && get64(final_events + 8)) {
            int32_t n = int32_t(get64(final_events + 8));
            for (int32_t i = 0; i < n; i++) {
                // An event that sizes to 0 would be counted again and again.
                int size = tcg2_event_size(final_events + 16 + final_bytes, location);
                if (size == 0) break;
                final_bytes += uint64_t(size);
            }
        }
    }

    auto *record = reinterpret_cast<uint8_t *>(uintptr_t(buffer));
    memset(record, 0, log_size + LOG_RECORD_HEADER);
    store_le32(record, uint32_t(log_size));
    store_le32(record + 4, uint32_t(final_bytes));
    record[8] = format;
    memcpy(record + 9, reinterpret_cast<const void *>(uintptr_t(location)), log_size);
    if (efi_bs_install_configuration_table(&TPM_EVENT_LOG_TABLE_GUID, buffer) != EFI_SUCCESS)
        efi_bs_free_pool(buffer);
}
