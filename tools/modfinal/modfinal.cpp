// Module finaliser: turns a linked module object into a module file.
//
//   modfinal module --manifest M --name N --vermagic V --out F.S OBJECT
//       writes assembly with the module information the build adds (depends,
//       retpoline, intree, name, vermagic), the import table (every undefined
//       symbol, with its checksum) and the export table.
//   modfinal host-table --manifest M --out F.cpp
//       writes the host's export table for the services the host provides.
//   modfinal append-signature --signature SIG --out OUT IN
//       appends a PKCS#7 signature block, its trailer and the marker.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "manifest.h"
#include "zk_host/modfile.h"

namespace {

const char usage_text[] =
    "usage: modfinal module --manifest M --name N --vermagic V --out F.S OBJECT\n"
    "       modfinal host-table --manifest M --out F.cpp\n"
    "       modfinal append-signature --signature SIG --out OUT IN\n"
    "       modfinal --help | --version\n";

int usage() {
    fputs(usage_text, stderr);
    return 2;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string asm_string(const std::string &s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            r += '\\', r += c;
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\%03o", c);
            r += buf;
        } else
            r += c;
    }
    return r + "\"";
}

void emit_versions(std::ostringstream &s, const char *section,
                   const std::vector<const zk_manifest::entry *> &list) {
    s << "\t.section " << section << ",\"\",@progbits\n\t.balign 8\n";
    for (const zk_manifest::entry *e : list) {
        char crc[16];
        snprintf(crc, sizeof crc, "0x%08x", e->crc);
        s << "\t.long " << crc << ", 0\n\t.ascii " << asm_string(e->name) << "\n\t.fill "
          << (sizeof(zk_symbol_version::name) - e->name.size()) << ", 1, 0\n";
    }
}

struct options {
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;
};

bool parse_options(int argc, char **argv, options *o) {
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) == 0) {
            if (i + 1 >= argc)
                return false;
            o->named[a.substr(2)] = argv[++i];
        } else
            o->positional.push_back(a);
    }
    return true;
}

int do_module(const options &o) {
    for (const char *k : {"manifest", "name", "vermagic", "out"})
        if (!o.named.count(k))
            return usage();
    if (o.positional.size() != 1)
        return usage();
    const std::string name = o.named.at("name");
    std::map<std::string, zk_manifest::entry> manifest;
    std::string error;
    if (!zk_manifest::load(o.named.at("manifest"), &manifest, &error)) {
        fprintf(stderr, "modfinal: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(o.positional[0], &bytes)) {
        fprintf(stderr, "modfinal: %s: cannot read\n", o.positional[0].c_str());
        return 1;
    }
    zk_elf::object obj;
    if (!obj.parse(bytes.data(), bytes.size(), &error)) {
        fprintf(stderr, "modfinal: %s: %s\n", o.positional[0].c_str(), error.c_str());
        return 1;
    }

    bool ok = true;
    std::set<std::string> seen;
    std::vector<const zk_manifest::entry *> imports;
    std::set<std::string> depends;
    for (size_t i = 1; i < obj.symbol_count(); i++) {
        const elf64_symbol &s = obj.sym(i);
        std::string sym(obj.symbol_name(i));
        if (s.shndx != SHN_UNDEF || sym.empty() || !seen.insert(sym).second)
            continue;
        // Named by GOT-relative relocations; the loader gives it meaning, no provider does.
        if (sym == "_GLOBAL_OFFSET_TABLE_")
            continue;
        auto it = manifest.find(sym);
        if (it == manifest.end()) {
            if (elf_symbol_bind(s) == STB_WEAK)
                continue;
            fprintf(stderr, "modfinal: %s: undefined symbol %s is not in the symbol manifest\n",
                    name.c_str(), sym.c_str());
            ok = false;
            continue;
        }
        if (it->second.provider == name) {
            fprintf(stderr, "modfinal: %s: imports its own export %s\n", name.c_str(),
                    sym.c_str());
            ok = false;
            continue;
        }
        imports.push_back(&it->second);
        if (it->second.provider != "host" && it->second.provider != "libc")
            depends.insert(it->second.provider);
    }

    std::vector<const zk_manifest::entry *> exports;
    if (size_t idx = obj.find_section(ZK_EXPORT_NAMES_SECTION)) {
        const elf64_section_header &sh = obj.section(idx);
        const char *p = reinterpret_cast<const char *>(obj.section_data(idx));
        std::string names(p, sh.size);
        std::istringstream split(names);
        std::string sym;
        while (std::getline(split, sym, '\0')) {
            if (sym.empty())
                continue;
            auto it = manifest.find(sym);
            if (it == manifest.end() || it->second.provider != name) {
                fprintf(stderr,
                        "modfinal: %s: export %s is not in the symbol manifest for this module\n",
                        name.c_str(), sym.c_str());
                ok = false;
                continue;
            }
            size_t si = obj.find_symbol(sym);
            if (!si || obj.sym(si).shndx == SHN_UNDEF) {
                fprintf(stderr, "modfinal: %s: exported symbol %s is not defined\n", name.c_str(),
                        sym.c_str());
                ok = false;
                continue;
            }
            exports.push_back(&it->second);
        }
    }
    if (!ok)
        return 1;

    std::string deps;
    for (const std::string &d : depends)
        deps += (deps.empty() ? "" : ",") + d;
    std::ostringstream s;
    s << "# Module information, import and export tables of " << name << ".\n";
    s << "\t.section .modinfo,\"a\",@progbits\n";
    for (const std::string &kv : {"depends=" + deps, std::string("retpoline=Y"),
                                  std::string("intree=Y"), "name=" + name,
                                  "vermagic=" + o.named.at("vermagic")})
        s << "\t.asciz " << asm_string(kv) << "\n";
    emit_versions(s, ZK_IMPORTS_SECTION, imports);
    emit_versions(s, ZK_EXPORTS_SECTION, exports);
    s << "\t.section .note.GNU-stack,\"\",@progbits\n";
    if (!write_file(o.named.at("out"), s.str())) {
        fprintf(stderr, "modfinal: %s: cannot write\n", o.named.at("out").c_str());
        return 1;
    }
    return 0;
}

int do_host_table(const options &o) {
    if (!o.named.count("manifest") || !o.named.count("out"))
        return usage();
    std::map<std::string, zk_manifest::entry> manifest;
    std::string error;
    if (!zk_manifest::load(o.named.at("manifest"), &manifest, &error)) {
        fprintf(stderr, "modfinal: %s\n", error.c_str());
        return 1;
    }
    std::ostringstream decls, table;
    size_t count = 0;
    for (const auto &[sym, e] : manifest) {
        if (e.provider != "host" && e.provider != "libc")
            continue;
        // Redeclaring from the manifest makes the compiler check that the
        // headers still say what the checksum was made from.
        bool function = e.prototype.find(sym + "(") != std::string::npos;
        decls << "extern \"C\" " << e.prototype << (e.provider == "libc" ? " noexcept" : "")
              << ";\n";
        char crc[16];
        snprintf(crc, sizeof crc, "0x%08xu", e.crc);
        table << "    {\"" << sym << "\", " << crc << ", (const void *)(&" << sym
              << "), " << (function ? "true" : "false") << "},\n";
        count++;
    }
    std::ostringstream s;
    s << "// Made by modfinal from the symbol manifest.\n"
      << "#include \"zk_host/all.h\"\n#include \"host_exports.h\"\n\n"
      << decls.str() << "\nconst zk_host_export zk_host_exports[] = {\n"
      << table.str() << "};\nconst size_t zk_host_export_count = " << count << ";\n";
    if (!write_file(o.named.at("out"), s.str())) {
        fprintf(stderr, "modfinal: %s: cannot write\n", o.named.at("out").c_str());
        return 1;
    }
    return 0;
}

int do_append_signature(const options &o) {
    if (!o.named.count("signature") || !o.named.count("out") || o.positional.size() != 1)
        return usage();
    std::vector<uint8_t> content, sig;
    if (!read_file(o.positional[0], &content) || !read_file(o.named.at("signature"), &sig) ||
        sig.empty()) {
        fprintf(stderr, "modfinal: cannot read the module or its signature\n");
        return 1;
    }
    zk_signature_trailer t{};
    t.id_type = ZK_SIGNATURE_ID_PKCS7;
    uint32_t n = static_cast<uint32_t>(sig.size());
    t.sig_len_be[0] = n >> 24;
    t.sig_len_be[1] = n >> 16;
    t.sig_len_be[2] = n >> 8;
    t.sig_len_be[3] = n;
    std::string out(content.begin(), content.end());
    out.append(sig.begin(), sig.end());
    out.append(reinterpret_cast<const char *>(&t), sizeof t);
    out.append(ZK_SIGNATURE_MARKER, ZK_SIGNATURE_MARKER_LEN);
    if (!write_file(o.named.at("out"), out)) {
        fprintf(stderr, "modfinal: %s: cannot write\n", o.named.at("out").c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    if (argc == 2 && std::string(argv[1]) == "--help") {
        fputs(usage_text, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        printf("modfinal (Zarku boot image) %s\n", ZK_VERSION);
        return 0;
    }
    options o;
    if (!parse_options(argc, argv, &o))
        return usage();
    std::string cmd = argv[1];
    if (cmd == "module")
        return do_module(o);
    if (cmd == "host-table")
        return do_host_table(o);
    if (cmd == "append-signature")
        return do_append_signature(o);
    return usage();
}
