// The machine CA and its server certificate, in memory and in a directory of their own (the
// daemon's state directory's "tls": mode 0700, keys 0600):
//
//   ca.key, ca.crt          the machine CA, made once (the pin clients keep is its key's)
//   server.key, server.crt  the server certificate it signed, issued again when due
//
// `refresh` brings them up to date for the machine's names and addresses at a moment: on the
// first call it takes what the directory holds when it is still good, and makes or issues what
// is missing, unusable or due. A server certificate is due when it expires within 30 days, was
// not signed by the CA in force, or names other names or addresses than the machine has now
// (of those the CA permits). A CA is made again only when its files are missing or unusable,
// or it expires within 30 days. Files that could not be used are kept beside under the suffix
// ".unusable", so that nothing is lost.
//
// Not safe for concurrent use: one owner calls it (the identity service, on its strand).
#pragma once

#include "tls/Certificates.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace orv::tls {

class MachineCredentials {
public:
    explicit MachineCredentials(std::filesystem::path directory);

    struct Outcome {
        bool authorityMade = false;
        bool certificateIssued = false;
        // What happened, one log line each.
        std::vector<std::string> lines;
    };

    // Throws std::runtime_error when there is no usable CA or certificate afterwards (the
    // directory cannot be read, OpenSSL fails); what was in force before stays in force.
    Outcome refresh(std::string_view hostName,
                    const std::vector<boost::asio::ip::address>& addresses, Clock::time_point now);

    bool ready() const { return authority_ && certificate_; }
    X509* authority() const { return authority_.get(); }
    X509* certificate() const { return certificate_.get(); }
    EVP_PKEY* certificateKey() const { return certificateKey_.get(); }
    // What the server presents: its certificate, then the CA (so that a client that pins the
    // CA's key finds it in the handshake).
    CertificateChain chain() const;
    // When refresh should run again at the latest: the certificate's or the CA's renewal time,
    // whichever comes first.
    Clock::time_point renewalDue() const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    void loadAuthority(Clock::time_point now, Outcome& outcome);
    void makeAuthority(std::string_view hostName, Clock::time_point now, Outcome& outcome);
    bool certificateIsCurrent(X509* certificate, EVP_PKEY* key, const CertificateNames& wanted,
                              Clock::time_point now) const;
    void loadCertificate(const CertificateNames& wanted, Clock::time_point now);
    void issueCertificate(const CertificateNames& wanted, Clock::time_point now, Outcome& outcome);
    void store(const std::string& name, const std::string& text, bool secret, Outcome& outcome);
    void setAside(const std::string& name);

    std::filesystem::path directory_;
    Key authorityKey_;
    Certificate authority_;
    Key certificateKey_;
    Certificate certificate_;
    bool loaded_ = false;
    // Host names the CA does not permit, already said so.
    std::set<std::string> uncovered_;
    // The directory could not be written: said once.
    bool storeFailed_ = false;
};

} // namespace orv::tls
