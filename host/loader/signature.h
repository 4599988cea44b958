// Appended module signatures: finding them and checking them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk_loader {

struct signature_parts {
    bool present = false;
    size_t content_len = 0; // bytes covered by the signature
    const uint8_t *sig = nullptr;
    size_t sig_len = 0;
};

// 0 (present or not), or -EBADMSG with a reason when the marker is there but
// the trailer around it is not sound.
int split_signature(const uint8_t *data, size_t size, signature_parts *out, std::string *why);

// 0 when sig is a valid detached PKCS#7 signature of content by the key of
// the PEM certificate; a negative error with a reason otherwise.
int verify_signature(const uint8_t *content, size_t content_len, const uint8_t *sig, size_t sig_len,
                     const std::string &cert_path, std::string *why);

} // namespace zk_loader
