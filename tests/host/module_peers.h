// What the module file tests share: a host that loads only signed files,
// and peers reading a file (a shell command's output, openssl's check of an
// appended signature).
#pragma once

#include <string>
#include <vector>

#include "zk_host/control.h"
#include "zk_host/loader.h"

namespace zk_peers {

// No module loaded, the host as new, and only files signed for cert load.
inline void signed_only_host(const std::string &cert) {
    zk_module_unload_all();
    zk_host_reset();
    zk_loader_config cfg;
    cfg.cert_path = cert;
    cfg.require_signature = true;
    zk_loader_configure(cfg);
}

// Standard output of a shell command; its wait status in *status.
std::string run(const std::string &cmd, int *status = nullptr);

std::vector<char> read_file(const std::string &path);

// openssl cms -verify of the PKCS#7 block appended to file (length from the
// trailer before the marker) over everything in front of it, against cert.
// The parts go to scratch files named after stem; gives openssl's output
// (both streams), its wait status in *status.
std::string openssl_verify_appended(const std::vector<char> &file, const std::string &cert,
                                    const std::string &stem, int *status);

} // namespace zk_peers
