// How orvane trusts a server's TLS certificate: not through any authority of the web, and not by
// its host name (a name on the local network proves nothing), but by the pin of a key
// (OrvaneShared/KeyPin.hpp) that orvane remembers from pairing, or that the server's
// advertisement names (`tlsfp`).
//
// A presented chain (the server's certificate first, then what it sends with it) is accepted
// when it verifies, with OpenSSL's own chain verification, up to a certificate of the chain
// whose key has the expected pin, taken as the only trust anchor: the server's machine CA (the
// usual case: the pin survives the renewal of the server certificate), or the server's
// certificate itself (an administrator's own certificate, whose key the daemon then
// advertises). Verification checks the signatures, the validity dates of every certificate,
// the CA's basic constraints and name constraints, and that the server's certificate may
// serve TLS servers; it does not compare host names.
#pragma once

#include <OrvaneShared/KeyPin.hpp>

#include <ctime>
#include <expected>
#include <optional>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace orv::client {

// The pin of a certificate's key.
KeyPin pinOfCertificate(X509* certificate);

// The pin a chain stands for when none is known yet (pairing with an address that advertises
// nothing): its last certificate's when that is a self-signed CA certificate with name
// constraints (a machine CA), otherwise the server certificate's own. `chain` may or may not
// hold the server certificate first.
KeyPin presentedPin(X509* server, STACK_OF(X509) * chain);

// Whether the chain verifies up to a certificate whose key has `pin`, as described above, at
// `at` (default: now). The reason when it does not: "presents another key (code …)" or
// OpenSSL's reason ("certificate has expired").
std::expected<void, std::string> verifyAgainstPin(X509* server, STACK_OF(X509) * chain,
                                                  const KeyPin& pin,
                                                  std::optional<std::time_t> at = std::nullopt);

// What one TLS connection expects and what it found; the verification callback writes it.
struct TlsCheck {
    std::optional<KeyPin> expected; // none: accept the key the chain stands for (pairing)
    std::optional<KeyPin> presented;
    std::string failure; // why the chain was refused; empty when accepted or not seen
};

// Makes `context` a client context for one connection: TLS 1.2 and 1.3 only, the peer's chain
// checked by verifyAgainstPin against `check->expected` (the handshake fails otherwise), and
// `check` filled in. `check` must outlive the connection.
void configurePinnedClient(SSL_CTX* context, TlsCheck* check);

} // namespace orv::client
