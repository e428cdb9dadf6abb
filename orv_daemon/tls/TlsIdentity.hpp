// What the server presents over TLS at one moment, as one immutable value: the context new
// connections are made with, the key pin a client checks, the CA a client may install. A new
// certificate makes a new value; connections that started with the old one keep it.
#pragma once

#include "tls/Certificates.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace orv::tls {

struct TlsIdentity {
    enum class Source {
        machine,       // the machine CA and the server certificate it signed
        administrator, // the administrator's own certificate and key
    };

    Source source = Source::machine;
    std::shared_ptr<boost::asio::ssl::context> context;
    // The pin a client checks (tlsfp): of the machine CA's key, or of the administrator's
    // certificate's own key.
    KeyPin pin;
    // The certificate a client may install to trust the server (GET /ca.crt), DER: the machine
    // CA, or the self-signed root at the end of the administrator's chain; empty when there is
    // none.
    std::vector<std::uint8_t> authorityDer;
    // When the server's own certificate expires.
    Clock::time_point certificateExpiry;
};

// "machine" or "administrator".
std::string_view sourceName(TlsIdentity::Source source);

// A server context presenting `chain` (the server's certificate first) with `key`: TLS 1.2 and
// 1.3 only; AEAD cipher suites only (TLS 1.2: ECDHE with ECDSA or RSA keys and AES-GCM or
// ChaCha20-Poly1305); key exchange on X25519 or P-256; no compression, no renegotiation;
// stateless session tickets for resumption (no session cache shared between threads); ALPN
// http/1.1 when the client offers it. Throws std::runtime_error when OpenSSL refuses the
// certificate or key.
std::shared_ptr<boost::asio::ssl::context> makeServerContext(const CertificateChain& chain,
                                                             EVP_PKEY* key);

} // namespace orv::tls
