// Contents of the dummy and 8255 module files as a peer reads them: modinfo
// for the module information, our ELF reader for the symbol-version tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "manifest.h"
#include "zk_host/modfile.h"

namespace {

std::string module_path(const std::string &name) {
    return std::string(ZK_TEST_MODULE_DIR) + "/" + name + ".ko";
}

// Every value modinfo gives for the field, one per line.
std::vector<std::string> modinfo_field(const std::string &path, const std::string &field) {
    // Error output is merged into the text, so a complaint from modinfo appears in the failure
    // message.
    std::string cmd = std::string(ZK_TEST_MODINFO) + " -F " + field + " " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[512];
    // A line longer than the buffer arrives in several pieces; they are joined here before the
    // text is split into lines.
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p) {
        // modinfo must exit with 0 even when the field is absent, since absent fields are valid
        // cases here.
        EXPECT_EQ(pclose(p), 0) << cmd << ": " << out;
    }
    std::vector<std::string> values;
    size_t start = 0;
    // A newline ends a value and does not start another: "Y\n" gives one value, "\n" gives one
    // blank value, and no output gives none. That keeps a field without a value apart from a
    // missing one. A last line without a newline is kept too.
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        values.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return values;
}

// A file that cannot be opened gives an empty vector, which the caller must check for.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // The stream-buffer iterator copies raw bytes; formatted reading would skip those that look
    // like white space.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct info_case {
    const char *module;
    const char *field;
    std::vector<std::string> values; // empty: the field is absent
};

// GoogleTest finds this by argument type and uses it to name the case in messages, in place of a
// dump of the object's bytes.
void PrintTo(const info_case &c, std::ostream *os) {
    *os << c.module << " " << c.field;
}

class ModuleInfo : public testing::TestWithParam<info_case> {};

TEST_P(ModuleInfo, ModinfoShowsField) {
    const info_case &c = GetParam();
    // Whole lists are compared, so an additional value, a missing one or a different order fails.
    EXPECT_EQ(modinfo_field(module_path(c.module), c.field), c.values);
}

// {""} expects the field with a blank value, while {} expects no such field. The unsigned modules
// must have no signer at all.
INSTANTIATE_TEST_SUITE_P(
    Files, ModuleInfo,
    testing::Values(
        info_case{"dummy", "name", {"dummy"}}, info_case{"dummy", "license", {"GPL"}},
        info_case{"dummy", "alias", {"rtnl-link-dummy"}},
        // modinfo joins the parameter's type to its description.
        info_case{"dummy", "parm", {"numdummies:Number of dummy pseudo devices (int)"}},
        info_case{"dummy", "parmtype", {"numdummies:int"}},
        // The field is there with no value.
        info_case{"dummy", "depends", {""}}, info_case{"dummy", "retpoline", {"Y"}},
        info_case{"dummy", "intree", {"Y"}}, info_case{"dummy", "vermagic", {ZK_TEST_VERMAGIC}},
        info_case{"dummy", "signer", {}}, info_case{"dummy", "sig_hashalgo", {}},
        info_case{"8255", "name", {"8255"}}, info_case{"8255", "license", {"GPL"}},
        info_case{"8255", "description", {"Zintar driver for standalone 8255 devices"}},
        info_case{"8255", "depends", {"zintar,zintar_8255"}}, info_case{"8255", "parm", {}},
        info_case{"8255", "retpoline", {"Y"}}, info_case{"8255", "intree", {"Y"}},
        info_case{"8255", "vermagic", {ZK_TEST_VERMAGIC}}, info_case{"8255", "signer", {}}),
    [](const testing::TestParamInfo<info_case> &i) {
        // The prefix keeps a name from starting with a digit, as in m8255_license.
        return std::string("m") + i.param.module + "_" + i.param.field;
    });

struct version_table {
    std::map<std::string, uint32_t> crc; // name -> checksum
};

// Copies a table of fixed-size records out of one section into a map from name to checksum. The
// result holds no pointers into the file's bytes, so it may outlive them.
version_table read_versions(const zk_elf::object &obj, const char *section) {
    version_table t;
    // Index 0 is ELF's reserved null section, so it can stand for "not found". A missing section
    // therefore reads as an empty table, which is what the check for no exports relies on.
    size_t idx = obj.find_section(section);
    if (!idx) return t;
    const auto &sh = obj.section(idx);
    // The loop below divides by the record size and would silently skip a partial record at the
    // end.
    EXPECT_EQ(sh.size % sizeof(zk_symbol_version), 0u);
    const auto *v = reinterpret_cast<const zk_symbol_version *>(obj.section_data(idx));
    // strnlen stops at the end of the field, so a name that fills it without a terminator is still
    // read correctly.
    for (size_t i = 0; i < sh.size / sizeof(zk_symbol_version); i++)
        t.crc[std::string(v[i].name, strnlen(v[i].name, sizeof v[i].name))] = v[i].crc;
    return t;
}

struct import_case {
    const char *module;
    // The complete set, not a minimum: a symbol the module gains or loses must be changed here
    // too.
    std::set<std::string> imports;
};

void PrintTo(const import_case &c, std::ostream *os) {
    *os << c.module;
}

class ModuleImports : public testing::TestWithParam<import_case> {};

// The module calls exactly these services, each with the manifest's checksum,
// exports nothing and carries no signature.
TEST_P(ModuleImports, VersionTablesAndNoSignature) {
    const import_case &c = GetParam();
    std::map<std::string, zk_manifest::entry> manifest;
    std::string error;
    ASSERT_TRUE(zk_manifest::load(ZK_TEST_MANIFEST, &manifest, &error)) << error;

    // The bytes must stay alive while obj is in use, as parse is given only a pointer and a
    // length.
    std::vector<uint8_t> bytes = read_file(module_path(c.module));
    ASSERT_FALSE(bytes.empty());
    zk_elf::object obj;
    ASSERT_TRUE(obj.parse(bytes.data(), bytes.size(), &error)) << error;

    version_table imports = read_versions(obj, ZK_IMPORTS_SECTION);
    std::set<std::string> names;
    for (const auto &[name, crc] : imports.crc) {
        names.insert(name);
        // Asserted before the lookup with at(), which would throw for a name the manifest lacks.
        ASSERT_TRUE(manifest.count(name)) << name;
        EXPECT_EQ(crc, manifest.at(name).crc) << name;
    }
    // The loop above checks only that each import is known with the right checksum. This
    // comparison also catches an import that is missing or not expected.
    EXPECT_EQ(names, c.imports);
    EXPECT_TRUE(read_versions(obj, ZK_EXPORTS_SECTION).crc.empty());

    // A signed module file ends with the marker, so only that many bytes from the end are
    // compared.
    std::string tail(bytes.end() - ZK_SIGNATURE_MARKER_LEN, bytes.end());
    EXPECT_NE(tail, ZK_SIGNATURE_MARKER);
}

// Data symbols count as imports as well as functions, for example ioport_resource and
// param_ops_int.
INSTANTIATE_TEST_SUITE_P(
    Files, ModuleImports,
    testing::Values(import_case{"8255",
                                {"zintar_driver_register", "zintar_driver_unregister",
                                 "zintar_alloc_subdevices", "__zintar_request_region",
                                 "subdev_8255_init", "subdev_8255_regbase", "__release_region",
                                 "ioport_resource", "_dev_warn", "zk_this_module"}},
                    import_case{"dummy",
                                {"alloc_netdev_mqs",
                                 "register_netdevice",
                                 "free_netdev",
                                 "rtnl_lock",
                                 "rtnl_unlock",
                                 "down_write",
                                 "up_write",
                                 "net_namespace_rwsem",
                                 "__rtnl_link_register",
                                 "__rtnl_link_unregister",
                                 "rtnl_link_unregister",
                                 "__cond_resched",
                                 "param_ops_int",
                                 "ether_setup",
                                 "eth_mac_addr",
                                 "eth_validate_addr",
                                 "ethtool_op_get_ts_info",
                                 "get_random_bytes",
                                 "dev_addr_mod",
                                 "__alloc_percpu_gfp",
                                 "free_percpu",
                                 "smp_processor_id",
                                 "zk_per_cpu_ptr",
                                 "dev_lstats_read",
                                 "skb_clone_tx_timestamp",
                                 "skb_tstamp_tx",
                                 "consume_skb",
                                 "netif_carrier_on",
                                 "netif_carrier_off",
                                 "strscpy"}}),
    [](const testing::TestParamInfo<import_case> &i) { return std::string("m") + i.param.module; });

} // namespace
