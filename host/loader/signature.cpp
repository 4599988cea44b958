#include "signature.h"

#include <cstring>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "zk_host/modfile.h"
#include "zk_host/types.h"

namespace zk_loader {

int split_signature(const uint8_t *data, size_t size, signature_parts *out, std::string *why) {
    *out = {};
    out->content_len = size;
    const size_t tail = sizeof(zk_signature_trailer) + ZK_SIGNATURE_MARKER_LEN;
    if (size < ZK_SIGNATURE_MARKER_LEN || memcmp(data + size - ZK_SIGNATURE_MARKER_LEN,
                                                 ZK_SIGNATURE_MARKER, ZK_SIGNATURE_MARKER_LEN) != 0)
        return 0;
    if (size < tail) {
        *why = "signature marker without a trailer";
        return -EBADMSG;
    }
    zk_signature_trailer t;
    memcpy(&t, data + size - tail, sizeof t);
    uint32_t len = (uint32_t(t.sig_len_be[0]) << 24) | (uint32_t(t.sig_len_be[1]) << 16) |
                   (uint32_t(t.sig_len_be[2]) << 8) | t.sig_len_be[3];
    if (t.id_type != ZK_SIGNATURE_ID_PKCS7) {
        *why = "signature is not a PKCS#7 block";
        return -EBADMSG;
    }
    if (t.algo || t.hash || t.signer_len || t.key_id_len || t.pad[0] || t.pad[1] || t.pad[2]) {
        *why = "signature trailer has fields a PKCS#7 block leaves zero";
        return -EBADMSG;
    }
    if (len == 0) {
        *why = "signature length is zero";
        return -EBADMSG;
    }
    if (len > size - tail) {
        *why = "signature length runs outside the file";
        return -EBADMSG;
    }
    out->present = true;
    out->sig_len = len;
    out->content_len = size - tail - len;
    out->sig = data + out->content_len;
    return 0;
}

namespace {
std::string ssl_error() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return "";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(": ") + buf;
}
} // namespace

int verify_signature(const uint8_t *content, size_t content_len, const uint8_t *sig, size_t sig_len,
                     const std::string &cert_path, std::string *why) {
    ERR_clear_error();
    int result = -EKEYREJECTED;
    BIO *cert_bio = BIO_new_file(cert_path.c_str(), "r");
    X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO *sig_bio = BIO_new_mem_buf(sig, static_cast<int>(sig_len));
    CMS_ContentInfo *cms = sig_bio ? d2i_CMS_bio(sig_bio, nullptr) : nullptr;
    BIO *data_bio = BIO_new_mem_buf(content, static_cast<int>(content_len));
    STACK_OF(X509) *certs = sk_X509_new_null();
    if (!cert) {
        *why = "cannot read the certificate " + cert_path + ssl_error();
        result = -ENOKEY;
    } else if (!cms) {
        *why = "signature block is not PKCS#7" + ssl_error();
        result = -EBADMSG;
    } else if (!data_bio || !certs || !sk_X509_push(certs, cert)) {
        *why = "out of memory";
        result = -ENOMEM;
    } else {
        // Only the configured certificate may have signed: certificates inside
        // the block are ignored, and that one is trusted as it stands.
        cert = nullptr; // owned by the stack now
        unsigned flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
        if (content_len > 0x7fffffffu)
            *why = "module too large to check";
        else if (CMS_verify(cms, certs, nullptr, data_bio, nullptr, flags) == 1)
            result = 0;
        else
            *why = "signature does not verify against the configured certificate" + ssl_error();
    }
    sk_X509_pop_free(certs, X509_free);
    X509_free(cert);
    CMS_ContentInfo_free(cms);
    BIO_free(sig_bio);
    BIO_free(data_bio);
    BIO_free(cert_bio);
    return result;
}

} // namespace zk_loader
