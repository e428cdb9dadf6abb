#include "tls/MachineCredentials.hpp"

#include "FileIO.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <algorithm>
#include <stdexcept>

#include <sys/stat.h>

namespace orv::tls {

namespace {

namespace fs = std::filesystem;

constexpr const char* authorityKeyFile = "ca.key";
constexpr const char* authorityFile = "ca.crt";
constexpr const char* certificateKeyFile = "server.key";
constexpr const char* certificateFile = "server.crt";
// Larger files are not ours.
constexpr std::size_t maxFileSize = 64 * 1024;

std::string shortCodeOf(X509* certificate) {
    return KeyPin::ofSubjectPublicKeyInfo(subjectPublicKeyInfo(certificate)).shortCode();
}

std::string firstLabel(std::string_view hostName) {
    const auto names = machineHostNames(hostName);
    // The first is the host name itself when it is usable; "localhost" otherwise.
    if (names.size() < 2)
        return {};
    return names.front().substr(0, names.front().find('.'));
}

// The text of a file, no value when it does not exist; throws when it exists but cannot be
// read.
std::optional<std::string> readIfPresent(const fs::path& path) {
    auto read = detail::readRegularFile(path, maxFileSize);
    if (read)
        return std::move(read->content);
    if (read.error() == std::errc::no_such_file_or_directory)
        return std::nullopt;
    throw std::runtime_error("cannot read " + path.string() + ": " + read.error().message());
}

} // namespace

MachineCredentials::MachineCredentials(fs::path directory) : directory_(std::move(directory)) {}

CertificateChain MachineCredentials::chain() const {
    CertificateChain chain;
    if (!ready())
        return chain;
    chain.push_back(share(certificate_.get()));
    chain.push_back(share(authority_.get()));
    return chain;
}

Clock::time_point MachineCredentials::renewalDue() const {
    if (!ready())
        return Clock::time_point::min();
    return std::min(notAfter(certificate_.get()), notAfter(authority_.get())) - renewalMargin;
}

MachineCredentials::Outcome
MachineCredentials::refresh(std::string_view hostName,
                            const std::vector<boost::asio::ip::address>& addresses,
                            Clock::time_point now) {
    Outcome outcome;
    // Only root (the daemon) may look into the directory: it holds the CA's key.
    std::error_code ignored;
    fs::create_directories(directory_.parent_path(), ignored);
    if (::mkdir(directory_.c_str(), 0700) != 0)
        ::chmod(directory_.c_str(), 0700);

    const bool firstTime = !loaded_;
    if (firstTime) {
        loadAuthority(now, outcome);
        loaded_ = true;
    }
    if (!authority_ || notAfter(authority_.get()) - renewalMargin <= now)
        makeAuthority(hostName, now, outcome);

    CertificateNames all{machineHostNames(hostName), {}};
    for (const auto& address : addresses)
        if (isPermittedAddress(address))
            all.addresses.push_back(address);
    const auto wanted = permittedSubset(authority_.get(), all).normalised();
    for (const auto& name : all.dnsNames) {
        if (!std::binary_search(wanted.dnsNames.begin(), wanted.dnsNames.end(), name) &&
            uncovered_.insert(name).second)
            outcome.lines.push_back(
                "Warning: the machine CA does not cover the host name " + name +
                " (it was made for another name); the TLS certificate leaves it out. Remove " +
                directory_.string() + " and restart to make a CA for the names of today");
    }

    if (firstTime && !outcome.authorityMade)
        loadCertificate(wanted, now);
    if (!certificate_ ||
        !certificateIsCurrent(certificate_.get(), certificateKey_.get(), wanted, now))
        issueCertificate(wanted, now, outcome);
    return outcome;
}

void MachineCredentials::loadAuthority(Clock::time_point now, Outcome& outcome) {
    const auto keyText = readIfPresent(directory_ / authorityKeyFile);
    const auto certificateText = readIfPresent(directory_ / authorityFile);
    if (!keyText && !certificateText)
        return; // made below
    std::string why;
    Key key;
    Certificate certificate;
    if (!keyText || !certificateText) {
        why = std::string(keyText ? authorityFile : authorityKeyFile) + " is missing";
    } else if (auto parsedKey = readPrivateKey(*keyText); !parsedKey) {
        why = std::string(authorityKeyFile) + ": " + parsedKey.error();
    } else if (auto parsed = readCertificates(*certificateText); !parsed) {
        why = std::string(authorityFile) + ": " + parsed.error();
    } else {
        key = std::move(*parsedKey);
        certificate = std::move(parsed->front());
        if (!isSelfSignedAuthority(certificate.get()))
            why = "it is not a CA certificate that signed itself";
        else if (!keyMatches(certificate.get(), key.get()))
            why = "the key does not belong to the certificate";
        else if (notAfter(certificate.get()) - renewalMargin <= now)
            why = "it expires on " + isoTime(notAfter(certificate.get()));
    }
    if (why.empty()) {
        authorityKey_ = std::move(key);
        authority_ = std::move(certificate);
        return;
    }
    setAside(authorityKeyFile);
    setAside(authorityFile);
    outcome.lines.push_back("Warning: the machine CA in " + directory_.string() +
                            " cannot be used (" + why +
                            "); making a new one, which clients must trust anew");
}

void MachineCredentials::makeAuthority(std::string_view hostName, Clock::time_point now,
                                       Outcome& outcome) {
    auto key = generateKey();
    const auto hostNames = machineHostNames(hostName);
    auto certificate = makeAuthorityCertificate(key.get(), firstLabel(hostName), hostNames, now);
    authorityKey_ = std::move(key);
    authority_ = std::move(certificate);
    certificate_.reset();
    certificateKey_.reset();
    outcome.authorityMade = true;
    store(authorityKeyFile, privateKeyPem(authorityKey_.get()), true, outcome);
    store(authorityFile, certificatePem(authority_.get()), false, outcome);
    CertificateNames permitted{hostNames, {}};
    outcome.lines.push_back("Made the machine CA for " + permitted.describe() +
                            " and private, loopback and link-local addresses (fingerprint " +
                            shortCodeOf(authority_.get()) + ", valid until " +
                            isoTime(notAfter(authority_.get())) + ")");
}

bool MachineCredentials::certificateIsCurrent(X509* certificate, EVP_PKEY* key,
                                              const CertificateNames& wanted,
                                              Clock::time_point now) const {
    return keyMatches(certificate, key) &&
           !verificationFailure(certificate, {}, authority_.get(), now) &&
           notAfter(certificate) - renewalMargin > now &&
           subjectAltNames(certificate).normalised() == wanted;
}

void MachineCredentials::loadCertificate(const CertificateNames& wanted, Clock::time_point now) {
    std::optional<std::string> keyText;
    std::optional<std::string> certificateText;
    try {
        keyText = readIfPresent(directory_ / certificateKeyFile);
        certificateText = readIfPresent(directory_ / certificateFile);
    } catch (const std::runtime_error&) {
        return; // issued anew
    }
    if (!keyText || !certificateText)
        return;
    auto key = readPrivateKey(*keyText);
    auto certificates = readCertificates(*certificateText);
    if (!key || !certificates)
        return;
    if (!certificateIsCurrent(certificates->front().get(), key->get(), wanted, now))
        return;
    certificateKey_ = std::move(*key);
    certificate_ = std::move(certificates->front());
}

void MachineCredentials::issueCertificate(const CertificateNames& wanted, Clock::time_point now,
                                          Outcome& outcome) {
    auto key = generateKey();
    auto certificate =
        issueServerCertificate(authority_.get(), authorityKey_.get(), key.get(), wanted, now);
    if (const auto failure = verificationFailure(certificate.get(), {}, authority_.get(), now))
        throw std::runtime_error("the new server certificate does not verify: " + *failure);
    certificateKey_ = std::move(key);
    certificate_ = std::move(certificate);
    outcome.certificateIssued = true;
    store(certificateKeyFile, privateKeyPem(certificateKey_.get()), true, outcome);
    store(certificateFile, certificatePem(certificate_.get()), false, outcome);
    outcome.lines.push_back("Issued the TLS server certificate for " + wanted.describe() +
                            " (valid until " + isoTime(notAfter(certificate_.get())) + ")");
}

void MachineCredentials::store(const std::string& name, const std::string& text, bool secret,
                               Outcome& outcome) {
    const auto failed =
        detail::writeFileAtomically(directory_ / name, text, secret ? mode_t{0600} : mode_t{0644});
    if (!failed) {
        storeFailed_ = false;
        return;
    }
    if (storeFailed_)
        return;
    storeFailed_ = true;
    outcome.lines.push_back("Warning: cannot store " + (directory_ / name).string() + " (" +
                            failed.message() +
                            "); the machine CA and certificate last only until the daemon stops");
}

void MachineCredentials::setAside(const std::string& name) {
    const auto path = directory_ / name;
    std::error_code ignored;
    if (fs::exists(path, ignored))
        fs::rename(path, directory_ / (name + ".unusable"), ignored);
}

} // namespace orv::tls
