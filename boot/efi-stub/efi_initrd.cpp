// Initial RAM disk loading: from a LoadFile2 driver on the RAM disk's vendor
// device path, else from the "initrd=" files of the load options.
#include "efi_initrd.h"

#include "boot_string.h"
#include "efi_bytes.h"
#include "efi_call.h"
#include "efi_cmdline.h"
#include "efi_log.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_tpm.h"

namespace {

// Vendor media node with the RAM disk's GUID, then the end node.
constexpr uint8_t initrd_media_device_path[24] = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};

constexpr efi_char16 initrd_option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};

constexpr uint64_t CHUNK_LIMIT = 0x100000;
constexpr uint32_t NAME_UNITS = 255;
constexpr uint64_t FILE_BUFFER_SIZE = sizeof(efi_file_info) + 256 * sizeof(efi_char16);
static_assert(FILE_BUFFER_SIZE == 0x250);

struct image_fields {
    uint64_t device_handle;
    uint64_t options;
    uint32_t options_size;
};

image_fields read_image(uint64_t image) {
    if (efi_is_64bit()) {
        auto *li = reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(image));
        return {li->device_handle, li->load_options, li->load_options_size};
    }
    auto *li = reinterpret_cast<efi_loaded_image_layout<uint32_t> *>(uintptr_t(image));
    return {li->device_handle, li->load_options, li->load_options_size};
}

// The text may start at an odd address (after an unwrapped descriptor).
uint16_t unit_at(uint64_t text, uint64_t i) {
    return load_le16(reinterpret_cast<const uint8_t *>(uintptr_t(text)) + 2 * i);
}

uint64_t page_round(uint64_t size) {
    return (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
}

// Finds the next name after the option; false when there is none. The text
// pointer and length move past what was consumed.
bool next_file_name(uint64_t *text, uint64_t *length, const efi_char16 *option,
                    uint32_t option_size, efi_char16 *name) {
    uint64_t L = *length, K = option_size / 2;
    uint64_t i = 0;
    bool found = false;
    for (; i + K < L; i++) {
        if (memcmp(reinterpret_cast<const void *>(uintptr_t(*text + 2 * i)), option,
                   option_size) == 0) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    uint64_t p = i + K;
    while (p < L && (unit_at(*text, p) == '/' || unit_at(*text, p) == '\\'))
        p++;
    uint32_t n = 0;
    while (n < NAME_UNITS && p < L) {
        uint16_t u = unit_at(*text, p++);
        if (u == 0 || u == ' ' || u == '\n') break;
        name[n++] = u == '/' ? '\\' : u;
    }
    name[n] = 0;
    *text += 2 * p;
    *length = L - p;
    return true;
}

efi_status alloc_for_files(uint64_t size, uint64_t *address, uint64_t soft, uint64_t hard) {
    if (soft < hard) {
        efi_status status = efi_alloc_pages_below(size, address, soft);
        if (status != EFI_OUT_OF_RESOURCES) return status;
    }
    return efi_alloc_pages_below(size, address, hard);
}

} // namespace

extern "C" efi_status efi_load_files_from_options(uint64_t image, const efi_char16 *option,
                                                  int option_size, uint64_t soft_limit,
                                                  uint64_t hard_limit, uint64_t *out_address,
                                                  uint64_t *out_size) {
    if (!out_address || !out_size) return EFI_INVALID_PARAMETER;

    image_fields fields = read_image(image);
    uint64_t text = fields.options;
    uint32_t text_size = fields.options_size;
    efi_unwrap_load_option(&text, &text_size);
    if (!text) text_size = 0;
    uint64_t length = text_size / 2;
    uint64_t chunk_limit = stub_flag_nochunk ? ~0ull : CHUNK_LIMIT;

    alignas(8) uint8_t file_buffer[FILE_BUFFER_SIZE];
    auto *info = reinterpret_cast<efi_file_info *>(file_buffer);
    uint64_t total = 0, base = 0, held = 0, volume = 0;
    efi_status status = EFI_SUCCESS;

    while (next_file_name(&text, &length, option, uint32_t(option_size), info->file_name)) {
        if (!volume) {
            uint64_t fs = 0;
            status = efi_bs_handle_protocol(fields.device_handle,
                                            &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_LOG_ERR "ERROR: Failed to handle fs_proto\n");
                return status;
            }
            status = efi_sfs_open_volume(fs, &volume);
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_LOG_ERR "ERROR: Failed to open volume\n");
                return status;
            }
        }

        uint64_t file = 0;
        status = efi_file_open(volume, &file, info->file_name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_LOG_ERR "ERROR: Failed to open file: %ls\n", info->file_name);
            goto fail;
        }
        {
            uint64_t info_size = FILE_BUFFER_SIZE;
            status = efi_file_get_info(file, &EFI_FILE_INFO_ID, &info_size, file_buffer);
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_LOG_ERR "ERROR: Failed to get file info\n");
                efi_file_close(file);
                goto fail;
            }
            uint64_t size = info->file_size;

            // A sum or rounding past 2^64 would leave the buffer too small
            // for the bytes read into it.
            uint64_t new_total = total + size;
            bool overflow = new_total < total || new_total > ~0ull - (EFI_PAGE_SIZE - 1);
            if (overflow || page_round(new_total) > page_round(total)) {
                uint64_t new_base = 0;
                status = overflow ? EFI_OUT_OF_RESOURCES
                                  : alloc_for_files(new_total, &new_base, soft_limit, hard_limit);
                if (status != EFI_SUCCESS) {
                    efi_log_printf(EFI_LOG_ERR "ERROR: Failed to allocate memory for files\n");
                    efi_file_close(file);
                    goto fail;
                }
                if (base) {
                    memcpy(reinterpret_cast<void *>(uintptr_t(new_base)),
                           reinterpret_cast<const void *>(uintptr_t(base)), total);
                    efi_free_pages_range(held, base);
                }
                base = new_base;
                held = new_total;
            }

            uint64_t remaining = size, destination = base + total;
            while (remaining) {
                uint64_t asked = remaining < chunk_limit ? remaining : chunk_limit;
                uint64_t chunk = asked;
                status = efi_file_read(file, &chunk, destination);
                // No progress, or more than asked for, would loop for ever
                // or write past the buffer.
                if (status == EFI_SUCCESS && (chunk == 0 || chunk > asked))
                    status = EFI_DEVICE_ERROR;
                if (status != EFI_SUCCESS) {
                    efi_log_printf(EFI_LOG_ERR "ERROR: Failed to read file\n");
                    efi_file_close(file);
                    goto fail;
                }
                destination += chunk;
                remaining -= chunk;
            }
            efi_file_close(file);
            total = new_total;
        }
    }

    *out_address = base;
    *out_size = total;
    if (volume) efi_file_close(volume);
    return total ? EFI_SUCCESS : EFI_NOT_READY;

fail:
    efi_file_close(volume);
    efi_free_pages_range(held, base);
    return status;
}

extern "C" efi_status efi_load_initial_ramdisk(uint64_t image, uint64_t soft_limit,
                                               uint64_t hard_limit, uint64_t *record_out) {
    if (stub_flag_noinitrd) return EFI_SUCCESS;

    uint64_t device_path = uint64_t(uintptr_t(initrd_media_device_path));
    uint64_t handle = 0, load_file = 0, base = 0, size = 0, held = 0;
    efi_status status =
        efi_bs_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &device_path, &handle);
    if (status == EFI_SUCCESS)
        status = efi_bs_handle_protocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    if (status == EFI_SUCCESS) {
        if (efi_load_file2_load_file(load_file, device_path, false, &size, 0) !=
            EFI_BUFFER_TOO_SMALL) {
            status = EFI_LOAD_ERROR;
            goto fail;
        }
        // An empty RAM disk is no RAM disk: nothing to allocate or publish.
        if (size == 0) return EFI_SUCCESS;
        status = efi_alloc_pages_below(size, &base, hard_limit);
    }
    if (status == EFI_SUCCESS) {
        // The firmware rewrites the size; the pages are freed by what was
        // allocated, and a RAM disk larger than that is refused.
        held = size;
        if (efi_load_file2_load_file(load_file, device_path, false, &size, base) != EFI_SUCCESS ||
            size > held) {
            efi_free_pages_range(held, base);
            status = EFI_LOAD_ERROR;
            goto fail;
        }
        efi_log_printf(EFI_LOG_INFO
                       "Loaded initrd from ZARKU_EFI_INITRD_MEDIA_GUID device path\n");
        if (size && efi_measure_tagged_data(base, size, 0) == EFI_SUCCESS)
            efi_log_printf(EFI_LOG_INFO "Measured initrd data into PCR 9\n");
        goto publish;
    }

    if (status != EFI_NOT_FOUND) goto fail;
    status = efi_is_64bit() && image
                 ? efi_load_files_from_options(image, initrd_option, sizeof(initrd_option),
                                               soft_limit, hard_limit, &base, &size)
                 : EFI_UNSUPPORTED;
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) goto fail;
    efi_log_printf(EFI_LOG_INFO "Loaded initrd from command line option\n");
    // The files fill their pages up to the last one.
    held = size;

publish : {
    uint64_t record = 0;
    status = efi_bs_allocate_pool(EFI_LOADER_DATA, 16, &record);
    if (status != EFI_SUCCESS) {
        efi_free_pages_range(held, base);
        goto fail;
    }
    auto *fields = reinterpret_cast<uint64_t *>(uintptr_t(record));
    fields[0] = base;
    fields[1] = size;
    status = efi_bs_install_configuration_table(&ZARKU_EFI_INITRD_MEDIA_GUID, record);
    if (status != EFI_SUCCESS) {
        efi_bs_free_pool(record);
        efi_free_pages_range(held, base);
        goto fail;
    }
    if (record_out) *record_out = record;
    return EFI_SUCCESS;
}

fail:
    efi_log_printf(EFI_LOG_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
