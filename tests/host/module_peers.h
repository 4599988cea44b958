// What the module file tests share to let peers read a file: a shell
// command's output, and openssl's check of an appended signature.
#pragma once

#include <string>
#include <vector>

namespace zk_peers {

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
