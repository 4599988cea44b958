// A checked view of an ELF64 x86-64 relocatable file in memory. Every
// offset, size, index and name is validated before use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zk_elf {

constexpr uint16_t et_rel = 1;
constexpr uint16_t em_x86_64 = 62;

constexpr uint32_t sht_null = 0, sht_progbits = 1, sht_symtab = 2, sht_strtab = 3, sht_rela = 4,
                   sht_nobits = 8, sht_rel = 9;
constexpr uint64_t shf_write = 0x1, shf_alloc = 0x2, shf_execinstr = 0x4, shf_info_link = 0x40;
constexpr uint16_t shn_undef = 0, shn_loreserve = 0xff00, shn_abs = 0xfff1, shn_common = 0xfff2,
                   shn_xindex = 0xffff;
constexpr uint8_t stb_local = 0, stb_global = 1, stb_weak = 2;
constexpr uint8_t stt_notype = 0, stt_object = 1, stt_func = 2, stt_section = 3, stt_file = 4;

// Relocation types used by module code.
constexpr uint32_t r_none = 0, r_64 = 1, r_pc32 = 2, r_plt32 = 4, r_gotpcrel = 9, r_32 = 10,
                   r_32s = 11, r_pc64 = 24, r_gotpcrelx = 41, r_rex_gotpcrelx = 42;

struct header {
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct section_header {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
struct symbol {
    uint32_t name;
    unsigned char info, other;
    uint16_t shndx;
    uint64_t value, size;
};
struct rela {
    uint64_t offset, info;
    int64_t addend;
};
static_assert(sizeof(header) == 64 && sizeof(section_header) == 64 && sizeof(symbol) == 24 &&
              sizeof(rela) == 24);

inline uint8_t sym_bind(const symbol &s) { return s.info >> 4; }
inline uint8_t sym_type(const symbol &s) { return s.info & 0xf; }
inline uint32_t rela_sym(const rela &r) { return static_cast<uint32_t>(r.info >> 32); }
inline uint32_t rela_type(const rela &r) { return static_cast<uint32_t>(r.info); }

class object {
  public:
    // Checks the whole structure; false with a reason when anything is off.
    bool parse(const uint8_t *data, size_t size, std::string *error);

    const header &hdr() const { return hdr_; }
    size_t section_count() const { return sections_.size(); }
    const section_header &section(size_t i) const { return sections_[i]; }
    std::string_view section_name(size_t i) const { return section_names_[i]; }
    // Index of the named section, or 0.
    size_t find_section(std::string_view name) const;
    // Bytes of a non-NOBITS section (validated to lie inside the file).
    const uint8_t *section_data(size_t i) const { return data_ + sections_[i].offset; }

    size_t symtab_index() const { return symtab_; }
    size_t symbol_count() const { return symbols_.size(); }
    const symbol &sym(size_t i) const { return symbols_[i]; }
    std::string_view symbol_name(size_t i) const { return symbol_names_[i]; }
    // Index of the global/weak symbol defined or referenced by that name, or 0.
    size_t find_symbol(std::string_view name) const;

    // Relocation sections (SHT_RELA) and the section each applies to.
    struct reloc_section {
        size_t index;
        size_t target;
        std::vector<rela> entries;
    };
    const std::vector<reloc_section> &relocations() const { return relocs_; }

  private:
    bool fail(std::string *error, const std::string &why);
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    header hdr_{};
    std::vector<section_header> sections_;
    std::vector<std::string_view> section_names_;
    size_t symtab_ = 0;
    std::vector<symbol> symbols_;
    std::vector<std::string_view> symbol_names_;
    std::vector<reloc_section> relocs_;
};

} // namespace zk_elf
