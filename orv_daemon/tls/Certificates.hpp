// X.509 for the daemon's TLS, on OpenSSL 3's EVP and X509 APIs: the machine CA and the server
// certificates it signs, reading and writing them, and the facts about a certificate that the
// daemon decides by (names, validity, key, chain).
//
// The machine CA: an ECDSA P-256 key; a certificate valid 10 years with basicConstraints
// CA:TRUE, pathlen:0 and keyUsage keyCertSign, cRLSign (both critical), a subject key
// identifier, and critical name constraints that permit only the host names it was made for
// and the address ranges of permittedAddressRanges(). Its subject is "O=Orvane Server,
// CN=Orvane Server CA (<host>)".
//
// A server certificate: a fresh ECDSA P-256 key; valid 397 days; CA:FALSE, keyUsage
// digitalSignature, extendedKeyUsage serverAuth; the names in its subject alternative names
// only. Its subject holds no common name ("O=Orvane Server"): verifiers that still read a
// common name as a host name (OpenSSL does, for a certificate without DNS names, under name
// constraints) find none to refuse, and browsers ignore it anyway.
//
// Both are valid from an hour before they are made, for clocks a little behind.
#pragma once

#include "tls/CertificateNames.hpp"
#include "tls/X509Handles.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::tls {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::days authorityLifetime{3652};
inline constexpr std::chrono::days serverCertificateLifetime{397};
// A server certificate is issued again this long before it expires; a machine CA is made
// again when it has less than this left.
inline constexpr std::chrono::days renewalMargin{30};

// A new ECDSA key on the curve P-256. Throws std::runtime_error when OpenSSL fails.
Key generateKey();

// The machine CA's certificate for `key`, permitting `hostNames` (machineHostNames()) and the
// permitted address ranges. `hostLabel` goes into its common name. Throws on failure.
Certificate makeAuthorityCertificate(EVP_PKEY* key, std::string_view hostLabel,
                                     const std::vector<std::string>& hostNames,
                                     Clock::time_point now);

// A server certificate for `serverKey` naming `names`, signed by the CA. Throws on failure.
Certificate issueServerCertificate(X509* authority, EVP_PKEY* authorityKey, EVP_PKEY* serverKey,
                                   const CertificateNames& names, Clock::time_point now);

// PEM texts: certificates, and private keys as unencrypted PKCS#8.
std::string certificatePem(X509* certificate);
std::string privateKeyPem(EVP_PKEY* key);
// The certificates of a PEM text, in order; an error text when there is none or one is
// malformed.
std::expected<CertificateChain, std::string> readCertificates(std::string_view pem);
// The private key of a PEM text (any algorithm OpenSSL knows). An encrypted key is refused:
// the daemon has nobody to ask for its passphrase.
std::expected<Key, std::string> readPrivateKey(std::string_view pem);

std::vector<std::uint8_t> certificateDer(X509* certificate);
// The DER of the certificate's SubjectPublicKeyInfo: what a KeyPin is made of.
std::vector<std::uint8_t> subjectPublicKeyInfo(X509* certificate);

Clock::time_point notBefore(X509* certificate);
Clock::time_point notAfter(X509* certificate);
// "2026-03-01T18:30:00Z".
std::string isoTime(Clock::time_point time);

// The DNS names and IP addresses of the certificate's subject alternative names.
CertificateNames subjectAltNames(X509* certificate);

// What a CA's name constraints permit; no value when it has none (it permits everything).
struct PermittedNames {
    std::vector<std::string> dnsNames;
    std::vector<AddressRange> addressRanges;

    // A DNS name is permitted by a constraint that equals it or that it ends in after a dot.
    bool permits(std::string_view dnsName) const;
    bool permits(const boost::asio::ip::address& address) const;
};
std::optional<PermittedNames> permittedNames(X509* authority);
// The names of `names` that a certificate signed by `authority` may carry.
CertificateNames permittedSubset(X509* authority, const CertificateNames& names);

// The private key belongs to the certificate.
bool keyMatches(X509* certificate, EVP_PKEY* key);
// A CA certificate (basicConstraints CA:TRUE) that signed itself.
bool isSelfSignedAuthority(X509* certificate);
// Verifies `leaf` for a TLS server up to `anchor` through `intermediates` at `time`, name
// constraints included; the reason when it does not verify.
std::optional<std::string> verificationFailure(X509* leaf, const CertificateChain& intermediates,
                                               X509* anchor, Clock::time_point time);

} // namespace orv::tls
