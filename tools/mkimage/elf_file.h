// Read-only view of an ELF64 little-endian x86-64 file: sections, program
// headers and symbols, with every offset checked against the file size.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkimage {

struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex(uint64_t value);

enum : uint32_t {
    SHT_PROGBITS = 1,
    SHT_SYMTAB = 2,
    SHT_RELA = 4,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHT_RELR = 19,
};
enum : uint64_t { SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4 };
enum : uint32_t { PT_LOAD = 1, PF_X = 1 };
enum : uint16_t { SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_XINDEX = 0xffff };
enum : uint16_t { ET_EXEC = 2, ET_DYN = 3, EM_X86_64 = 62 };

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

    uint64_t read_u64(uint64_t offset) const;
    uint32_t read_u32(uint64_t offset) const;
    uint16_t read_u16(uint64_t offset) const;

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

} // namespace mkimage
