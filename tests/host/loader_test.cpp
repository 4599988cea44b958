// The module loader against module files made by the build: signatures,
// version magic, dependencies, symbol versions, linking, init and exit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "elf_reader.h"
#include "loader/check.h"
#include "module_peers.h"
#include "test_dir.h"
#include "zk_host/control.h"
#include "zk_host/loader.h"
#include "zk_host/modfile.h"

namespace {

const std::string dir = ZKT_MODULE_DIR;
const std::string provider = dir + "/zkt_provider.ko";
const std::string consumer = dir + "/zkt_consumer.ko";

// A file that cannot be opened gives an empty vector and no error, which is why tests assert that
// the result is not empty before they patch it.
std::vector<uint8_t> slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writing under a name already used replaces the earlier file, so files that must exist at the
// same time need different names. The stream is closed on return, so the bytes are in the file
// before a caller loads it.
std::string spill(const std::vector<uint8_t> &bytes, const std::string &name) {
    std::string path = zk_test::tmp_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return path;
}

// Length of the part a signature covers (the whole file when unsigned).
size_t content_length(const std::vector<uint8_t> &f) {
    // The trailer is 12 bytes and the marker 28, so a signed file ends in 40 bytes that follow the
    // signature block.
    const size_t tail = sizeof(zk_signature_trailer) + ZK_SIGNATURE_MARKER_LEN;
    // The size test comes first: on a file shorter than the tail the subtractions would point
    // before the buffer.
    if (f.size() < tail || memcmp(f.data() + f.size() - ZK_SIGNATURE_MARKER_LEN,
                                  ZK_SIGNATURE_MARKER, ZK_SIGNATURE_MARKER_LEN) != 0)
        return f.size();
    // Skips the eight one-byte fields of the trailer (algorithm, hash, id type, signer length,
    // key-id length, three of padding) to reach the length.
    const uint8_t *t = f.data() + f.size() - tail + 8;
    // The length is stored big-endian: bytes 00 00 01 80 give 0x180, a block of 384 bytes.
    uint32_t n = (uint32_t(t[0]) << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
    return f.size() - tail - n;
}

// Offset of the first occurrence of text in the file.
size_t find_text(const std::vector<uint8_t> &f, const std::string &text) {
    // The terminating zero of text is not part of the search, so a match may be the start of a
    // longer string. Callers that need the exact name put the zero into the pattern themselves.
    auto it = std::search(f.begin(), f.end(), text.begin(), text.end());
    return it == f.end() ? std::string::npos : static_cast<size_t>(it - f.begin());
}

// Each test starts from a reset host and a loader that knows the build's certificate, does not
// insist on signatures and has no module directory. Tests that need something else configure the
// loader again.
class Loader : public testing::Test {
  protected:
    void SetUp() override {
        zk_host_reset();
        zk_loader_config c;
        c.cert_path = ZKT_SIGN_CERT;
        zk_loader_configure(c);
    }
    void TearDown() override {
        // Runs after a failed ASSERT too, which leaves the test body early with modules still
        // loaded.
        zk_module_unload_all();
        zk_loader_configure({});
    }
};

// Offset of the version record of sym in a table (crc, flags 0, name).
size_t version_record(const std::vector<uint8_t> &f, const std::string &sym) {
    // The four zeros match the flags field, which sits between checksum and name; the record
    // starts four bytes before them. They also pass over the name in a string table, where one
    // zero separates entries. The closing zero stops zkt_add from matching a longer name that
    // begins the same way.
    std::string pattern(4, '\0');
    pattern += sym;
    pattern += '\0';
    size_t at = find_text(f, pattern);
    return at == std::string::npos ? at : at - 4;
}

// The file with extra flags on the header of the named section.
std::vector<uint8_t> with_section_flags(std::vector<uint8_t> f, const char *section,
                                        uint64_t flags) {
    zk_elf::object obj;
    std::string error;
    EXPECT_TRUE(obj.parse(f.data(), f.size(), &error)) << error;
    // Index 0 is the reserved null section header, so find_section can use it to mean not found.
    size_t idx = obj.find_section(section);
    EXPECT_NE(idx, 0u) << section;
    // The flags are the 64-bit field at offset 8 of a section header, after the 32-bit name and
    // type. They are copied out and back with memcpy because the position in a byte vector need
    // not be aligned.
    size_t at = obj.hdr().shoff + idx * sizeof(elf64_section_header) + 8;
    uint64_t v;
    memcpy(&v, f.data() + at, 8);
    v |= flags;
    memcpy(f.data() + at, &v, 8);
    return f;
}

// Leaves other_key.pem beside the certificate, where the refusal test picks it up to sign with.
// The key is written without a passphrase so that signing does not stop at a prompt. An empty
// result means openssl failed.
std::string make_other_cert() {
    std::string d = zk_test::tmp_dir();
    std::string cmd = "openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 1 "
                      "-subj /CN=other/ -keyout " +
                      d + "/other_key.pem -out " + d + "/other_cert.pem >/dev/null 2>&1";
    return system(cmd.c_str()) == 0 ? d + "/other_cert.pem" : "";
}

// content signed by key as the build signs, but with the signer's
// certificate inside the signature block, then trailer and marker.
std::string signed_with_certificate(const std::vector<uint8_t> &content, const std::string &key,
                                    const std::string &cert, const std::string &name) {
    // The content and the detached signature stay in the test directory as name.content and
    // name.p7s, so that a test can hand the same pair to openssl.
    std::string in = spill(content, name + ".content");
    std::string sig = zk_test::tmp_path(name + ".p7s");
    // openssl puts the signer's certificate into the block unless told -nocerts, and that is the
    // point here. -binary keeps it from translating line ends, and -noattr makes the signature
    // cover the content directly, without signed attributes.
    std::string cmd = "openssl cms -sign -binary -noattr -outform DER -signer " + cert +
                      " -inkey " + key + " -md sha256 -in " + in + " -out " + sig +
                      " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) return "";
    std::vector<uint8_t> f = content, block = slurp(sig);
    f.insert(f.end(), block.begin(), block.end());
    // Zero-initialised because the loader refuses a PKCS#7 trailer whose other fields are set;
    // just the id type and the length are filled in.
    zk_signature_trailer t{};
    t.id_type = ZK_SIGNATURE_ID_PKCS7;
    // Most significant byte first, the reverse of what content_length does: a block of 1500 bytes
    // (0x5dc) is written as 00 00 05 dc.
    for (int i = 0; i < 4; i++)
        t.sig_len_be[i] = uint8_t(block.size() >> (24 - 8 * i));
    const uint8_t *tp = reinterpret_cast<const uint8_t *>(&t);
    f.insert(f.end(), tp, tp + sizeof t);
    f.insert(f.end(), ZK_SIGNATURE_MARKER, ZK_SIGNATURE_MARKER + ZK_SIGNATURE_MARKER_LEN);
    return spill(f, name);
}

// zkt_result is not exported, so the lookup passes true to reach it; without that argument it
// yields null. The module must be loaded, since the result is dereferenced at once.
int answer(struct module *consumer_mod) {
    return *static_cast<int *>(zk_module_symbol(consumer_mod, "zkt_result", true));
}

} // namespace

TEST_F(Loader, LoadsInDependencyOrderAndLinksBothWays) {
    zk_port_log_clear();
    struct module *p = nullptr, *c = nullptr;
    ASSERT_EQ(zk_module_load(provider, "offset=5", &p), 0) << zk_loader_last_error();
    EXPECT_TRUE(zk_log_contains("zkt_provider: loaded, port said 0xff, 2 ms passed, crc"));
    // The module's port writes reached the bus, bit-reversed through the host's table.
    std::vector<zk_port_access> log = zk_port_log();
    // Four writes to port 0x3f0, then one read from 0x3f1. The size is asserted because the checks
    // below index the log directly.
    ASSERT_EQ(log.size(), 5u);
    // These are the values after mirroring: 0x80 comes from 0x01, 0x40 from 0x02 and 0x01 from
    // 0x80, while 0x5a (01011010) reads the same both ways.
    const u8 sent[4] = {0x80, 0x40, 0x01, 0x5a};
    for (int i = 0; i < 4; i++) {
        EXPECT_TRUE(log[i].write);
        EXPECT_EQ(log[i].port, 0x3f0u);
        EXPECT_EQ(log[i].value, sent[i]);
    }
    EXPECT_FALSE(log[4].write);
    EXPECT_EQ(log[4].port, 0x3f1u);

    ASSERT_EQ(zk_module_load(consumer, "", &c), 0) << zk_loader_last_error();
    // The consumer gets 42 from a provider loaded without parameters; offset=5 is added to its one
    // sum, which makes 47.
    EXPECT_EQ(answer(c), 47);
    auto *counter = static_cast<int *>(zk_module_symbol(p, "zkt_counter"));
    ASSERT_NE(counter, nullptr);
    // Read before this test calls zkt_add itself, since that call is counted as well.
    EXPECT_EQ(*counter, 101); // one call, then the consumer's += 100 through the export
    auto add = reinterpret_cast<int (*)(int, int)>(zk_module_symbol(p, "zkt_add"));
    ASSERT_NE(add, nullptr);
    // 1 + 2 plus the offset of 5: the parameter reached the module's own variable before the call.
    EXPECT_EQ(add(1, 2), 8);
    EXPECT_EQ(zk_module_symbol(c, "zkt_result"), nullptr); // not exported
    // Module text is mapped read-only.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The write happens in a child process, which in this style runs the test again from its start
    // up to here, loading both modules itself. The parent's copy stays intact for the check that
    // follows. The volatile access keeps the compiler from dropping the store.
    EXPECT_DEATH(*reinterpret_cast<volatile char *>(add) = 0, "");
    EXPECT_EQ(zk_modules_loaded(), (std::vector<std::string>{"zkt_provider", "zkt_consumer"}));
}

// Each case damages or mismatches one thing; the loader must refuse with a
// message that names it, and leave nothing loaded.
struct refusal {
    // A plain pointer, so the text it points to has to outlive the table of cases.
    const char *name;
    std::string file; // path of the file to load
    // Loads zkt_provider first, for cases built on the consumer, which would otherwise be refused
    // for its missing dependency before the check under test is reached.
    bool with_provider;
    // In force for the refused load alone; the modules needed beforehand are loaded with the
    // build's certificate.
    zk_loader_config config;
    int error;
    // A part of the expected text of zk_loader_last_error(), chosen to tell apart refusals that
    // share an error number.
    const char *message;
    // Loaded in the order given, so a module must stand after those it depends on. The default
    // lets the other rows leave it out.
    std::vector<std::string> first = {}; // modules of the build loaded before
};

// Adds nothing to the fixture; it gives the refusals a suite name of their own.
class LoaderRefuses : public Loader {};

TEST_F(LoaderRefuses, DamagedOrMismatchedFiles) {
    // The provider is signed and the consumer is not, as the assertions below confirm. Signature
    // cases damage the first. Cases for later checks damage the second, because a changed byte in
    // a signed file would already be refused for its signature.
    const std::vector<uint8_t> signed_file = slurp(provider);
    const std::vector<uint8_t> plain = slurp(consumer);
    ASSERT_FALSE(signed_file.empty());
    ASSERT_FALSE(plain.empty());
    const size_t content = content_length(signed_file);
    ASSERT_LT(content, signed_file.size());
    ASSERT_EQ(content_length(plain), plain.size());

    // x is a mask, not the new byte: 'd' ^ 'x' turns a 'd' into an 'x'. An offset outside the
    // file, such as a failed search, fails the test and writes nothing.
    auto patched = [](std::vector<uint8_t> f, size_t at, uint8_t x, const char *name) {
        EXPECT_LT(at, f.size()) << name;
        if (at < f.size()) f[at] ^= x;
        return spill(f, name);
    };
    // The trailer's bytes, counted back from the end of the file.
    auto trailer_set = [&](size_t back, std::vector<uint8_t> bytes, const char *name) {
        std::vector<uint8_t> f = signed_file;
        // 28 is the length of the marker, so back counts from the end of the trailer: 12 is its
        // first byte, 4 the first byte of the length.
        std::copy(bytes.begin(), bytes.end(), f.end() - 28 - back);
        return spill(f, name);
    };
    // n may be zero, which gives an empty file, but must not exceed the size of f.
    auto cut = [](const std::vector<uint8_t> &f, size_t n, const char *name) {
        return spill(std::vector<uint8_t>(f.begin(), f.begin() + n), name);
    };
    // A record is checksum, flags, then the name at offset 8. Changing byte 8 + 6 therefore turns
    // zkt_add into zkt_adx and leaves the import without a record.
    const size_t add_rec = version_record(plain, "zkt_add");
    const size_t printk_rec = version_record(plain, "_printk");
    ASSERT_NE(add_rec, std::string::npos);
    ASSERT_NE(printk_rec, std::string::npos);
    // In "vermagic=zarku-1.0" the last digit is at offset 17 (9 for the key, 6 for "zarku-", 2 for
    // "1."), so the cases patch that byte to get 1.9 or 1.7.
    const size_t vermagic_at = find_text(plain, "vermagic=zarku");
    const std::vector<uint8_t> ko_8390 = slurp(dir + "/8390.ko"), ko_core = slurp(dir + "/core.ko"),
                               ko_dummy = slurp(dir + "/dummy.ko"),
                               ko_8255 = slurp(dir + "/8255.ko");
    for (const auto *f : {&ko_8390, &ko_core, &ko_dummy, &ko_8255})
        ASSERT_FALSE(f->empty());
    // If these two were unsigned, the flipped byte would not be a signature case at all.
    ASSERT_LT(content_length(ko_8390), ko_8390.size());
    ASSERT_LT(content_length(ko_core), ko_core.size());

    zk_loader_config cert;
    cert.cert_path = ZKT_SIGN_CERT;
    zk_loader_config strict = cert;
    // The same certificate, but a file without a signature is now refused instead of noted in the
    // log.
    strict.require_signature = true;
    zk_loader_config no_cert;
    zk_loader_config other_magic = cert;
    other_magic.vermagic = "zarku-2.0 SMP mod_unload modversions";
    zk_loader_config other_cert;
    // Has to run before the foreign file is signed, because it also creates the key used for that.
    other_cert.cert_path = make_other_cert();
    ASSERT_FALSE(other_cert.cert_path.empty());
    // Another key whose certificate travels inside the signature: only the
    // configured certificate counts.
    const std::string foreign = signed_with_certificate(
        std::vector<uint8_t>(signed_file.begin(), signed_file.begin() + content),
        zk_test::tmp_path("other_key.pem"), other_cert.cert_path, "foreign.ko");
    ASSERT_FALSE(foreign.empty());
    // Proves that the foreign block is well formed and matches its content; -noverify skips the
    // certificate chain but not the signature. The refusal below can then only come from the key
    // not being the configured one.
    int status = -1;
    std::string out =
        zk_peers::run("openssl cms -verify -binary -inform DER -noverify -in " +
                          zk_test::tmp_path("foreign.ko.p7s") + " -content " +
                          zk_test::tmp_path("foreign.ko.content") + " -out /dev/null 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << "the block verifies by the certificate inside it alone: " << out;

    // Some rows depend on arithmetic. Size - 28 - 10 is the id type and size - 28 - 4 the top byte
    // of the length, where 0x80 makes the block at least 2 GiB long. Forty bytes are fewer than
    // the 64 of an ELF header. Cutting one byte off a signed file breaks the marker, so it counts
    // as unsigned: the strict configuration refuses it for that, while a deeper cut under the
    // plain one gets as far as the ELF checks.
    std::vector<refusal> cases = {
        {"flipped byte under the signature", patched(signed_file, content / 2, 0x01, "flip.ko"),
         false, cert, -EKEYREJECTED, "does not verify"},
        {"flipped byte of the signature",
         patched(signed_file, signed_file.size() - 40 - 5, 0x10, "flipsig.ko"), false, cert,
         -EKEYREJECTED, "does not verify"},
        {"signed by another key", provider, false, other_cert, -EKEYREJECTED, "does not verify"},
        {"signed, no certificate", provider, false, no_cert, -ENOKEY, "no certificate"},
        {"unsigned where signatures are required", consumer, true, strict, -ENOKEY,
         "is not signed"},
        {"broken trailer", patched(signed_file, signed_file.size() - 28 - 10, 0x07, "trailer.ko"),
         false, cert, -EBADMSG, "PKCS#7"},
        {"signature length past the start",
         patched(signed_file, signed_file.size() - 28 - 4, 0x80, "siglen.ko"), false, cert,
         -EBADMSG, "outside the file"},
        {"signature length zero", trailer_set(4, {0, 0, 0, 0}, "siglen0.ko"), false, cert, -EBADMSG,
         "signature length is zero"},
        {"signed by another key that carries its certificate", foreign, false, cert, -EKEYREJECTED,
         "does not verify against the configured certificate"},
        {"wrong checksum of a module export", patched(plain, add_rec, 0x01, "crc.ko"), true, cert,
         -EINVAL, "symbol zkt_add has checksum"},
        {"wrong checksum of a host service", patched(plain, printk_rec + 1, 0x40, "crc2.ko"), true,
         cert, -EINVAL, "symbol _printk has checksum"},
        {"import without a version record", patched(plain, add_rec + 8 + 6, 'd' ^ 'x', "nover.ko"),
         true, cert, -ENOEXEC, "no version record for symbol zkt_add"},
        {"missing dependency", consumer, false, cert, -ENOENT,
         "needs module zkt_provider, which is not loaded"},
        {"host expects another version magic", consumer, true, other_magic, -ENOEXEC,
         "version magic 'zarku-1.0 SMP mod_unload modversions' should be 'zarku-2.0"},
        {"file carries another version magic",
         patched(plain, vermagic_at + 17, '0' ^ '9', "magic.ko"), true, cert, -ENOEXEC,
         "version magic 'zarku-1.9"},
        {"truncated inside the ELF", cut(plain, plain.size() - 8, "short1.ko"), true, cert,
         -ENOEXEC, "outside the file"},
        {"truncated to a header", cut(plain, 40, "short2.ko"), true, cert, -ENOEXEC, "too short"},
        {"truncated signed file, signatures required",
         cut(signed_file, signed_file.size() - 1, "short3.ko"), false, strict, -ENOKEY,
         "is not signed"},
        {"truncated signed file inside its ELF", cut(signed_file, content - 100, "short4.ko"),
         false, cert, -ENOEXEC, "outside the file"},
        {"empty file", cut(plain, 0, "empty.ko"), true, cert, -ENOEXEC, "too short"},
        {"no such file", dir + "/no_such.ko", false, cert, -ENOENT, "cannot read"},
        {"writable text", spill(with_section_flags(plain, ".text", SHF_WRITE), "wx.ko"), true, cert,
         -ENOEXEC, "section .text is both writable and executable"},
        // The same checks guard the deliverables.
        {"8390: flipped byte under the signature",
         patched(ko_8390, content_length(ko_8390) / 2, 0x01, "8390.ko"), false, cert, -EKEYREJECTED,
         "does not verify"},
        {"core: flipped byte under the signature",
         patched(ko_core, content_length(ko_core) / 3, 0x02, "core.ko"), false, cert, -EKEYREJECTED,
         "does not verify"},
        {"dummy: wrong checksum of a host service",
         patched(ko_dummy, version_record(ko_dummy, "alloc_netdev_mqs"), 0x01, "dummy.ko"), false,
         cert, -EINVAL, "symbol alloc_netdev_mqs has checksum"},
        {"dummy: another version magic",
         patched(ko_dummy, find_text(ko_dummy, "vermagic=zarku") + 17, '0' ^ '7', "dummy2.ko"),
         false, cert, -ENOEXEC, "version magic 'zarku-1.7"},
        {"8255: wrong checksum of an export of the acquisition core",
         patched(ko_8255, version_record(ko_8255, "zintar_driver_register"), 0x80, "8255.ko"),
         false,
         cert,
         -EINVAL,
         "symbol zintar_driver_register has checksum",
         {"zintar", "zintar_8255"}},
        {"8255: truncated",
         cut(ko_8255, ko_8255.size() - 8, "8255short.ko"),
         false,
         cert,
         -ENOEXEC,
         "outside the file",
         {"zintar", "zintar_8255"}},
    };
    // Every trailer field a PKCS#7 block leaves zero: algorithm, hash,
    // signer and key-id lengths, the three padding bytes.
    const struct {
        const char *name;
        // Counted as in trailer_set. 10 is absent because it is the id type, and 4 to 1 because
        // they hold the length; both are nonzero in a valid trailer.
        size_t back;
    } zero_fields[] = {{"algorithm", 12},    {"hash", 11},     {"signer length", 9},
                       {"key-id length", 8}, {"padding 0", 7}, {"padding 1", 6},
                       {"padding 2", 5}};
    // Owns the texts the new cases point to. It is filled completely before c_str() is taken,
    // because growing the vector can move short strings and leave earlier pointers dangling.
    std::vector<std::string> zero_names;
    for (const auto &z : zero_fields)
        zero_names.push_back(std::string("trailer ") + z.name + " set");
    for (size_t i = 0; i < std::size(zero_fields); i++) {
        // All damaged files are written before the first one is loaded, so each needs its own
        // name.
        std::string file = "zero" + std::to_string(i) + ".ko";
        // The signature does not cover the trailer, so it would still verify; only the check of
        // the field itself can refuse these files.
        cases.push_back({zero_names[i].c_str(), trailer_set(zero_fields[i].back, {1}, file.c_str()),
                         false, cert, -EBADMSG, "fields a PKCS#7 block leaves zero"});
    }

    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the modules the previous case needed, so that the count at the end of this one
        // starts from zero.
        zk_module_unload_all();
        // The message looked for in the log below must come from this case, and several cases
        // share one.
        zk_log_clear();
        // The case's own configuration could refuse the modules loaded first: under other_magic
        // the provider would not load either.
        zk_loader_configure(cert);
        if (c.with_provider) {
            ASSERT_EQ(zk_module_load(provider), 0) << zk_loader_last_error();
        }
        for (const std::string &m : c.first)
            ASSERT_EQ(zk_module_load(dir + "/" + m + ".ko"), 0) << zk_loader_last_error();
        zk_loader_configure(c.config);
        // Taken after the needed modules are in, so a difference at the end is memory the refused
        // load kept.
        long blocks = zk_kmalloc_live();
        EXPECT_EQ(zk_module_load(c.file), c.error) << zk_loader_last_error();
        EXPECT_NE(zk_loader_last_error().find(c.message), std::string::npos)
            << zk_loader_last_error();
        EXPECT_TRUE(zk_log_contains(zk_loader_last_error()));
        // The modules loaded beforehand must survive the refusal: two for the 8255 cases, one with
        // the provider, otherwise none.
        EXPECT_EQ(zk_modules_loaded().size(), (c.with_provider ? 1u : 0u) + c.first.size());
        EXPECT_EQ(zk_kmalloc_live(), blocks);
    }
}

// The form of the refused foreign signature above, made with the configured
// key: a certificate inside the block does not stand in the way.
TEST_F(Loader, SignatureCarryingTheConfiguredCertificateLoads) {
    std::vector<uint8_t> f = slurp(provider);
    // Drops the build's signature, marker included, so that the file ends in a single new one.
    f.resize(content_length(f));
    std::string path = signed_with_certificate(f, ZKT_SIGN_KEY, ZKT_SIGN_CERT, "own_cert.ko");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(zk_module_load(path), 0) << zk_loader_last_error();
    // An unsigned file would load here as well; the missing note shows that the signature was
    // really checked.
    EXPECT_FALSE(zk_log_contains("zkt_provider: loading a module without"));
}

TEST_F(Loader, UnsignedFilesLoadUnlessRequiredAndAreNoted) {
    // Comes first because the consumer is refused with -ENOENT while its dependency is not loaded.
    ASSERT_EQ(zk_module_load(provider), 0);
    ASSERT_EQ(zk_module_load(consumer), 0) << zk_loader_last_error();
    EXPECT_TRUE(zk_log_contains("zkt_consumer: loading a module without a checked signature"));
    EXPECT_FALSE(zk_log_contains("zkt_provider: loading a module without"));
}

TEST_F(Loader, RefusesASecondCopy) {
    ASSERT_EQ(zk_module_load(provider), 0);
    EXPECT_EQ(zk_module_load(provider), -EEXIST);
    EXPECT_NE(zk_loader_last_error().find("zkt_provider: is already loaded"), std::string::npos);
}

TEST_F(Loader, FailedInitRollsBack) {
    long blocks = zk_kmalloc_live();
    // The module's init returns the negated parameter, and the loader hands that number on
    // unchanged.
    EXPECT_EQ(zk_module_load(provider, "fail=5"), -5);
    EXPECT_NE(zk_loader_last_error().find("init_module failed with -5"), std::string::npos);
    EXPECT_TRUE(zk_modules_loaded().empty());
    EXPECT_EQ(zk_kmalloc_live(), blocks);
    // Its exports went with it.
    EXPECT_EQ(zk_module_load(consumer), -ENOENT);
    // The same file loads after its failed attempt, so the name was released too, and the consumer
    // finds the exports again.
    ASSERT_EQ(zk_module_load(provider), 0) << zk_loader_last_error();
    EXPECT_EQ(zk_module_load(consumer), 0) << zk_loader_last_error();
}

TEST_F(Loader, Parameters) {
    struct module *p = nullptr;
    EXPECT_EQ(zk_module_load(provider, "offset=abc"), -EINVAL);
    EXPECT_NE(zk_loader_last_error().find("invalid value 'abc' for parameter 'offset'"),
              std::string::npos);
    // A well-formed number that does not fit an int (the largest is 2147483647) is told apart from
    // text that is no number.
    EXPECT_EQ(zk_module_load(provider, "offset=99999999999"), -ERANGE);
    // An unknown name does not stop the load, and 0x10 is accepted as hexadecimal, which reads
    // back below as decimal 16 with a newline.
    ASSERT_EQ(zk_module_load(provider, "bogus=1 offset=0x10 hidden=3", &p), 0);
    EXPECT_TRUE(zk_log_contains("zkt_provider: unknown parameter 'bogus' ignored"));
    std::string text;
    EXPECT_EQ(zk_module_param_read("zkt_provider", "offset", &text), 0);
    EXPECT_EQ(text, "16\n");
    // fail was not given, so this reads the module's initial value.
    EXPECT_EQ(zk_module_param_read("zkt_provider", "fail", &text), 0);
    EXPECT_EQ(text, "0\n");
    // Mode 0: set at load, not visible later.
    EXPECT_EQ(zk_module_param_read("zkt_provider", "hidden", &text), -ENOENT);
    EXPECT_EQ(zk_module_info(p, "alias"), "zkt-provider-alias");
}

TEST_F(Loader, UnloadRefusedWhileUsed) {
    struct module *c = nullptr;
    ASSERT_EQ(zk_module_load(provider), 0);
    // hold=1 makes the consumer keep a reference to itself, so two separate reasons against
    // unloading exist: the provider has a user, and the consumer has a count of 1.
    ASSERT_EQ(zk_module_load(consumer, "hold=1", &c), 0);
    EXPECT_EQ(zk_module_refcount(c), 1);
    EXPECT_EQ(zk_module_unload("zkt_provider"), -EBUSY);
    EXPECT_NE(zk_loader_last_error().find("zkt_provider: is in use by zkt_consumer"),
              std::string::npos);
    EXPECT_EQ(zk_module_unload("zkt_consumer"), -EBUSY);
    // Calling this drops the reference taken for hold=1; the unload refused just above succeeds
    // afterwards.
    auto release = reinterpret_cast<void (*)()>(zk_module_symbol(c, "zkt_release", true));
    ASSERT_NE(release, nullptr);
    release();
    // The consumer has to go first, since its being loaded is what keeps the provider in use.
    EXPECT_EQ(zk_module_unload("zkt_consumer"), 0) << zk_loader_last_error();
    EXPECT_EQ(zk_module_unload("zkt_provider"), 0) << zk_loader_last_error();
    // One sum counted by the call and 100 added by the consumer through the exported counter.
    EXPECT_TRUE(zk_log_contains("zkt_provider: unloaded after 101 sums"));
    EXPECT_TRUE(zk_modules_loaded().empty());
    EXPECT_EQ(zk_module_unload("zkt_provider"), -ENOENT);
    // And it loads again from scratch.
    ASSERT_EQ(zk_module_load(provider), 0);
    ASSERT_EQ(zk_module_load(consumer, "", &c), 0);
    // 42 and not some leftover: the new copy starts with fresh data and without an offset.
    EXPECT_EQ(answer(c), 42);
}

TEST_F(Loader, ModulesAskedForByAliasComeWithTheirDependencies) {
    EXPECT_EQ(zk_module_request("zkt-consumer-alias"), -ENOENT); // no directory configured
    zk_loader_config c;
    // A configuration replaces the previous one as a whole, so the certificate is set again along
    // with the directory.
    c.cert_path = ZKT_SIGN_CERT;
    c.module_dir = dir;
    zk_loader_configure(c);
    EXPECT_EQ(zk_module_request("no-such-alias"), -ENOENT);
    EXPECT_NE(zk_loader_last_error().find("no module in"), std::string::npos);
    // The alias names the consumer alone; the provider is loaded ahead of it, as the list below
    // shows.
    ASSERT_EQ(zk_module_request("zkt-consumer-alias"), 0) << zk_loader_last_error();
    EXPECT_EQ(zk_modules_loaded(), (std::vector<std::string>{"zkt_provider", "zkt_consumer"}));
    // Unlike loading the file a second time, which gives -EEXIST, a request for a module already
    // present succeeds.
    EXPECT_EQ(zk_module_request("zkt-provider-alias"), 0); // already there
    EXPECT_EQ(zk_modules_loaded().size(), 2u);
}

// A link of a kind nobody registered loads the module whose alias names it.
TEST_F(Loader, UnknownLinkKindLoadsItsModule) {
    if (!std::ifstream(dir + "/dummy.ko")) GTEST_SKIP() << "no dummy module in this build";
    // Without a module directory there is nowhere to look for the kind, so the request fails.
    EXPECT_EQ(zk_rtnl_newlink("dummy", "", nullptr, 0), -EOPNOTSUPP);
    zk_loader_config c;
    c.cert_path = ZKT_SIGN_CERT;
    c.module_dir = dir;
    zk_loader_configure(c);
    ASSERT_EQ(zk_rtnl_newlink("dummy", "", nullptr, 0), 0) << zk_loader_last_error();
    EXPECT_NE(zk_module_find("dummy"), nullptr);
    EXPECT_TRUE(zk_rtnl_link_kind_registered("dummy"));
    // The module was loaded in the middle of a link request, and that path must not return with
    // the lock held.
    EXPECT_FALSE(rtnl_is_locked());
    EXPECT_EQ(zk_module_unload("dummy"), 0) << zk_loader_last_error();
    // The link made above was not deleted by the test; unloading the module took it away.
    EXPECT_TRUE(zk_netdevs().empty());
}

// A module that leaves something registered at unload (or at a failed init)
// keeps its memory, so that the host's stale pointer stays harmless.
TEST_F(Loader, LeftoverRegistrationsKeepTheMemoryMapped) {
    // The module requests this interrupt line at load and does not free it.
    ASSERT_EQ(zk_module_load(provider, "leak_irq=11"), 0) << zk_loader_last_error();
    EXPECT_EQ(zk_module_unload("zkt_provider"), 0);
    EXPECT_TRUE(zk_log_contains(
        "zkt_provider: gone, but left its handler of interrupt line 11 registered"));
    zk_irq_raise(11); // still runs, in memory that stayed mapped
    EXPECT_FALSE(zk_irq_pending(11));
    zk_host_reset();
    zk_loader_config c;
    c.cert_path = ZKT_SIGN_CERT;
    zk_loader_configure(c);
    EXPECT_EQ(zk_module_load(provider, "leak_irq=12 fail=3"), -3);
    EXPECT_TRUE(zk_log_contains("left its handler of interrupt line 12 registered"));
    // Calls the handler of a module whose load failed; this would crash if its memory had been
    // unmapped.
    zk_irq_raise(12);
    zk_host_reset();
}

// Module files damaged at random (flipped bytes, cut short) are loaded or
// refused, never read or written outside the file or the module's memory:
// the sanitizers of the test build catch any stray access.
TEST_F(Loader, RandomlyDamagedFilesAreCheckedSafely) {
    // The consumer's imports must resolve, or even the undamaged file would be refused and the
    // rounds would test little.
    ASSERT_EQ(zk_module_load(provider), 0) << zk_loader_last_error();
    const std::vector<uint8_t> plain = slurp(consumer);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(zk_loader::check_module_bytes(plain.data(), plain.size()), 0)
        << zk_loader_last_error();
    long blocks = zk_kmalloc_live();
    // A fixed seed gives the same damage in every run, so a failure can be repeated. It must not
    // be zero, because this xorshift generator would then return nothing but zeros.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    int refused = 0;
    for (int round = 0; round < 5000; round++) {
        std::vector<uint8_t> f = plain;
        // One to four single-bit flips; two may hit the same bit and cancel out.
        int flips = 1 + int(next() % 4);
        for (int i = 0; i < flips; i++)
            f[next() % f.size()] ^= uint8_t(1u << (next() % 8));
        // Every tenth round also cuts the file to between 0 and size - 1 bytes, 500 rounds in all.
        if (round % 10 == 0) f.resize(next() % f.size());
        int r = zk_loader::check_module_bytes(f.data(), f.size());
        // Zero is allowed, because a flip can land in bytes that no check looks at.
        EXPECT_LE(r, 0);
        refused += r < 0;
    }
    // Guards against a checker that accepts everything, which would pass all the rounds above.
    EXPECT_GT(refused, 0);
    // Checking loads nothing and leaves no memory behind.
    EXPECT_EQ(zk_modules_loaded(), (std::vector<std::string>{"zkt_provider"}));
    EXPECT_EQ(zk_kmalloc_live(), blocks);
}
