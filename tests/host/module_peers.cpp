/*
 * Runs shell commands and reads whole files for the module tests, and gives a module's appended
 * signature to the openssl command as an independent check. That check works backwards from the
 * end of the file, writes content and signature to separate scratch files, and returns what run
 * collects.
 */
#include "module_peers.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "test_dir.h"

namespace zk_peers {

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // *status keeps its old value on this path.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

std::vector<char> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

std::string openssl_verify_appended(const std::vector<char> &file, const std::string &cert,
                                    const std::string &stem, int *status) {
    if (file.size() < 40) {
        ADD_FAILURE() << "no room for a signature trailer and marker";
        return "";
    }
    // Bytes 8 to 11 of the last 40 hold the signature length, high byte first: 00 00 02 9a is 666.
    const unsigned char *t = reinterpret_cast<const unsigned char *>(&file[file.size() - 40]);
    size_t sig_len = (size_t(t[8]) << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
    if (sig_len > file.size() - 40) {
        ADD_FAILURE() << "signature length " << sig_len << " runs outside the file";
        return "";
    }
    // Cannot wrap after the check above. A 1000-byte file with a 300-byte signature has 660 bytes
    // of content.
    size_t content_len = file.size() - 40 - sig_len;
    std::string dir = zk_test::tmp_dir();
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // openssl opens them.
    std::ofstream(dir + "/" + stem + ".content", std::ios::binary).write(file.data(), content_len);
    std::ofstream(dir + "/" + stem + ".p7s", std::ios::binary)
        .write(file.data() + content_len, static_cast<std::streamsize>(sig_len));
    return run("openssl cms -verify -binary -inform DER -noverify -in " + dir + "/" + stem +
                   ".p7s -content " + dir + "/" + stem + ".content -certfile " + cert +
                   " -out /dev/null 2>&1",
               status);
}

} // namespace zk_peers
