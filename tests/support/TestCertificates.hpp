// Certificates made by a test with OpenSSL's own API: a CA like a daemon's machine CA (ECDSA
// P-256, name-constrained), server certificates it signs, and whatever broken or hostile forms
// a test needs (another CA for the same names, expired, not yet valid, not a CA, outside the
// name constraints). Header-only; the program links OpenSSL's libcrypto.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::test {

struct OpenSslFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertificatePointer = std::unique_ptr<X509, OpenSslFree>;

struct CertificateOptions {
    std::string commonName = "orvane test";
    bool ca = false;
    // The CA's name constraints, in OpenSSL's configuration form: "permitted;DNS:desk",
    // "permitted;IP:127.0.0.0/255.0.0.0". None: no constraints.
    std::vector<std::string> permitted;
    // A server certificate's names: "DNS:desk.local", "IP:127.0.0.1".
    std::vector<std::string> subjectAltNames;
    // Seconds from now.
    long validFrom = -3600;
    long validUntil = 30L * 24 * 3600;
    // "serverAuth" for a server certificate; empty: no extended key usage.
    std::string extendedKeyUsage = "serverAuth";
};

struct TestCertificate {
    CertificatePointer certificate;
    KeyPointer key;
};

inline KeyPointer makeP256Key() {
    KeyPointer key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("EVP_EC_gen failed");
    return key;
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (!extension)
        throw std::runtime_error("bad extension " + value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signed by `issuer`, or by its own key when there is none.
inline TestCertificate makeCertificate(const CertificateOptions& options,
                                       const TestCertificate* issuer = nullptr) {
    static long serial = 1;
    TestCertificate made{CertificatePointer(X509_new()), makeP256Key()};
    X509* certificate = made.certificate.get();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), options.validFrom);
    X509_gmtime_adj(X509_getm_notAfter(certificate), options.validUntil);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(options.commonName.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    X509_set_pubkey(certificate, made.key.get());
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (options.ca) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    }
    if (!options.permitted.empty()) {
        std::string constraints = "critical";
        for (const auto& entry : options.permitted)
            constraints += "," + entry;
        addExtension(certificate, signer, NID_name_constraints, constraints);
    }
    if (!options.subjectAltNames.empty()) {
        std::string names;
        for (const auto& entry : options.subjectAltNames)
            names += (names.empty() ? "" : ",") + entry;
        addExtension(certificate, signer, NID_subject_alt_name, names);
    }
    if (!options.extendedKeyUsage.empty())
        addExtension(certificate, signer, NID_ext_key_usage, options.extendedKeyUsage);
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : made.key.get();
    if (X509_sign(certificate, signingKey, EVP_sha256()) == 0)
        throw std::runtime_error("X509_sign failed");
    return made;
}

// A CA as a daemon makes it for the machine `host`.
inline TestCertificate makeMachineCa(const std::string& host, long validUntil = 3650L * 86400) {
    CertificateOptions options;
    options.commonName = host + " machine CA";
    options.ca = true;
    options.permitted = {"permitted;DNS:" + host, "permitted;DNS:" + host + ".local",
                         "permitted;DNS:localhost", "permitted;IP:127.0.0.0/255.0.0.0",
                         "permitted;IP:192.0.2.0/255.255.255.0"};
    options.validUntil = validUntil;
    options.extendedKeyUsage.clear();
    return makeCertificate(options);
}

// A server certificate for `host` and the loopback address, signed by `ca`.
inline TestCertificate makeServerCertificate(const TestCertificate& ca, const std::string& host,
                                             CertificateOptions options = {}) {
    options.commonName = host;
    if (options.subjectAltNames.empty())
        options.subjectAltNames = {"DNS:" + host, "DNS:" + host + ".local", "IP:127.0.0.1"};
    return makeCertificate(options, &ca);
}

inline std::string pemOf(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

inline std::string pemOf(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The DER of a certificate's SubjectPublicKeyInfo, what a pin is taken of.
inline std::vector<unsigned char> publicKeyInfoOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

} // namespace orv::test
