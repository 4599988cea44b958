// The module loader: checks a module file (signature, ELF, version magic,
// dependencies, symbol versions), links it into executable memory, runs its
// init routine and later its exit routine.
#include "zk_host/loader.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "elf_reader.h"
#include "host_exports.h"
#include "host_internal.h"
#include "check.h"
#include "signature.h"
#include "zk_host/modfile.h"

namespace {

constexpr size_t max_module_size = 64u << 20;
constexpr size_t max_image_size = 256u << 20; // memory a module may take

struct export_entry {
    uint32_t crc;
    const void *address;
    bool function;
    struct module *owner; // null: the host
};

struct mod_state {
    std::string path;
    uint8_t *mem = nullptr;
    size_t mem_size = 0;
    std::vector<std::string> exports;
    std::set<struct module *> uses; // modules whose exports this one binds
    std::map<std::string, void *> globals;
    std::vector<struct module_param *> params;
    std::multimap<std::string, std::string> info;
    int (*init)() = nullptr;
    void (*exit)() = nullptr;
    bool signature_checked = false;
};

std::recursive_mutex loader_mutex;
zk_loader_config config;
std::vector<struct module *> modules; // load order
std::map<std::string, export_entry> exports;
bool host_exports_added = false;
std::string last_error;
// Records of modules whose memory had to stay mapped: kept (never
// destroyed, not even at exit), not leaked.
auto *abandoned = new std::vector<std::pair<struct module *, mod_state *>>;

mod_state *state(struct module *m) {
    return static_cast<mod_state *>(m->loader);
}

void add_host_exports() {
    if (host_exports_added) return;
    host_exports_added = true;
    for (size_t i = 0; i < zk_host_export_count; i++) {
        const zk_host_export &e = zk_host_exports[i];
        exports[e.name] = {e.crc, e.address, e.function, nullptr};
    }
}

int fail(int error, const std::string &who, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int fail(int error, const std::string &who, const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    last_error = who + ": " + buf;
    zk_host::log_f(3, "%s\n", last_error.c_str());
    return error;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > max_module_size) return false;
    out->resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char *>(out->data()), size));
}

bool valid_module_name(const std::string &n) {
    if (n.empty() || n.size() >= sizeof(((struct module *)nullptr)->name)) return false;
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Version records of a section: checked names, in file order.
bool read_versions(const zk_elf::object &obj, const char *section,
                   std::vector<std::pair<std::string, uint32_t>> *out, std::string *why) {
    size_t idx = obj.find_section(section);
    if (!idx) return true;
    const elf64_section_header &sh = obj.section(idx);
    if (sh.type == SHT_NOBITS || sh.size % sizeof(zk_symbol_version)) {
        *why = std::string(section) + " is not a table of version records";
        return false;
    }
    for (uint64_t off = 0; off < sh.size; off += sizeof(zk_symbol_version)) {
        zk_symbol_version v;
        memcpy(&v, obj.section_data(idx) + off, sizeof v);
        size_t len = strnlen(v.name, sizeof v.name);
        if (len == 0 || len == sizeof v.name) {
            *why = std::string(section) + " has a record without a proper name";
            return false;
        }
        out->emplace_back(std::string(v.name, len), v.crc);
    }
    return true;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else
            cur += c;
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The key=value strings of the module information section mi.
void read_info(const zk_elf::object &obj, size_t mi,
               std::multimap<std::string, std::string> *info) {
    const char *p = reinterpret_cast<const char *>(obj.section_data(mi));
    for (const std::string &kv : split(std::string(p, obj.section(mi).size), '\0')) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) info->emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
}

// Where each allocated section goes, and the linkage stubs.
struct layout {
    std::vector<uint64_t> offset; // per section; ~0 when not loaded
    size_t exec_end = 0, ro_start = 0, ro_end = 0, total = 0;
    size_t plt = 0, got = 0;
    std::map<size_t, size_t> got_slot, plt_slot; // symbol index -> slot
};

size_t align_up(size_t v, size_t a) {
    return a > 1 ? (v + a - 1) & ~(a - 1) : v;
}

bool is_got_reloc(uint32_t t) {
    return t == R_X86_64_GOTPCREL || t == R_X86_64_GOTPCRELX || t == R_X86_64_REX_GOTPCRELX;
}

struct loader_run {
    std::string who; // the file's path until the module's name is known
    zk_elf::object obj;
    layout lay;
    std::vector<uint64_t> sym_addr; // resolved address of every symbol
    struct module *mod = nullptr;
    mod_state *st = nullptr;
};

int plan_layout(loader_run &r) {
    const zk_elf::object &o = r.obj;
    layout &l = r.lay;
    l.offset.assign(o.section_count(), ~uint64_t(0));
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pos = 0;
    auto place = [&](int kind) {
        for (size_t i = 1; i < o.section_count(); i++) {
            const elf64_section_header &s = o.section(i);
            if (!(s.flags & SHF_ALLOC)) continue;
            int k = (s.flags & SHF_EXECINSTR) ? 0 : (s.flags & SHF_WRITE) ? 2 : 1;
            if (k != kind) continue;
            // Sizes are capped before they are added, so positions cannot wrap.
            if (s.size > max_image_size || pos > max_image_size) {
                pos = max_image_size + 1;
                continue;
            }
            pos = align_up(pos, s.addralign ? s.addralign : 1);
            l.offset[i] = pos;
            pos += s.size;
        }
    };
    // Slots are numbered in order of first use.
    auto add = [](std::map<size_t, size_t> &slots, size_t sym) {
        if (!slots.count(sym)) {
            size_t next = slots.size();
            slots[sym] = next;
        }
    };
    for (const auto &rs : o.relocations()) {
        if (!(o.section(rs.target).flags & SHF_ALLOC)) continue;
        for (const elf64_rela &e : rs.entries) {
            uint32_t t = elf_rela_type(e), si = elf_rela_symbol(e);
            bool undef = o.sym(si).shndx == SHN_UNDEF;
            if (is_got_reloc(t)) add(l.got_slot, si);
            if ((t == R_X86_64_PLT32 || t == R_X86_64_PC32) && undef && si) {
                add(l.plt_slot, si);
                add(l.got_slot, si);
            }
        }
    }
    // A table of 8-byte slots at the end of a part; its offset.
    auto add_table = [&](size_t align, size_t slots) {
        pos = align_up(pos, align);
        size_t at = pos;
        pos += slots * 8;
        return at;
    };
    place(0);
    l.plt = add_table(16, l.plt_slot.size());
    l.exec_end = pos;
    pos = align_up(pos, page);
    l.ro_start = pos;
    place(1);
    l.got = add_table(8, l.got_slot.size());
    l.ro_end = pos;
    pos = align_up(pos, page);
    place(2);
    l.total = align_up(pos ? pos : 1, page);
    if (l.total > max_image_size)
        return fail(-ENOEXEC, r.who, "sections add up to more than %zu bytes", max_image_size);
    for (size_t i = 1; i < o.section_count(); i++)
        if ((o.section(i).flags &
             (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR)) ==
            (SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR))
            return fail(-ENOEXEC, r.who, "section %s is both writable and executable",
                        std::string(o.section_name(i)).c_str());
    for (size_t i = 1; i < o.section_count(); i++)
        if ((o.section(i).flags & SHF_ALLOC) && o.section(i).addralign > page)
            return fail(-ENOEXEC, r.who, "section %s wants more than page alignment",
                        std::string(o.section_name(i)).c_str());
    for (const char *bad : {".init_array", ".ctors", ".preinit_array"})
        if (size_t i = o.find_section(bad); i && (o.section(i).flags & SHF_ALLOC))
            return fail(-ENOEXEC, r.who, "has global constructors (%s), which are not run", bad);
    return 0;
}

int resolve_symbols(loader_run &r, const std::set<std::string> &depends) {
    const zk_elf::object &o = r.obj;
    std::vector<std::pair<std::string, uint32_t>> versions;
    std::string why;
    if (!read_versions(o, ZK_IMPORTS_SECTION, &versions, &why))
        return fail(-ENOEXEC, r.who, "%s", why.c_str());
    std::map<std::string, uint32_t> version_of(versions.begin(), versions.end());
    r.sym_addr.assign(o.symbol_count(), 0);
    for (size_t i = 1; i < o.symbol_count(); i++) {
        const elf64_symbol &s = o.sym(i);
        if (s.shndx == SHN_ABS) {
            r.sym_addr[i] = s.value;
            continue;
        }
        if (s.shndx != SHN_UNDEF) {
            if (s.shndx >= r.lay.offset.size())
                return fail(-ENOEXEC, r.who, "symbol %zu names section %u, which does not exist", i,
                            unsigned(s.shndx));
            uint64_t base = r.lay.offset[s.shndx];
            r.sym_addr[i] = base == ~uint64_t(0)
                                ? ~uint64_t(0)
                                : reinterpret_cast<uint64_t>(r.st->mem) + base + s.value;
            continue;
        }
        std::string name(o.symbol_name(i));
        if (name.empty()) continue;
        // The linker names the table its GOT relocations imply; ours stands in.
        if (name == "_GLOBAL_OFFSET_TABLE_") {
            r.sym_addr[i] = reinterpret_cast<uint64_t>(r.st->mem) + r.lay.got;
            continue;
        }
        bool weak = elf_symbol_bind(s) == STB_WEAK;
        auto v = version_of.find(name);
        auto e = exports.find(name);
        if (e == exports.end()) {
            if (weak) continue;
            return fail(-ENOENT, r.who, "unknown symbol %s", name.c_str());
        }
        if (v == version_of.end())
            return fail(-ENOEXEC, r.who, "no version record for symbol %s", name.c_str());
        if (v->second != e->second.crc)
            return fail(-EINVAL, r.who, "symbol %s has checksum %08x, but its provider %s has %08x",
                        name.c_str(), v->second,
                        e->second.owner ? e->second.owner->name : "the host", e->second.crc);
        if (struct module *owner = e->second.owner) {
            if (!depends.count(owner->name))
                return fail(-ENOEXEC, r.who, "uses %s of module %s without depending on it",
                            name.c_str(), owner->name);
            r.st->uses.insert(owner);
        }
        r.sym_addr[i] = name == ZK_THIS_MODULE_SYMBOL
                            ? reinterpret_cast<uint64_t>(r.mod)
                            : reinterpret_cast<uint64_t>(e->second.address);
    }
    return 0;
}

int apply_relocations(loader_run &r) {
    const zk_elf::object &o = r.obj;
    uint8_t *mem = r.st->mem;
    const uint64_t base = reinterpret_cast<uint64_t>(mem);
    // Linkage table: each slot holds the symbol's address, each stub jumps
    // through its slot, so calls reach the host wherever it is mapped.
    for (const auto &[si, slot] : r.lay.got_slot) {
        if (r.sym_addr[si] == ~uint64_t(0))
            return fail(-ENOEXEC, r.who, "relocation against an unloaded section");
        memcpy(mem + r.lay.got + slot * 8, &r.sym_addr[si], 8);
    }
    for (const auto &[si, slot] : r.lay.plt_slot) {
        uint8_t *stub = mem + r.lay.plt + slot * 8;
        uint64_t got = base + r.lay.got + r.lay.got_slot.at(si) * 8;
        int32_t disp = static_cast<int32_t>(got - (reinterpret_cast<uint64_t>(stub) + 6));
        stub[0] = 0xff;
        stub[1] = 0x25;
        memcpy(stub + 2, &disp, 4);
        stub[6] = stub[7] = 0xcc;
    }
    for (const auto &rs : o.relocations()) {
        const elf64_section_header &target = o.section(rs.target);
        if (!(target.flags & SHF_ALLOC)) continue;
        if (target.type == SHT_NOBITS)
            return fail(-ENOEXEC, r.who, "relocations for a section without contents");
        for (const elf64_rela &e : rs.entries) {
            uint32_t type = elf_rela_type(e), si = elf_rela_symbol(e);
            uint8_t *where = mem + r.lay.offset[rs.target] + e.offset;
            uint64_t p = reinterpret_cast<uint64_t>(where);
            uint64_t s = r.sym_addr[si];
            if (s == ~uint64_t(0))
                return fail(-ENOEXEC, r.who, "relocation against an unloaded section");
            bool is_plt = r.lay.plt_slot.count(si) != 0;
            bool external_fn = is_plt && (type == R_X86_64_PLT32 || type == R_X86_64_PC32);
            if (external_fn) {
                auto e2 = exports.find(std::string(o.symbol_name(si)));
                // Data must be reached through the symbol's own address, never a stub.
                if (type == R_X86_64_PC32 && e2 != exports.end() && !e2->second.function)
                    external_fn = false;
            }
            if (external_fn) s = base + r.lay.plt + r.lay.plt_slot.at(si) * 8;
            int64_t a = e.addend;
            size_t width = (type == R_X86_64_64 || type == R_X86_64_PC64) ? 8 : 4;
            if (e.offset + width > target.size)
                return fail(-ENOEXEC, r.who, "relocation outside its section");
            switch (type) {
            case R_X86_64_NONE: break;
            case R_X86_64_64: {
                uint64_t v = s + a;
                memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC64: {
                uint64_t v = s + a - p;
                memcpy(where, &v, 8);
                break;
            }
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
            case R_X86_64_GOTPCREL:
            case R_X86_64_GOTPCRELX:
            case R_X86_64_REX_GOTPCRELX: {
                if (is_got_reloc(type)) s = base + r.lay.got + r.lay.got_slot.at(si) * 8;
                int64_t v = static_cast<int64_t>(s + a - p);
                if (v != static_cast<int32_t>(v))
                    return fail(-ENOEXEC, r.who, "relocation to %s out of range",
                                std::string(o.symbol_name(si)).c_str());
                int32_t v32 = static_cast<int32_t>(v);
                memcpy(where, &v32, 4);
                break;
            }
            case R_X86_64_32:
            case R_X86_64_32S: {
                uint64_t v = s + a;
                bool fits = type == R_X86_64_32
                                ? v <= 0xffffffffu
                                : static_cast<int64_t>(v) == static_cast<int32_t>(v);
                if (!fits) return fail(-ENOEXEC, r.who, "absolute 32-bit relocation out of range");
                uint32_t v32 = static_cast<uint32_t>(v);
                memcpy(where, &v32, 4);
                break;
            }
            default: return fail(-ENOEXEC, r.who, "unsupported relocation type %u", type);
            }
        }
    }
    return 0;
}

// The module's memory goes, unless the host still holds pointers into it:
// then it stays mapped (and the record leaks) so that they stay harmless.
bool unmap(mod_state *st, const char *name) {
    if (!st->mem) return true;
    std::vector<std::string> left = zk_host::references_into(st->mem, st->mem_size);
    if (!left.empty()) {
        for (const std::string &what : left)
            zk_host::log_f(3, "%s: gone, but left its %s registered; its memory stays mapped\n",
                           name, what.c_str());
        return false;
    }
    munmap(st->mem, st->mem_size);
    st->mem = nullptr;
    return true;
}

void drop_exports(struct module *m) {
    for (const std::string &n : state(m)->exports)
        exports.erase(n);
    state(m)->exports.clear();
}

int set_params(loader_run &r, const std::string &params) {
    for (const std::string &word : split(params, ' ')) {
        size_t eq = word.find('=');
        std::string name = word.substr(0, eq);
        const char *value = eq == std::string::npos ? nullptr : word.c_str() + eq + 1;
        struct module_param *found = nullptr;
        for (struct module_param *p : r.st->params)
            if (name == p->name) found = p;
        if (!found) {
            zk_host::log_f(4, "%s: unknown parameter '%s' ignored\n", r.mod->name, name.c_str());
            continue;
        }
        int err = found->ops->set(value, found);
        if (err)
            return fail(err, r.mod->name, "invalid value '%s' for parameter '%s'",
                        value ? value : "", name.c_str());
    }
    return 0;
}

// What a file says about itself, read and checked before anything is
// mapped: its signature, its ELF form and its module information.
struct module_facts {
    bool signature_checked = false;
    std::multimap<std::string, std::string> info;
    std::string name;
    std::set<std::string> depends;
};

// The signature, when there is one, against the configured certificate;
// content_len: the bytes it covers (the whole file when unsigned).
int check_signature(const std::vector<uint8_t> &file, const std::string &path, size_t *content_len,
                    bool *checked) {
    zk_loader::signature_parts sig;
    std::string why;
    if (int err = zk_loader::split_signature(file.data(), file.size(), &sig, &why))
        return fail(err, path, "%s", why.c_str());
    *content_len = sig.content_len;
    *checked = false;
    if (sig.present) {
        if (config.cert_path.empty())
            return fail(-ENOKEY, path, "signed, but no certificate is configured to check it");
        if (int err = zk_loader::verify_signature(file.data(), sig.content_len, sig.sig,
                                                  sig.sig_len, config.cert_path, &why))
            return fail(err, path, "%s", why.c_str());
        *checked = true;
    } else if (config.require_signature)
        return fail(-ENOKEY, path, "is not signed, and only signed modules may load");
    return 0;
}

int read_facts(const std::vector<uint8_t> &file, const std::string &path, loader_run &r,
               module_facts *f) {
    size_t content_len = 0;
    if (int err = check_signature(file, path, &content_len, &f->signature_checked)) return err;
    std::string why;
    if (!r.obj.parse(file.data(), content_len, &why))
        return fail(-ENOEXEC, path, "%s", why.c_str());

    if (size_t mi = r.obj.find_section(ZK_MODINFO_SECTION)) {
        if (r.obj.section(mi).type == SHT_NOBITS)
            return fail(-ENOEXEC, path, "module information has no contents");
        read_info(r.obj, mi, &f->info);
    }
    auto first = [&](const char *key) -> const std::string * {
        auto it = f->info.find(key);
        return it == f->info.end() ? nullptr : &it->second;
    };
    const std::string *name = first("name");
    if (!name || !valid_module_name(*name))
        return fail(-ENOEXEC, path, "no valid module name in its module information");
    const std::string &who = f->name = *name;
    const std::string want = config.vermagic.empty() ? zk_host_vermagic() : config.vermagic;
    const std::string *vermagic = first("vermagic");
    if (!vermagic) return fail(-ENOEXEC, who, "no version magic");
    if (*vermagic != want)
        return fail(-ENOEXEC, who, "version magic '%s' should be '%s'", vermagic->c_str(),
                    want.c_str());
    if (zk_module_find(who)) return fail(-EEXIST, who, "is already loaded");
    if (const std::string *d = first("depends"))
        for (const std::string &dep : split(*d, ','))
            f->depends.insert(dep);
    for (const std::string &dep : f->depends)
        if (!zk_module_find(dep))
            return fail(-ENOENT, who, "needs module %s, which is not loaded", dep.c_str());
    return 0;
}

// The record of a module being loaded; from here on a failure goes
// through discard.
void new_module(loader_run &r, const std::string &path, const module_facts &f) {
    r.mod = new module{};
    snprintf(r.mod->name, sizeof r.mod->name, "%s", f.name.c_str());
    r.st = new mod_state;
    r.mod->loader = r.st;
    r.st->path = path;
    r.st->info = f.info;
    r.st->signature_checked = f.signature_checked;
    r.who = f.name;
}

int discard(loader_run &r, int err) {
    if (unmap(r.st, r.mod->name)) {
        delete r.st;
        delete r.mod;
    } else
        abandoned->push_back({r.mod, r.st});
    return err;
}

// Plan: where each section goes, then the memory with their contents.
int map_sections(loader_run &r) {
    if (int err = plan_layout(r)) return err;
    void *mem =
        mmap(nullptr, r.lay.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return fail(-ENOMEM, r.who, "cannot map %zu bytes", r.lay.total);
    r.st->mem = static_cast<uint8_t *>(mem);
    r.st->mem_size = r.lay.total;
    for (size_t i = 1; i < r.obj.section_count(); i++) {
        const elf64_section_header &s = r.obj.section(i);
        if (r.lay.offset[i] != ~uint64_t(0) && s.type != SHT_NOBITS)
            memcpy(r.st->mem + r.lay.offset[i], r.obj.section_data(i), s.size);
    }
    return 0;
}

// Check: what the linked module declares (exports, parameters, entries)
// must lie inside it; exp gets its export records.
int check_linked(loader_run &r, std::vector<std::pair<std::string, uint32_t>> *exp) {
    const std::string &who = r.who;
    std::string why;
    if (!read_versions(r.obj, ZK_EXPORTS_SECTION, exp, &why))
        return fail(-ENOEXEC, who, "%s", why.c_str());
    for (const auto &[sym, crc] : *exp) {
        size_t si = r.obj.find_symbol(sym);
        if (!si || r.obj.sym(si).shndx == SHN_UNDEF || r.sym_addr[si] == ~uint64_t(0))
            return fail(-ENOEXEC, who, "exports %s without defining it", sym.c_str());
        if (exports.count(sym)) {
            const export_entry &other = exports[sym];
            return fail(-EEXIST, who, "exports %s, which %s already exports", sym.c_str(),
                        other.owner ? other.owner->name : "the host");
        }
    }
    for (size_t i = 1; i < r.obj.symbol_count(); i++) {
        const elf64_symbol &s = r.obj.sym(i);
        if (elf_symbol_bind(s) != STB_LOCAL && s.shndx != SHN_UNDEF &&
            r.sym_addr[i] != ~uint64_t(0))
            r.st->globals[std::string(r.obj.symbol_name(i))] =
                reinterpret_cast<void *>(r.sym_addr[i]);
    }
    if (size_t pi = r.obj.find_section(ZK_PARAMS_SECTION)) {
        const elf64_section_header &sh = r.obj.section(pi);
        if (sh.size % sizeof(struct module_param) || r.lay.offset[pi] == ~uint64_t(0) ||
            sh.size > r.st->mem_size - r.lay.offset[pi])
            return fail(-ENOEXEC, who, "bad parameter table");
        auto *p = reinterpret_cast<struct module_param *>(r.st->mem + r.lay.offset[pi]);
        for (size_t i = 0; i < sh.size / sizeof *p; i++) {
            // Name and variable live in the module; the operations are the
            // host's int ones (the only kind modules declare).
            const uint8_t *lo = r.st->mem, *hi = r.st->mem + r.st->mem_size;
            auto inside = [&](const void *q, size_t n) {
                const uint8_t *b = static_cast<const uint8_t *>(q);
                return b >= lo && b <= hi && n <= static_cast<size_t>(hi - b);
            };
            const char *pname = p[i].name;
            if (!inside(pname, 1) ||
                !memchr(pname, 0,
                        static_cast<size_t>(hi - reinterpret_cast<const uint8_t *>(pname))) ||
                p[i].ops != &param_ops_int || !inside(p[i].arg, sizeof(int)))
                return fail(-ENOEXEC, who, "bad parameter record %zu", i);
            r.st->params.push_back(&p[i]);
        }
    }
    auto entry = [&](const char *sym) -> void * {
        auto it = r.st->globals.find(sym);
        return it == r.st->globals.end() ? nullptr : it->second;
    };
    r.st->init = reinterpret_cast<int (*)()>(entry("init_module"));
    r.st->exit = reinterpret_cast<void (*)()>(entry("cleanup_module"));
    return 0;
}

// Protects the memory, sets the parameters, publishes the exports and runs
// init_module; on failure nothing of the module stays registered.
int start_module(loader_run &r, const std::string &params,
                 const std::vector<std::pair<std::string, uint32_t>> &exp) {
    const std::string &who = r.who;
    // Text becomes executable and read-only, constants and the linkage
    // table read-only; only data stays writable.
    if (mprotect(r.st->mem, r.lay.ro_start, PROT_READ | PROT_EXEC) ||
        (r.lay.ro_end > r.lay.ro_start &&
         mprotect(r.st->mem + r.lay.ro_start,
                  align_up(r.lay.ro_end, static_cast<size_t>(sysconf(_SC_PAGESIZE))) -
                      r.lay.ro_start,
                  PROT_READ)))
        return fail(-ENOMEM, who, "cannot protect the module's memory");

    if (int err = set_params(r, params)) return err;

    for (const auto &[sym, crc] : exp) {
        size_t si = r.obj.find_symbol(sym);
        bool fn = elf_symbol_type(r.obj.sym(si)) == STT_FUNC;
        exports[sym] = {crc, reinterpret_cast<void *>(r.sym_addr[si]), fn, r.mod};
        r.st->exports.push_back(sym);
    }
    modules.push_back(r.mod);
    if (!r.st->signature_checked)
        zk_host::log_f(5, "%s: loading a module without a checked signature\n", who.c_str());
    if (r.st->init) {
        int err = r.st->init();
        if (err > 0)
            zk_host::log_f(4, "%s: init_module returned %d, a positive value\n", who.c_str(), err);
        else if (err < 0) {
            modules.pop_back();
            drop_exports(r.mod);
            return fail(err, who, "init_module failed with %d", err);
        }
    }
    return 0;
}

// run false: every check and the linking, but nothing of the module runs
// and nothing stays behind.
int load_bytes(const std::vector<uint8_t> &file, const std::string &path, const std::string &params,
               struct module **out, bool run) {
    add_host_exports();
    loader_run r{path, {}, {}, {}, nullptr, nullptr};
    module_facts facts;
    if (int err = read_facts(file, path, r, &facts)) return err;
    new_module(r, path, facts);
    if (int err = map_sections(r)) return discard(r, err);
    if (int err = resolve_symbols(r, facts.depends)) return discard(r, err);
    if (int err = apply_relocations(r)) return discard(r, err);
    std::vector<std::pair<std::string, uint32_t>> exp;
    if (int err = check_linked(r, &exp)) return discard(r, err);
    if (!run) return discard(r, 0);
    if (int err = start_module(r, params, exp)) return discard(r, err);
    if (out) *out = r.mod;
    return 0;
}

int load_locked(const std::string &path, const std::string &params, struct module **out) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) return fail(-ENOENT, path, "cannot read the module file");
    return load_bytes(file, path, params, out, true);
}

// Module information of a file without loading it: name, depends, aliases.
bool peek_info(const std::string &path, std::multimap<std::string, std::string> *info) {
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) return false;
    zk_loader::signature_parts sig;
    std::string why;
    if (zk_loader::split_signature(file.data(), file.size(), &sig, &why)) return false;
    zk_elf::object obj;
    if (!obj.parse(file.data(), sig.content_len, &why)) return false;
    size_t mi = obj.find_section(ZK_MODINFO_SECTION);
    if (!mi || obj.section(mi).type == SHT_NOBITS) return false;
    read_info(obj, mi, info);
    return true;
}

int load_with_depends(const std::string &path, int depth) {
    std::multimap<std::string, std::string> info;
    if (depth > 16 || !peek_info(path, &info)) return -ENOEXEC;
    auto name = info.find("name");
    if (name != info.end() && zk_module_find(name->second)) return 0;
    auto deps = info.find("depends");
    if (deps != info.end())
        for (const std::string &d : split(deps->second, ','))
            if (!zk_module_find(d))
                if (int err = load_with_depends(config.module_dir + "/" + d + ".ko", depth + 1))
                    return err;
    return load_locked(path, "", nullptr);
}

int request_by_alias(const char *alias) {
    return zk_module_request(alias);
}

} // namespace

void zk_loader_configure(const zk_loader_config &c) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    config = c;
    zk_host::request_module = c.module_dir.empty() ? nullptr : request_by_alias;
}

int zk_module_request(const std::string &alias) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (config.module_dir.empty()) return -ENOENT;
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(config.module_dir, ec))
        if (e.path().extension() == ".ko") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        std::multimap<std::string, std::string> info;
        if (!peek_info(f, &info)) continue;
        auto range = info.equal_range("alias");
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == alias) return load_with_depends(f, 0);
    }
    return fail(-ENOENT, alias, "no module in %s carries this alias", config.module_dir.c_str());
}

const char *zk_host_vermagic() {
    return ZK_HOST_VERMAGIC;
}

int zk_loader::check_module_bytes(const uint8_t *data, size_t size) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    last_error.clear();
    if (size > max_module_size) return -EFBIG;
    return load_bytes(std::vector<uint8_t>(data, data + size), "(bytes)", "", nullptr, false);
}

int zk_module_load(const std::string &path, const std::string &params, struct module **out) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    last_error.clear();
    return load_locked(path, params, out);
}

int zk_module_unload(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    last_error.clear();
    struct module *m = zk_module_find(name);
    if (!m) return fail(-ENOENT, name, "is not loaded");
    for (struct module *other : modules)
        if (state(other)->uses.count(m)) return fail(-EBUSY, name, "is in use by %s", other->name);
    if (int refs = m->refcount.load()) return fail(-EBUSY, name, "is in use (%d references)", refs);
    mod_state *st = state(m);
    if (st->init && !st->exit)
        return fail(-EBUSY, name, "has no exit routine and cannot be unloaded");
    m->going = true;
    if (st->exit) st->exit();
    drop_exports(m);
    modules.erase(std::find(modules.begin(), modules.end(), m));
    if (unmap(st, m->name)) {
        delete st;
        delete m;
    } else
        abandoned->push_back({m, st});
    return 0;
}

struct module *zk_module_find(const std::string &name) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    for (struct module *m : modules)
        if (name == m->name) return m;
    return nullptr;
}

std::vector<std::string> zk_modules_loaded() {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    std::vector<std::string> names;
    for (struct module *m : modules)
        names.push_back(m->name);
    return names;
}

void *zk_module_symbol(struct module *mod, const std::string &name, bool any_global) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (!mod || !mod->loader) return nullptr;
    mod_state *st = state(mod);
    bool exported = std::find(st->exports.begin(), st->exports.end(), name) != st->exports.end();
    if (!exported && !any_global) return nullptr;
    auto it = st->globals.find(name);
    return it == st->globals.end() ? nullptr : it->second;
}

int zk_module_refcount(struct module *mod) {
    return mod ? mod->refcount.load() : 0;
}

std::string zk_loader_last_error() {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    return last_error;
}

void zk_module_unload_all() {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    while (!modules.empty()) {
        std::string name = modules.back()->name;
        if (zk_module_unload(name) != 0) {
            // Stuck (references held): let it go rather than loop for ever.
            zk_host::log_f(3, "%s: left loaded\n", name.c_str());
            modules.pop_back();
        }
    }
}

int zk_module_param_read(const std::string &module_name, const std::string &param,
                         std::string *text) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    struct module *m = zk_module_find(module_name);
    if (!m) return -ENOENT;
    for (struct module_param *p : state(m)->params)
        if (param == p->name) {
            if (!(p->perm & 0444) || !p->ops->get) return -ENOENT;
            std::vector<char> page(PAGE_SIZE + 1, '\0');
            int n = p->ops->get(page.data(), p);
            if (n < 0) return n;
            text->assign(page.data(), std::min<size_t>(n, PAGE_SIZE));
            return 0;
        }
    return -ENOENT;
}

std::string zk_module_info(struct module *mod, const std::string &key) {
    std::lock_guard<std::recursive_mutex> g(loader_mutex);
    if (!mod || !mod->loader) return "";
    auto it = state(mod)->info.find(key);
    return it == state(mod)->info.end() ? "" : it->second;
}
