// A checked view of an ELF64 x86-64 relocatable file in memory. Every
// offset, size, index and name is validated before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "elf_format.h"

namespace zk_elf {

class object {
  public:
    // Checks the whole structure; false with a reason when anything is off.
    bool parse(const uint8_t *data, size_t size, std::string *error);

    const elf64_header &hdr() const { return hdr_; }
    size_t section_count() const { return sections_.size(); }
    const elf64_section_header &section(size_t i) const { return sections_[i]; }
    std::string_view section_name(size_t i) const { return section_names_[i]; }
    // Index of the named section, or 0.
    size_t find_section(std::string_view name) const;
    // Bytes of a non-NOBITS section (validated to lie inside the file).
    const uint8_t *section_data(size_t i) const { return data_ + sections_[i].offset; }

    size_t symtab_index() const { return symtab_; }
    size_t symbol_count() const { return symbols_.size(); }
    const elf64_symbol &sym(size_t i) const { return symbols_[i]; }
    std::string_view symbol_name(size_t i) const { return symbol_names_[i]; }
    // Index of the global/weak symbol defined or referenced by that name, or 0.
    size_t find_symbol(std::string_view name) const;

    // Relocation sections (SHT_RELA) and the section each applies to.
    struct reloc_section {
        size_t index;
        size_t target;
        std::vector<elf64_rela> entries;
    };
    const std::vector<reloc_section> &relocations() const { return relocs_; }

  private:
    bool fail(std::string *error, const std::string &why);
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    elf64_header hdr_{};
    std::vector<elf64_section_header> sections_;
    std::vector<std::string_view> section_names_;
    size_t symtab_ = 0;
    std::vector<elf64_symbol> symbols_;
    std::vector<std::string_view> symbol_names_;
    std::vector<reloc_section> relocs_;
};

} // namespace zk_elf
