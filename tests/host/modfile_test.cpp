// Module files as peers read them: modinfo shows the module information and
// the signer, openssl accepts the signature, the version tables agree with
// the symbol manifest, and every module file of the build loads and unloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "manifest.h"
#include "module_peers.h"
#include "test_dir.h"
#include "zk_host/control.h"
#include "zk_host/loader.h"
#include "zk_host/modfile.h"

namespace {

const std::string dir = ZKT_MODULE_DIR;

std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Takes a pointer and a length so that parts of a file, the content or the signature block, can be
// written without copying them first.
void spill(const std::string &path, const uint8_t *p, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(p), n);
}

// Signature block and the length it covers; sig_len 0 when unsigned.
size_t split(const std::vector<uint8_t> &f, size_t *sig_len) {
    const size_t tail = sizeof(zk_signature_trailer) + ZK_SIGNATURE_MARKER_LEN;
    *sig_len = 0;
    // Leaves sig_len at zero for a file without the marker, and the whole file then counts as
    // content.
    if (f.size() < tail || memcmp(f.data() + f.size() - ZK_SIGNATURE_MARKER_LEN,
                                  ZK_SIGNATURE_MARKER, ZK_SIGNATURE_MARKER_LEN) != 0)
        return f.size();
    const uint8_t *t = f.data() + f.size() - tail + 8;
    *sig_len = (size_t(t[0]) << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    // This is also the offset where the signature block begins. With the 12-byte trailer and
    // 28-byte marker, a file of 10000 bytes and a block of 400 gives 9560.
    return f.size() - tail - *sig_len;
}

std::vector<std::string> module_files() {
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".ko") files.push_back(e.path().string());
    // Directory iteration has no defined order; sorting makes the tests visit the files in the
    // same order in each run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string field(const std::string &file, const std::string &name) {
    // Error output is merged into the value, so that a modinfo that fails or is missing shows up
    // in the comparison that uses it.
    std::string v = zk_peers::run("modinfo -F " + name + " " + file + " 2>&1");
    // Strips the newlines at the end only; a field with several values, such as parm, keeps those
    // between them.
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

} // namespace

TEST(ModuleFile, ModinfoShowsTheModuleInformation) {
    const std::string provider = dir + "/zkt_provider.ko", consumer = dir + "/zkt_consumer.ko";
    // An empty value expects modinfo to print nothing for the field, as for the signer of the
    // unsigned consumer.
    struct {
        std::string file, name, value;
    } cases[] = {
        {provider, "license", "GPL"},
        {provider, "description", "Loader test module: exports for another module"},
        {provider, "alias", "zkt-provider-alias"},
        {provider, "depends", ""},
        {provider, "name", "zkt_provider"},
        {provider, "vermagic", ZKT_VERMAGIC},
        {provider, "retpoline", "Y"},
        {provider, "intree", "Y"},
        {provider, "parm",
         "offset:Added to every sum (int)\n"
         "fail:Error number init_module returns negated (int)\n"
         "hidden:Not visible at run time (int)\n"
         "leak_irq:Interrupt line requested at load and never freed (int)"},
        {provider, "signer", "Throw-away module signing key"},
        {provider, "sig_id", "PKCS#7"},
        {provider, "sig_hashalgo", "sha256"},
        {consumer, "depends", "zkt_provider"},
        {consumer, "name", "zkt_consumer"},
        {consumer, "signer", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(field(c.file, c.name), c.value) << c.file << " " << c.name;
}

TEST(ModuleFile, OpensslAcceptsEverySignatureAndRefusesAChangedFile) {
    // Unsigned files are skipped, so the count keeps the test from passing without having verified
    // a signature.
    int signed_files = 0;
    for (const std::string &file : module_files()) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> f = slurp(file);
        size_t sig_len;
        size_t content = split(f, &sig_len);
        if (!sig_len) continue;
        signed_files++;
        const std::string tmp = zk_test::tmp_dir() + "/sig_check";
        spill(tmp + ".p7s", f.data() + content, sig_len);
        spill(tmp + ".bin", f.data(), content);
        // With -nointern openssl takes the signer's certificate only from -certfile and not from
        // the block. -noverify skips the chain check, which a throw-away certificate would not
        // pass, but the signature is still checked.
        const std::string verify =
            "openssl cms -verify -binary -inform DER -in " + tmp + ".p7s -content " + tmp +
            ".bin -certfile " ZKT_SIGN_CERT " -nointern -noverify -out /dev/null";
        int status = -1;
        std::string out = zk_peers::run(verify + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
        EXPECT_NE(field(file, "signer"), "");
        // Changes one bit of the content while the .p7s file stays as it was, so the same command
        // must now fail.
        f[content / 3] ^= 0x20;
        spill(tmp + ".bin", f.data(), content);
        out = zk_peers::run(verify + " 2>&1", &status);
        EXPECT_NE(status, 0) << out;
    }
    EXPECT_GE(signed_files, 1);
}

TEST(ModuleFile, VersionTablesAgreeWithTheManifest) {
    std::map<std::string, zk_manifest::entry> manifest;
    std::string error;
    ASSERT_TRUE(zk_manifest::load(ZKT_MANIFEST, &manifest, &error)) << error;
    for (const std::string &file : module_files()) {
        SCOPED_TRACE(file);
        std::vector<uint8_t> f = slurp(file);
        size_t sig_len;
        zk_elf::object obj;
        // Parses only the content, so the ELF has to be complete without the signature appended to
        // it.
        ASSERT_TRUE(obj.parse(f.data(), split(f, &sig_len), &error)) << error;
        std::string name = field(file, "name");
        // Reads a version section into a map from symbol to checksum. A module without the section
        // gives an empty map, which is normal for one that exports nothing.
        auto table = [&](const char *section) {
            std::map<std::string, uint32_t> out;
            size_t idx = obj.find_section(section);
            if (!idx) return out;
            EXPECT_EQ(obj.section(idx).size % sizeof(zk_symbol_version), 0u);
            // The bound keeps an incomplete record at the end from being read past the section,
            // since the size check above does not stop the test.
            for (size_t off = 0; off + sizeof(zk_symbol_version) <= obj.section(idx).size;
                 off += sizeof(zk_symbol_version)) {
                zk_symbol_version v;
                memcpy(&v, obj.section_data(idx) + off, sizeof v);
                EXPECT_EQ(v.flags, 0u);
                // strnlen, because a name that fills the whole field has no terminating zero.
                out[std::string(v.name, strnlen(v.name, sizeof v.name))] = v.crc;
            }
            return out;
        };
        std::map<std::string, uint32_t> imports = table(ZK_IMPORTS_SECTION);
        std::map<std::string, uint32_t> exports = table(ZK_EXPORTS_SECTION);
        std::set<std::string> depends;
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (size_t i = 1; i < obj.symbol_count(); i++) {
            std::string sym(obj.symbol_name(i));
            // What remains are true imports: defined and unnamed symbols drop out, as does the
            // offset table's name, which the module loader supplies and no module exports.
            if (obj.sym(i).shndx != SHN_UNDEF || sym.empty() || sym == "_GLOBAL_OFFSET_TABLE_")
                continue;
            // Asserted before the lookups below, because operator[] on a missing key would insert
            // an empty entry and compare against that.
            ASSERT_TRUE(manifest.count(sym)) << sym;
            ASSERT_TRUE(imports.count(sym)) << "no import record for " << sym;
            EXPECT_EQ(imports[sym], manifest[sym].crc) << sym;
            // Recomputes the checksum from the prototype, so a manifest whose two columns disagree
            // is noticed too.
            EXPECT_EQ(imports[sym], zk_manifest::checksum(manifest[sym].prototype));
            const std::string &provider = manifest[sym].provider;
            // The host and libc are not modules, so imports from them add no dependency. The set
            // drops duplicates and sorts the names.
            if (provider != "host" && provider != "libc") depends.insert(provider);
        }
        for (const auto &[sym, crc] : exports) {
            ASSERT_TRUE(manifest.count(sym)) << sym;
            EXPECT_EQ(manifest[sym].provider, name) << sym;
            EXPECT_EQ(crc, manifest[sym].crc) << sym;
            // Index 0 means not found; an export must be a symbol that this module defines itself.
            size_t si = obj.find_symbol(sym);
            EXPECT_TRUE(si && obj.sym(si).shndx != SHN_UNDEF) << sym;
        }
        // Joined in the sorted order of the set, so the depends field has to list its names in
        // that order as well.
        std::string deps;
        for (const std::string &d : depends)
            deps += (deps.empty() ? "" : ",") + d;
        EXPECT_EQ(field(file, "depends"), deps);
    }
}

// Every module file of the build, in the order its dependencies allow, then
// out again in reverse; the host is left as it was.
TEST(ModuleFile, EveryModuleOfTheBuildLoadsAndUnloads) {
    zk_host_reset();
    zk_loader_config c;
    c.cert_path = ZKT_SIGN_CERT;
    zk_loader_configure(c);
    std::map<std::string, std::string> path_of;
    std::map<std::string, std::vector<std::string>> needs;
    for (const std::string &file : module_files()) {
        std::string name = field(file, "name");
        path_of[name] = file;
        std::string deps = field(file, "depends");
        // Splits at commas: "a,b" gives "a" with start moving to 2, then "b" with start moving to
        // 4, which ends the loop. An empty field adds nothing.
        for (size_t start = 0; start < deps.size();) {
            size_t comma = deps.find(',', start);
            if (comma == std::string::npos) comma = deps.size();
            needs[name].push_back(deps.substr(start, comma - start));
            start = comma + 1;
        }
    }
    // Taken before the first load, to be compared after the last unload.
    long blocks = zk_kmalloc_live(), percpu = zk_percpu_live(), netdevs = zk_netdev_live();
    std::vector<std::string> order;
    std::set<std::string> done;
    // Each pass loads the modules whose dependencies are already in, so a chain may take several
    // passes when the names sort against it.
    while (order.size() < path_of.size()) {
        size_t before = order.size();
        for (const auto &[name, path] : path_of) {
            if (done.count(name)) continue;
            bool ready = true;
            for (const std::string &d : needs[name])
                ready = ready && done.count(d);
            if (!ready) continue;
            ASSERT_EQ(zk_module_load(path), 0) << zk_loader_last_error();
            order.push_back(name);
            done.insert(name);
        }
        // A pass that loads nothing means a missing or circular dependency; without this check the
        // loop would not end.
        ASSERT_GT(order.size(), before) << "dependencies that no module file provides";
    }
    EXPECT_EQ(zk_modules_loaded(), order);
    // Users go before the modules they use, since a module in use refuses to unload.
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        EXPECT_EQ(zk_module_unload(*it), 0) << zk_loader_last_error();
    EXPECT_TRUE(zk_modules_loaded().empty());
    EXPECT_EQ(zk_kmalloc_live(), blocks);
    EXPECT_EQ(zk_percpu_live(), percpu);
    EXPECT_EQ(zk_netdev_live(), netdevs);
    // There is no fixture here to undo the configuration for the tests that follow.
    zk_loader_configure({});
}
