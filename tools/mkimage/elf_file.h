// Read-only view of an ELF64 little-endian x86-64 file: sections, program
// headers and symbols, with every offset checked against the file size.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_format.h"

namespace mkimage {

struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex(uint64_t value);

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t addralign = 0;
    uint64_t entsize = 0;
};

struct elf_segment {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 0;
};

struct elf_symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint16_t shndx = 0;
    uint8_t info = 0;
};

class elf_file {
  public:
    // what names the file in error messages ("kernel", "image link").
    elf_file(std::vector<uint8_t> bytes, std::string what);

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    const std::string &what() const { return what_; }
    uint16_t type() const { return type_; }
    uint64_t entry() const { return entry_; }
    const std::vector<elf_section> &sections() const { return sections_; }
    const std::vector<elf_segment> &segments() const { return segments_; }

    // Symbols of a SHT_SYMTAB section, index 0 included.
    std::vector<elf_symbol> symbols(const elf_section &symtab) const;
    // Value of a symbol of .symtab by name.
    std::optional<uint64_t> symbol_value(const std::string &name) const;
    // The bytes of a section, checked to lie inside the file.
    const uint8_t *section_data(const elf_section &section) const;

    // A record of the file, checked to lie inside it.
    template <typename T> T read(uint64_t offset) const;

  private:
    void check_range(uint64_t offset, uint64_t size, const std::string &what) const;
    std::string string_at(const elf_section &table, uint64_t offset) const;

    std::vector<uint8_t> bytes_;
    std::string what_;
    uint16_t type_ = 0;
    uint64_t entry_ = 0;
    std::vector<elf_section> sections_;
    std::vector<elf_segment> segments_;
};

template <typename T> T elf_file::read(uint64_t offset) const {
    check_range(offset, sizeof(T), "fields");
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof(T));
    return v;
}

} // namespace mkimage
