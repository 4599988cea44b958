// Arbitrary bytes into the image builder's ELF reader and relocation-list
// extraction: each step either succeeds or throws mkimage::error, never reads
// outside the file. What succeeds must be consistent: sections lie inside the
// file, and every list item is a non-zero field inside the window, sorted.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "elf_file.h"
#include "layout.h"
#include "relocs.h"

namespace {

void check_lists(const mkimage::relocation_lists &lists, uint64_t window) {
    for (const std::vector<uint32_t> *list : {&lists.list64, &lists.list32, &lists.list_inverse32})
        for (size_t i = 0; i < list->size(); i++) {
            uint32_t item = (*list)[i];
            if (!item || (i && (*list)[i - 1] > item)) abort();
            // The field's link-time address is the sign-extended item.
            uint64_t address = uint64_t(int64_t(int32_t(item)));
            if (address - mkimage::KERNEL_VIRTUAL_BASE > window) abort();
        }
    std::vector<uint8_t> encoded = mkimage::encode_relocation_lists(lists);
    size_t items = lists.list64.size() + lists.list32.size() + lists.list_inverse32.size();
    if (encoded.size() != 4 * (items + 3)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The reader owns its copy: an allocation of exactly the file's size.
    std::vector<uint8_t> bytes(data, data + size);
    try {
        mkimage::elf_file elf(std::move(bytes), "kernel");
        for (const mkimage::elf_section &s : elf.sections()) {
            if (s.type == SHT_NOBITS || s.type == 0) continue;
            if (s.offset > elf.bytes().size() || s.size > elf.bytes().size() - s.offset) abort();
            try {
                elf.section_data(s);
                if (s.type == SHT_SYMTAB) elf.symbols(s);
            } catch (const mkimage::error &) {
            }
        }
        // What the builder reads from the image link, which is an ELF too.
        try {
            mkimage::read_image_link(elf);
        } catch (const mkimage::error &) {
        }
        // The lists both within the window the layout gives and within the
        // widest one, so that a kernel the layout refuses still reaches them.
        try {
            mkimage::kernel_layout layout = mkimage::check_kernel(elf);
            check_lists(mkimage::extract_relocation_lists(elf, layout.relocation_window),
                        layout.relocation_window);
        } catch (const mkimage::error &) {
        }
        check_lists(mkimage::extract_relocation_lists(elf, 0x7effffff), 0x7effffff);
    } catch (const mkimage::error &) {
    }
    return 0;
}
