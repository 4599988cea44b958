/*
 * Finds the fields in a linked kernel that must change when it runs at another address, and packs
 * their positions into three lists. extract_relocation_lists walks the relocation sections of
 * loaded sections, sorts each field by its type and by whether its symbol moves with the kernel,
 * and rejects what it cannot represent. encode_relocation_lists then turns the lists into the
 * bytes that are appended to the kernel before compression.
 */
#include "relocs.h"

#include <algorithm>
#include <cstring>

#include "layout.h"

namespace mkimage {

namespace {

// Tells whether a symbol's address shifts along with the kernel. Undefined symbols and those with
// a reserved index, such as absolute ones, stay put, and so do symbols in sections that are not
// loaded.
bool moving_symbol(const elf_file &kernel, const elf_symbol &symbol) {
    if (symbol.shndx == SHN_UNDEF || symbol.shndx >= SHN_LORESERVE) return false;
    if (symbol.shndx >= kernel.sections().size())
        throw error(kernel.what() + ": symbol " + symbol.name + " names a missing section");
    return (kernel.sections()[symbol.shndx].flags & SHF_ALLOC) != 0;
}

std::string place(const elf_section &section, uint64_t address) {
    return "section " + section.name + ", offset " + hex(address - section.addr) + " (address " +
           hex(address) + ")";
}

} // namespace

// The position in the table is the type number, so entries must not be removed or reordered. Type
// 9 gives "R_X86_64_GOTPCREL (9)", while 39 and 40, which have no name here, and numbers past the
// end give the bare number.
std::string relocation_type_name(uint32_t type) {
    static const char *const names[] = {
        "NONE",
        "64",
        "PC32",
        "GOT32",
        "PLT32",
        "COPY",
        "GLOB_DAT",
        "JUMP_SLOT",
        "RELATIVE",
        "GOTPCREL",
        "32",
        "32S",
        "16",
        "PC16",
        "8",
        "PC8",
        "DTPMOD64",
        "DTPOFF64",
        "TPOFF64",
        "TLSGD",
        "TLSLD",
        "DTPOFF32",
        "GOTTPOFF",
        "TPOFF32",
        "PC64",
        "GOTOFF64",
        "GOTPC32",
        "GOT64",
        "GOTPCREL64",
        "GOTPC64",
        "GOTPLT64",
        "PLTOFF64",
        "SIZE32",
        "SIZE64",
        "GOTPC32_TLSDESC",
        "TLSDESC_CALL",
        "TLSDESC",
        "IRELATIVE",
        "RELATIVE64",
        nullptr,
        nullptr,
        "GOTPCRELX",
        "REX_GOTPCRELX",
    };
    if (type < sizeof(names) / sizeof(names[0]) && names[type])
        return std::string("R_X86_64_") + names[type] + " (" + std::to_string(type) + ")";
    return std::to_string(type);
}

// Any problem throws, so a returned result covers every relocation of the loaded sections.
relocation_lists extract_relocation_lists(const elf_file &kernel, uint64_t relocation_window) {
    relocation_lists lists;
    const std::vector<elf_section> &sections = kernel.sections();
    bool loaded_relocations = false;
    for (const elf_section &rela : sections) {
        if (rela.type != SHT_RELA && rela.type != SHT_REL) continue;
        if (rela.info >= sections.size())
            throw error(kernel.what() + ": " + rela.name + " names a missing section");
        const elf_section &target = sections[rela.info];
        // Relocations of debugging and other unloaded data do not matter.
        if (!(target.flags & SHF_ALLOC)) continue;
        // Set as soon as a section applies to loaded data, even if it adds no item, because the
        // check at the end asks only whether the linker kept the relocations.
        loaded_relocations = true;
        if (rela.type == SHT_REL)
            throw error(kernel.what() + ": " + rela.name + ": REL relocations are not supported");
        constexpr uint64_t size = sizeof(elf64_rela);
        if (rela.entsize != size)
            throw error(kernel.what() + ": unexpected relocation size in " + rela.name);
        if (rela.link >= sections.size() || sections[rela.link].type != SHT_SYMTAB)
            throw error(kernel.what() + ": " + rela.name + " has no symbol table");
        const std::vector<elf_symbol> symbols = kernel.symbols(sections[rela.link]);

        // Goes on only while a whole record fits, so a shorter remainder at the end is not read.
        for (uint64_t p = rela.offset; p + size <= rela.offset + rela.size; p += size) {
            const auto entry = kernel.read<elf64_rela>(p);
            // In a linked kernel this is the field's virtual address, not an offset into its
            // section; place() therefore subtracts the section's address for its messages.
            uint64_t address = entry.offset;
            uint32_t type = elf_rela_type(entry);
            uint64_t index = elf_rela_symbol(entry);
            if (type == R_X86_64_NONE) continue;
            if (index >= symbols.size())
                throw error(kernel.what() + ": relocation in " + place(target, address) +
                            " names a missing symbol");
            bool moving = moving_symbol(kernel, symbols[index]);

            std::vector<uint32_t> *list = nullptr;
            // Say the kernel moves up by 0x200000. An absolute field that names a moving symbol
            // must grow by 0x200000. A PC-relative field that names a moving symbol keeps its
            // distance and needs nothing, but one that names a fixed symbol must shrink by
            // 0x200000, hence the inverse list.
            switch (type) {
            case R_X86_64_64:
                if (moving) list = &lists.list64;
                break;
            case R_X86_64_32:
            case R_X86_64_32S:
                if (moving) list = &lists.list32;
                break;
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                if (!moving) list = &lists.list_inverse32;
                break;
            default:
                throw error(kernel.what() + ": unsupported relocation type " +
                            relocation_type_name(type) + " in " + place(target, address));
            }
            if (!list) continue;

            // The boot image finds a field at output + sign-extended item +
            // 0x7f000000; the field must lie inside the window, and an item
            // of 0 would end its list.
            uint64_t from_output = address - KERNEL_VIRTUAL_BASE;
            // The subtraction is unsigned, so an address below the base wraps to a huge value and
            // fails the same comparison.
            if (from_output > relocation_window || uint32_t(address) == 0)
                throw error(kernel.what() + ": relocated field outside of the kernel image at " +
                            place(target, address));
            // The low 32 bits are enough. 0xffffffff81001234 is stored as 0x81001234; sign
            // extension restores the upper half, and adding 0x7f000000 wraps to 0x1234, the offset
            // from the output.
            list->push_back(uint32_t(address));
        }
    }
    // Without them the image could run the kernel only at its link address.
    if (!loaded_relocations)
        throw error(kernel.what() +
                    ": no relocation sections for its loaded sections: link it with "
                    "--emit-relocs and do not strip it");
    // Sorts by address, whatever order the sections came in. Duplicates are kept.
    for (std::vector<uint32_t> *list : {&lists.list64, &lists.list32, &lists.list_inverse32})
        std::sort(list->begin(), list->end());
    return lists;
}

// Each list has its 0 in front and nothing follows the last one, so a reader starts at the end of
// the data and goes backwards: list32, then list_inverse32, then list64, each until it meets a 0.
// The zeros are written even for empty lists, so the smallest result is 12 bytes. Changing the
// order here breaks the reader.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists) {
    std::vector<uint32_t> items;
    items.push_back(0);
    items.insert(items.end(), lists.list64.begin(), lists.list64.end());
    items.push_back(0);
    items.insert(items.end(), lists.list_inverse32.begin(), lists.list_inverse32.end());
    items.push_back(0);
    items.insert(items.end(), lists.list32.begin(), lists.list32.end());
    std::vector<uint8_t> bytes(items.size() * 4);
    // Copies the items in the host's byte order, which is little-endian on x86.
    std::memcpy(bytes.data(), items.data(), bytes.size());
    return bytes;
}

} // namespace mkimage
