// Owning handles of the OpenSSL objects the TLS code keeps (keys, certificates, stacks of
// them, memory buffers), and the text of OpenSSL's last error for log lines.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace orv::tls {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using SslContextHandle = std::unique_ptr<SSL_CTX, SslContextFree>;

// A certificate chain as a server presents it: its own certificate first, then the ones that
// issued it, in order.
using CertificateChain = std::vector<Certificate>;

// Another owner of the same object (OpenSSL counts references).
inline Certificate share(X509* certificate) {
    X509_up_ref(certificate);
    return Certificate(certificate);
}
inline Key share(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return Key(key);
}

// The reason of OpenSSL's most recent error on this thread ("unknown" without one), and the
// thread's error queue emptied.
std::string lastOpenSslError();

} // namespace orv::tls
