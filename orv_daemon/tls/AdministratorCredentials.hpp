// An administrator's own certificate and key, used instead of the machine CA when both files
// are there: cert.pem (the server's certificate first, then the certificates that issued it)
// and key.pem (its private key, not encrypted), in the configuration directory's "tls".
#pragma once

#include "tls/Certificates.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orv::tls {

struct AdministratorPair {
    CertificateChain chain;
    Key key;
    // Said once per load, e.g. that key.pem can be read by other users.
    std::optional<std::string> warning;
};

inline constexpr const char* administratorCertificateFile = "cert.pem";
inline constexpr const char* administratorKeyFile = "key.pem";

// No value when neither file exists. A pair that cannot be used gives why: one of the files
// is missing or unreadable (only regular files of at most 1 MiB are read, never blocking),
// holds no certificate or key, the key is encrypted or does not belong to the certificate, or
// the certificate is not valid at `now` (expired or not yet valid).
std::expected<std::optional<AdministratorPair>, std::string>
loadAdministratorPair(const std::filesystem::path& directory, Clock::time_point now);

} // namespace orv::tls
