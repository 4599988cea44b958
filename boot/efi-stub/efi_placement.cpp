// Where the kernel runs under UEFI: a random aligned free range of physical
// memory, a random virtual offset, then the common unpacking routine.
#include "efi_placement.h"

#include "boot_block.h"
#include "boot_string.h"
#include "cmdline.h"
#include "cpu_features.h"
#include "efi_call.h"
#include "efi_log.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_random_seed.h"
#include "image_layout.h"
#include "unpack.h"

extern "C" {
const char *memmap_override_found;
}

namespace {

constexpr uint64_t VIRTUAL_RANGE = 0x3f000000;

// Four fixed 14-byte slots, so that the table holds no pointers.
const char memmap_override_options[4][14] = {"mem=", "memmap=", "efi_fake_mem=", "hugepages="};

uint64_t round_up(uint64_t v, uint64_t a) {
    return (v + a - 1) & ~(a - 1);
}
uint64_t round_down(uint64_t v, uint64_t a) {
    return v & ~(a - 1);
}

efi_memory_descriptor *descriptor_at(boot_memmap_record *map, uint64_t i) {
    return reinterpret_cast<efi_memory_descriptor *>(map->descriptors + i * map->desc_size);
}

bool is_ami_v2_or_older() {
    static const char16_t ami[] = u"American Megatrends";
    static_assert(sizeof(ami) == 40);
    if (efi_systab_revision() > 0x20000) return false;
    uint64_t vendor = efi_systab_vendor();
    return vendor && memcmp(reinterpret_cast<const void *>(uintptr_t(vendor)), ami, 40) == 0;
}

} // namespace

extern "C" void efi_find_memmap_override(const char *cmdline) {
    memmap_override_found = nullptr;
    if (!cmdline) return;
    for (const auto &word : memmap_override_options) {
        const char *hit = strstr(cmdline, word);
        if (hit && (hit == cmdline || char_is_space(uint8_t(hit[-1])))) {
            memmap_override_found = word;
            return;
        }
    }
}

extern "C" efi_status efi_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t *address,
                                            uint32_t random, uint32_t memory_type, uint64_t lowest,
                                            uint64_t highest) {
    boot_memmap_record *map;
    efi_status status = efi_fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
    if (lowest == 0) lowest = alignment;
    uint64_t rounded = round_up(size, EFI_PAGE_SIZE);
    uint64_t count = map->desc_size ? map->map_size / map->desc_size : 0;

    uint64_t total = 0, mirrored = 0;
    for (uint64_t i = 0; i < count; i++) {
        efi_memory_descriptor *d = descriptor_at(map, i);
        uint64_t slots = 0;
        bool usable = d->type == EFI_CONVENTIONAL_MEMORY &&
                      !(d->attribute & EFI_MEMORY_HOT_PLUGGABLE) &&
                      !((d->attribute & EFI_MEMORY_SP) && soft_reserve_enabled());
        if (usable && d->number_of_pages) {
            uint64_t end = d->physical_start + d->number_of_pages * EFI_PAGE_SIZE - 1;
            if (end > highest) end = highest;
            if (end >= rounded) {
                uint64_t start = d->physical_start > lowest ? d->physical_start : lowest;
                uint64_t first = round_up(start, alignment);
                uint64_t last = round_down(end - rounded + 1, alignment);
                if (first >= start && first <= last) slots = (last - first) / alignment + 1;
            }
        }
        d->virtual_start = slots;
        total += slots;
        if (d->attribute & EFI_MEMORY_MORE_RELIABLE) mirrored += slots;
    }
    bool mirrored_only = mirrored != 0;
    if (mirrored_only) total = mirrored;

    uint64_t target = (total * uint64_t(random)) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    if (total) {
        for (uint64_t i = 0; i < count; i++) {
            efi_memory_descriptor *d = descriptor_at(map, i);
            if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
            if (target >= d->virtual_start) {
                target -= d->virtual_start;
                continue;
            }
            uint64_t start = d->physical_start > lowest ? d->physical_start : lowest;
            uint64_t chosen = round_up(start, alignment) + target * alignment;
            status = efi_bs_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type,
                                           rounded / EFI_PAGE_SIZE, &chosen);
            if (status == EFI_SUCCESS) *address = chosen;
            break;
        }
    }
    efi_bs_free_pool(uint64_t(uintptr_t(map)));
    return status;
}

extern "C" efi_status efi_unprotect_range(uint64_t start, uint64_t size) {
    uint64_t page_start = round_down(start, EFI_PAGE_SIZE);
    uint64_t page_end = round_up(start + size, EFI_PAGE_SIZE);
    if (efi_memory_attribute) {
        efi_status status = efi_mem_attr_set(efi_memory_attribute, page_start,
                                             page_end - page_start, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_LOG_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = efi_mem_attr_clear(efi_memory_attribute, page_start, page_end - page_start,
                                    EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            efi_log_printf(EFI_LOG_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (!efi_dxe_services) return EFI_SUCCESS;
    for (uint64_t address = start; address < start + size;) {
        efi_gcd_memory_space_descriptor desc;
        if (efi_dxe_get_memory_space_descriptor(address, &desc) != EFI_SUCCESS) break;
        uint64_t next = desc.base_address + desc.length;
        if (desc.gcd_memory_type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
            (desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            uint64_t range_start = page_start > desc.base_address ? page_start : desc.base_address;
            uint64_t range_end = page_end < next ? page_end : next;
            efi_status status = efi_dxe_set_memory_space_attributes(
                range_start, range_end - range_start, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                efi_log_printf(EFI_LOG_WARN
                               "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                               range_start, range_end, status);
                break;
            }
        }
        // A descriptor that does not reach past the address would loop for ever.
        if (next <= address) break;
        address = next;
    }
    return EFI_SUCCESS;
}

extern "C" void efi_report_unpack_error(const char *message) {
    efi_log_printf(EFI_LOG_WARN "WARNING: Decompression failed: %s\n", message);
}

extern "C" efi_status efi_place_and_unpack(uint64_t *output, uint64_t *entry_offset) {
    const image_layout_constants_record &layout = image_layout_constants;
    uint64_t needed = layout.decompressed_length > layout.kernel_memory_size
                          ? layout.decompressed_length
                          : layout.kernel_memory_size;
    uint64_t size = round_up(needed, SIZE_2M);
    uint64_t virt = KERNEL_LINK_ADDRESS;
    uint64_t seed = 0;

    if (!stub_flag_nokaslr) {
        efi_read_rng(sizeof(seed), reinterpret_cast<uint8_t *>(&seed));
        seed ^= boot_random_long("EFI");
        virt = round_down(KERNEL_LINK_ADDRESS +
                              (((VIRTUAL_RANGE - layout.kernel_memory_size) * (seed >> 32)) >> 32),
                          SIZE_2M);
        if (is_ami_v2_or_older()) {
            efi_log_printf(EFI_LOG_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling "
                                         "physical KASLR\n");
            seed &= ~0xffffffffull;
        } else if (memmap_override_found) {
            efi_log_printf(EFI_LOG_INFO
                           "%s detected on the kernel command line - disabling physical KASLR\n",
                           memmap_override_found);
            seed &= ~0xffffffffull;
        }
        boot_block_ptr->header.load_flags |= LOAD_FLAG_RANDOMISED;
    }

    uint64_t out;
    efi_status status = efi_alloc_random_slot(size, SIZE_2M, &out, uint32_t(seed), EFI_LOADER_CODE,
                                              SIZE_16M, efi_address_limit());
    if (status != EFI_SUCCESS) return status;

    uint64_t entry = unpack_kernel_payload(out, virt, efi_report_unpack_error);
    if (entry == ~0ull) {
        efi_free_pages_range(size, out);
        return EFI_LOAD_ERROR;
    }
    status = efi_unprotect_range(out, layout.kernel_text_size);
    if (status != EFI_SUCCESS) return status;
    *output = out;
    *entry_offset = entry;
    return EFI_SUCCESS;
}
