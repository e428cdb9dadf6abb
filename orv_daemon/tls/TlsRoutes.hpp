// The public routes of the daemon's TLS:
//
//   GET /ca.crt    the certificate a phone or desktop installs to trust the daemon's HTTPS: the
//                  machine CA in DER, "Content-Type: application/x-x509-ca-cert", offered as
//                  the file "<host>-orvane-ca.crt"; with an administrator's own certificate the
//                  self-signed root at the end of its chain when cert.pem holds one, otherwise
//                  (and with ORV_TLS=off) the not-found answer.
//   GET /info/tls  what a client (and `orvane-settings status`) needs to know about it, e.g.
//                  {"mode":"optional","tlsfp":"<43 characters>","code":"3f2a-91c0-5b7e-d41c",
//                   "source":"machine","expiresAt":"2027-04-01T10:00:00Z"}; with ORV_TLS=off, or
//                  while there is no certificate, only {"mode":"off"} (or the mode).
//
// Both are served over plain HTTP too, whatever the mode: the CA is what a client needs before
// it can use HTTPS, and the pin it checks it against comes from the advertisement (or the
// short code shown on the machine), not from this answer.
#pragma once

#include "tls/TlsIdentityService.hpp"
#include "tls/TlsMode.hpp"

#include <memory>

namespace orv::http {
class Application;
}

namespace orv::tls {

// `identity` is null with ORV_TLS=off.
void registerTlsRoutes(http::Application& app, TlsMode mode,
                       std::shared_ptr<const CurrentIdentity> identity);

} // namespace orv::tls
