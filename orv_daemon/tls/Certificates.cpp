#include "tls/Certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace orv::tls {

namespace {

namespace ip = boost::asio::ip;

constexpr const char* organization = "Orvane Server";
// Common names may be 64 characters long; the host label is cut to fit.
constexpr std::size_t maxLabelInCommonName = 40;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + lastOpenSslError());
}

struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificateStackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct NameConstraintsFree {
    void operator()(NAME_CONSTRAINTS* constraints) const { NAME_CONSTRAINTS_free(constraints); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};

std::time_t toTimeT(Clock::time_point time) {
    return Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
}

Clock::time_point fromAsn1(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return Clock::time_point{};
    return Clock::from_time_t(::timegm(&parts));
}

void addName(X509_NAME* name, const char* field, std::string_view value) {
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        fail(std::string("cannot set the certificate's ") + field);
}

// A new version 3 certificate for `key` with a random positive 127-bit serial and the given
// validity.
Certificate newCertificate(EVP_PKEY* key, Clock::time_point now, std::chrono::days lifetime) {
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        fail("cannot make a certificate");
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        fail("cannot make a serial number");
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    std::unique_ptr<BIGNUM, BignumFree> number(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!number ||
        BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) == nullptr)
        fail("cannot set the serial number");
    const auto from = now - std::chrono::hours(1);
    if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), toTimeT(from)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), toTimeT(from + lifetime)) == nullptr)
        fail("cannot set the validity");
    if (X509_set_pubkey(certificate.get(), key) != 1)
        fail("cannot set the public key");
    return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        fail(std::string("cannot add the extension ") + OBJ_nid2sn(nid));
}

void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) <= 0)
        fail("cannot sign the certificate");
}

std::string nameConstraintsText(const std::vector<std::string>& hostNames) {
    std::string text = "critical";
    for (const auto& name : hostNames)
        text += ",permitted;DNS:" + name;
    for (const auto& range : permittedAddressRanges())
        text += ",permitted;IP:" + range.base.to_string() + "/" + range.mask().to_string();
    return text;
}

std::string subjectAltNameText(const CertificateNames& names) {
    std::string text;
    for (const auto& name : names.dnsNames)
        text += (text.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : names.addresses)
        text += (text.empty() ? "IP:" : ",IP:") + address.to_string();
    return text;
}

Bio memoryOf(std::string_view text) {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio)
        fail("out of memory");
    return bio;
}

std::string textOf(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Nobody types a passphrase for the daemon.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

std::optional<ip::address> addressOf(const ASN1_OCTET_STRING* octets, std::size_t offset,
                                     std::size_t length) {
    const unsigned char* data = ASN1_STRING_get0_data(octets);
    if (length == 4) {
        ip::address_v4::bytes_type bytes{};
        std::memcpy(bytes.data(), data + offset, 4);
        return ip::address_v4(bytes);
    }
    if (length == 16) {
        ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), data + offset, 16);
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string lastOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

Key generateKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        fail("cannot make an ECDSA P-256 key");
    return key;
}

Certificate makeAuthorityCertificate(EVP_PKEY* key, std::string_view hostLabel,
                                     const std::vector<std::string>& hostNames,
                                     Clock::time_point now) {
    auto certificate = newCertificate(key, now, authorityLifetime);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    addName(subject, "O", organization);
    const std::string label(hostLabel.substr(0, maxLabelInCommonName));
    addName(subject, "CN",
            std::string(organization) + " CA" + (label.empty() ? "" : " (" + label + ")"));
    if (X509_set_issuer_name(certificate.get(), subject) != 1)
        fail("cannot set the issuer");
    X509* self = certificate.get();
    addExtension(self, self, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(self, self, NID_subject_key_identifier, "hash");
    addExtension(self, self, NID_name_constraints, nameConstraintsText(hostNames));
    sign(self, key);
    return certificate;
}

Certificate issueServerCertificate(X509* authority, EVP_PKEY* authorityKey, EVP_PKEY* serverKey,
                                   const CertificateNames& names, Clock::time_point now) {
    if (names.dnsNames.empty() && names.addresses.empty())
        throw std::runtime_error("a server certificate needs at least one name");
    auto certificate = newCertificate(serverKey, now, serverCertificateLifetime);
    X509* leaf = certificate.get();
    addName(X509_get_subject_name(leaf), "O", organization);
    if (X509_set_issuer_name(leaf, X509_get_subject_name(authority)) != 1)
        fail("cannot set the issuer");
    addExtension(leaf, authority, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf, authority, NID_key_usage, "critical,digitalSignature");
    addExtension(leaf, authority, NID_ext_key_usage, "serverAuth");
    addExtension(leaf, authority, NID_subject_key_identifier, "hash");
    addExtension(leaf, authority, NID_authority_key_identifier, "keyid:always");
    addExtension(leaf, authority, NID_subject_alt_name, subjectAltNameText(names));
    sign(leaf, authorityKey);
    return certificate;
}

std::string certificatePem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        fail("cannot write the certificate");
    return textOf(bio.get());
}

std::string privateKeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write the key");
    return textOf(bio.get());
}

std::expected<CertificateChain, std::string> readCertificates(std::string_view pem) {
    auto bio = memoryOf(pem);
    CertificateChain chain;
    for (;;) {
        Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!certificate)
            break;
        chain.push_back(std::move(certificate));
    }
    const unsigned long error = ERR_peek_last_error();
    const bool endOfText =
        ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
    if (error != 0 && !endOfText)
        return std::unexpected("a certificate cannot be read (" + lastOpenSslError() + ")");
    ERR_clear_error();
    if (chain.empty())
        return std::unexpected(std::string("it holds no certificate"));
    return chain;
}

std::expected<Key, std::string> readPrivateKey(std::string_view pem) {
    if (pem.find("ENCRYPTED") != std::string_view::npos)
        return std::unexpected(std::string("the key is encrypted"));
    auto bio = memoryOf(pem);
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key)
        return std::unexpected("it holds no private key (" + lastOpenSslError() + ")");
    return key;
}

std::vector<std::uint8_t> certificateDer(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        fail("cannot encode the certificate");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

std::vector<std::uint8_t> subjectPublicKeyInfo(X509* certificate) {
    X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
    const int length = i2d_X509_PUBKEY(key, nullptr);
    if (length <= 0)
        fail("cannot encode the public key");
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509_PUBKEY(key, &out);
    return der;
}

Clock::time_point notBefore(X509* certificate) {
    return fromAsn1(X509_get0_notBefore(certificate));
}

Clock::time_point notAfter(X509* certificate) {
    return fromAsn1(X509_get0_notAfter(certificate));
}

std::string isoTime(Clock::time_point time) {
    const std::time_t seconds = toTimeT(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

CertificateNames subjectAltNames(X509* certificate) {
    CertificateNames names;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> all(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (!all)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(all.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(all.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* text = name->d.dNSName;
            names.dnsNames.push_back(
                lowered(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                    static_cast<std::size_t>(ASN1_STRING_length(text)))));
        } else if (name->type == GEN_IPADD) {
            const auto length = static_cast<std::size_t>(ASN1_STRING_length(name->d.iPAddress));
            if (auto address = addressOf(name->d.iPAddress, 0, length))
                names.addresses.push_back(*address);
        }
    }
    return names;
}

bool PermittedNames::permits(std::string_view dnsName) const {
    return std::any_of(dnsNames.begin(), dnsNames.end(), [&](const std::string& base) {
        if (base.starts_with('.'))
            return dnsName.ends_with(base);
        return dnsName == base || (dnsName.size() > base.size() && dnsName.ends_with(base) &&
                                   dnsName[dnsName.size() - base.size() - 1] == '.');
    });
}

bool PermittedNames::permits(const ip::address& address) const {
    return std::any_of(addressRanges.begin(), addressRanges.end(),
                       [&](const AddressRange& range) { return range.contains(address); });
}

std::optional<PermittedNames> permittedNames(X509* authority) {
    std::unique_ptr<NAME_CONSTRAINTS, NameConstraintsFree> constraints(
        static_cast<NAME_CONSTRAINTS*>(
            X509_get_ext_d2i(authority, NID_name_constraints, nullptr, nullptr)));
    if (!constraints)
        return std::nullopt;
    PermittedNames permitted;
    const auto* subtrees = constraints->permittedSubtrees;
    for (int i = 0; subtrees != nullptr && i < sk_GENERAL_SUBTREE_num(subtrees); ++i) {
        const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(subtrees, i)->base;
        if (base->type == GEN_DNS) {
            const ASN1_IA5STRING* text = base->d.dNSName;
            permitted.dnsNames.push_back(
                lowered(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                    static_cast<std::size_t>(ASN1_STRING_length(text)))));
        } else if (base->type == GEN_IPADD) {
            const auto length = static_cast<std::size_t>(ASN1_STRING_length(base->d.iPAddress));
            const auto address = addressOf(base->d.iPAddress, 0, length / 2);
            if (!address || (length != 8 && length != 32))
                continue;
            const unsigned char* mask = ASN1_STRING_get0_data(base->d.iPAddress) + length / 2;
            unsigned prefix = 0;
            for (std::size_t k = 0; k < length / 2; ++k)
                prefix += static_cast<unsigned>(std::popcount(static_cast<unsigned>(mask[k])));
            permitted.addressRanges.push_back({*address, prefix});
        }
    }
    return permitted;
}

CertificateNames permittedSubset(X509* authority, const CertificateNames& names) {
    const auto permitted = permittedNames(authority);
    if (!permitted)
        return names;
    CertificateNames result;
    for (const auto& name : names.dnsNames)
        if (permitted->permits(name))
            result.dnsNames.push_back(name);
    for (const auto& address : names.addresses)
        if (permitted->permits(address))
            result.addresses.push_back(address);
    return result;
}

bool keyMatches(X509* certificate, EVP_PKEY* key) {
    const bool matches = X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return matches;
}

bool isSelfSignedAuthority(X509* certificate) {
    const bool result = X509_check_ca(certificate) == 1 &&
                        X509_check_issued(certificate, certificate) == X509_V_OK &&
                        X509_verify(certificate, X509_get0_pubkey(certificate)) == 1;
    ERR_clear_error();
    return result;
}

std::optional<std::string> verificationFailure(X509* leaf, const CertificateChain& intermediates,
                                               X509* anchor, Clock::time_point time) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    std::unique_ptr<STACK_OF(X509), CertificateStackFree> untrusted(sk_X509_new_null());
    if (!store || !context || !untrusted || X509_STORE_add_cert(store.get(), anchor) != 1)
        return "out of memory";
    for (const auto& certificate : intermediates)
        sk_X509_push(untrusted.get(), certificate.get());
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1)
        return "out of memory";
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_time(parameters, toTimeT(time));
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    // The anchor is trusted because it is given, whether or not it signed itself.
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    const int verified = X509_verify_cert(context.get());
    ERR_clear_error();
    if (verified == 1)
        return std::nullopt;
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

} // namespace orv::tls
