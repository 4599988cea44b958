// What the kernel must not be placed over, and the command-line options that
// restrict placement.
#include "boot_block.h"
#include "boot_heap.h"
#include "boot_string.h"
#include "cmdline.h"
#include "console.h"
#include "efi_tables.h"
#include "kaslr.h"

namespace {

// Needs a free slot: the index is not checked here, so memmap_add_avoid_regions tests
// memmap_region_count before it parses another item. A region at 0 uses no slot and can only lower
// memory_limit.
void note_region(uint64_t start, uint64_t size) {
    if (start == 0) {
        // A region at 0 is a size limit.
        if (size && size < memory_limit) memory_limit = size;
        return;
    }
    avoid_list[AVOID_MEMMAP + memmap_region_count] = {start, size};
    memmap_region_count++;
}

// One item of a memmap or efi_fake_mem value; false when parsing of the
// value stops here.
bool parse_item(memmap_parse_mode mode, char *item) {
    // The item is no region; what follows it still counts.
    if (!strncmp(item, "exactmap", 8)) return true;
    char *end;
    uint64_t size = parse_size_with_suffix(item, &end);
    // Nothing was consumed, so there is no size to go on, and the caller drops the rest of the
    // value.
    if (end == item) return false;
    uint64_t start;
    switch (*end) {
    case '#':
    case '$':
    case '!': start = parse_size_with_suffix(end + 1, nullptr); break;
    // For memmap, '@' marks usable memory, which needs no avoiding. For efi_fake_mem,
    // 64M@4G:0x40000 is kept clear because it carries the specific-purpose attribute; with 0x10000
    // instead it would be passed over.
    case '@': {
        if (mode == MEMMAP_PARSE_MEMMAP) return true;
        start = parse_size_with_suffix(end + 1, &end);
        uint64_t attribute;
        if (*end != ':' || parse_u64(end + 1, 0, &attribute) ||
            !(attribute & EFI_MEMORY_SPECIFIC_PURPOSE))
            return true;
        break;
    }
    // A bare size has no start: memmap=2G reaches note_region as {0, 2 GiB} and becomes a limit.
    default: start = 0; break;
    }
    note_region(start, size);
    return true;
}

} // namespace

extern "C" {

void placement_avoid_setup(uint64_t input, uint64_t output) {
    const boot_block *block = boot_block_ptr;
    // Runs from the payload to the end of the working area that begins at output. With output
    // 0x1000000, working_size 0x3000000 and input 0x3000000 the size is 0x1000000, ending at
    // 0x4000000.
    avoid_list[AVOID_COMPRESSED] = {input, output + block->header.working_size - input};
    // The cast before the shift keeps the upper half of address and size. A size of 0 makes the
    // slot scan ignore the entry.
    avoid_list[AVOID_INITRD] = {
        block->header.initrd_address_low | uint64_t(block->initrd_address_high) << 32,
        block->header.initrd_size_low | uint64_t(block->initrd_size_high) << 32};
    if (uint64_t cmdline = get_cmdline_address())
        avoid_list[AVOID_CMDLINE] = {
            cmdline, strnlen(reinterpret_cast<const char *>(cmdline), COMMAND_LINE_LIMIT) + 1};
    avoid_list[AVOID_BOOT_BLOCK] = {reinterpret_cast<uint64_t>(block), sizeof(boot_block)};
    if (efi_loader_type(block) != EFI_LOADER_NONE)
        avoid_list[AVOID_EFI_MEMORY_MAP] = {block->efi.memory_map_low |
                                                uint64_t(block->efi.memory_map_high) << 32,
                                            block->efi.memory_map_size};
}

// Writes terminators over the commas, so value must be writable. Four regions fill the table
// without raising the flag; a further item, or a later option with a value, raises it and is not
// parsed.
void memmap_add_avoid_regions(memmap_parse_mode mode, char *value) {
    if (!value) return;
    if (memmap_region_count == MEMMAP_REGION_MAX) {
        memmap_too_many = 1;
        return;
    }
    for (char *item = value; item;) {
        char *rest = strchr(item, ',');
        if (rest) *rest++ = 0;
        if (!parse_item(mode, item)) return;
        if (!rest) return;
        if (memmap_region_count == MEMMAP_REGION_MAX) {
            memmap_too_many = 1;
            return;
        }
        item = rest;
    }
}

void placement_parse_options(void) {
    const char *cmdline = reinterpret_cast<const char *>(get_cmdline_address());
    if (!cmdline) return;
    size_t length = strnlen(cmdline, COMMAND_LINE_LIMIT);
    // The copy takes the writes made when values are split, leaving the original command line as
    // it was.
    char *copy = static_cast<char *>(boot_malloc(int32_t(length + 1)));
    if (!copy) boot_fatal("Failed to allocate space for tmp_cmdline");
    memcpy(copy, cmdline, length);
    copy[length] = 0;

    char *at = skip_whitespace(copy);
    while (*at) {
        char *param, *value;
        at = next_param_token(at, &param, &value);
        if (!value && !strcmp(param, "--")) break;
        if (!strcmp(param, "memmap")) {
            memmap_add_avoid_regions(MEMMAP_PARSE_MEMMAP, value);
        } else if (strstr(param, "hugepages")) {
            // Order matters: hugepagesz=1G hugepages=4 sets a budget of 4, while hugepagesz=2M
            // clears the flag, so a count after it is ignored.
            if (!strcmp(param, "hugepagesz") && value) {
                if (parse_size_with_suffix(value, nullptr) == GB_PAGE_SIZE) {
                    if (gb_page_size_set) boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
                    gb_page_size_set = 1;
                } else {
                    gb_page_size_set = 0;
                }
            } else if (!strcmp(param, "hugepages") && value && gb_page_size_set) {
                gb_page_budget = parse_u64_prefix(value, nullptr, 0);
            }
        } else if (!strcmp(param, "mem") && value) {
            if (strcmp(value, "nopentium")) {
                uint64_t size = parse_size_with_suffix(value, nullptr);
                // A zero size ends the whole scan, so options after it are not read; the copy is
                // still freed below.
                if (size == 0) break;
                if (size < memory_limit) memory_limit = size;
            }
        } else if (!strcmp(param, "efi_fake_mem")) {
            memmap_add_avoid_regions(MEMMAP_PARSE_EFI_FAKE_MEM, value);
        }
    }
    boot_free(copy);
}
}
