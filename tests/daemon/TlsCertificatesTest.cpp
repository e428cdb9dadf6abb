// The machine CA and its server certificates as TLS clients see them (checked with OpenSSL's
// own verifier), the files they are kept in, and an administrator's own pair.
#include "tls/AdministratorCredentials.hpp"
#include "tls/Certificates.hpp"
#include "tls/MachineCredentials.hpp"
#include "tls/TlsMode.hpp"

#include "FileContents.hpp"
#include "ScopedEnvironment.hpp"
#include "TemporaryDirectory.hpp"

#include <OrvaneShared/KeyPin.hpp>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sys/stat.h>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using tls::Clock;

const Clock::time_point start = Clock::from_time_t(1767225600); // 2026-01-01T00:00:00Z

std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
    std::vector<ip::address> result;
    for (const char* text : texts)
        result.push_back(ip::make_address(text));
    return result;
}

bool isCritical(X509* certificate, int nid) {
    const int index = X509_get_ext_by_NID(certificate, nid, -1);
    return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == 1;
}

std::string curveOf(X509* certificate) {
    char name[64] = {};
    std::size_t length = 0;
    EVP_PKEY_get_utf8_string_param(X509_get0_pubkey(certificate), "group", name, sizeof name,
                                   &length);
    return name;
}

std::string commonName(X509* certificate) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

std::string pinOf(X509* certificate) {
    return KeyPin::ofSubjectPublicKeyInfo(tls::subjectPublicKeyInfo(certificate)).text();
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

TEST(TlsCertificates, MachineCaAndServerCertificateCarryWhatClientsCheck) {
    TemporaryDirectory state;
    tls::MachineCredentials machine(state / "tls");
    const auto outcome =
        machine.refresh("Desk.example.lan",
                        addresses({"192.168.1.20", "8.8.8.8", "127.0.0.1", "::1", "fe80::1",
                                   "fd12:3456::5", "100.64.0.1", "2001:db8::7", "10.1.2.3"}),
                        start);
    ASSERT_TRUE(machine.ready());
    EXPECT_TRUE(outcome.authorityMade);
    EXPECT_TRUE(outcome.certificateIssued);

    X509* ca = machine.authority();
    EXPECT_TRUE(tls::isSelfSignedAuthority(ca));
    EXPECT_EQ(X509_get_pathlen(ca), 0);
    EXPECT_TRUE(isCritical(ca, NID_basic_constraints));
    EXPECT_TRUE(isCritical(ca, NID_key_usage));
    EXPECT_EQ(X509_get_key_usage(ca), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(ca), nullptr);
    EXPECT_TRUE(isCritical(ca, NID_name_constraints));
    EXPECT_EQ(curveOf(ca), "prime256v1");
    EXPECT_EQ(commonName(ca), "Orvane Server CA (desk)");
    EXPECT_EQ(tls::notAfter(ca) - tls::notBefore(ca), std::chrono::days(3652));
    const auto permitted = tls::permittedNames(ca);
    ASSERT_TRUE(permitted.has_value());
    EXPECT_EQ(permitted->dnsNames,
              (std::vector<std::string>{"desk.example.lan", "desk", "desk.local", "localhost"}));
    std::vector<std::string> ranges;
    for (const auto& range : permitted->addressRanges)
        ranges.push_back(range.base.to_string() + "/" + std::to_string(range.prefixLength));
    EXPECT_EQ(ranges, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                "127.0.0.0/8", "169.254.0.0/16", "::1/128",
                                                "fc00::/7", "fe80::/10"}));

    X509* leaf = machine.certificate();
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_TRUE(isCritical(leaf, NID_basic_constraints));
    EXPECT_EQ(X509_get_key_usage(leaf), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(curveOf(leaf), "prime256v1");
    EXPECT_EQ(commonName(leaf), ""); // nothing for a verifier to read as a host name
    EXPECT_EQ(tls::notAfter(leaf) - tls::notBefore(leaf), std::chrono::days(397));
    EXPECT_LE(tls::notBefore(leaf), start - 1h);
    // Public and shared (CGNAT) addresses are left out.
    const auto names = tls::subjectAltNames(leaf).normalised();
    EXPECT_EQ(names.dnsNames,
              (std::vector<std::string>{"desk", "desk.example.lan", "desk.local", "localhost"}));
    std::vector<std::string> sanAddresses;
    for (const auto& address : names.addresses)
        sanAddresses.push_back(address.to_string());
    EXPECT_EQ(sanAddresses, (std::vector<std::string>{"10.1.2.3", "127.0.0.1", "192.168.1.20",
                                                      "::1", "fd12:3456::5", "fe80::1"}));
    EXPECT_EQ(tls::verificationFailure(leaf, {}, ca, start), std::nullopt);
    EXPECT_NE(tls::verificationFailure(leaf, {}, ca, start + std::chrono::days(398)), std::nullopt);

    // The server presents its certificate and then the CA.
    const auto chain = machine.chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].get(), leaf);
    EXPECT_EQ(chain[1].get(), ca);
}

// Whatever the CA's key signs, a verifier that trusts the CA accepts only this machine's names
// and private addresses: a CA installed on a phone vouches for nothing else.
TEST(TlsCertificates, NameConstraintsKeepTheCaFromVouchingForAnythingElse) {
    TemporaryDirectory state;
    tls::MachineCredentials machine(state / "tls");
    machine.refresh("desk", addresses({"192.168.1.20"}), start);
    ASSERT_TRUE(machine.ready());
    // The CA's key, as an attacker who stole it would use it.
    const auto caKey = tls::readPrivateKey(readFile(state / "tls" / "ca.key")).value();

    struct Case {
        const char* what;
        std::vector<std::string> dnsNames;
        std::vector<ip::address> addresses;
        bool verifies;
    };
    const Case cases[] = {
        {"this machine", {"desk.local"}, addresses({"192.168.7.7"}), true},
        {"a name below one of its own", {"www.desk.local"}, {}, true},
        {"a bank", {"bank.example"}, {}, false},
        {"its name as a suffix of another", {"notdesk.local"}, {}, false},
        {"another .local machine", {"printer.local"}, {}, false},
        {"one bad name among good ones", {"desk.local", "mail.example"}, {}, false},
        {"a public IPv4 address", {}, addresses({"8.8.8.8"}), false},
        {"a shared (CGNAT) address", {}, addresses({"100.64.0.1"}), false},
        {"a public IPv6 address", {}, addresses({"2001:db8::1"}), false},
        {"link-local IPv6", {}, addresses({"fe80::abcd"}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto key = tls::generateKey();
        const auto certificate = tls::issueServerCertificate(
            machine.authority(), caKey.get(), key.get(), {c.dnsNames, c.addresses}, start);
        const auto failure =
            tls::verificationFailure(certificate.get(), {}, machine.authority(), start);
        EXPECT_EQ(!failure.has_value(), c.verifies) << failure.value_or("verified");
    }
}

TEST(TlsCertificates, FilesAreRootsAloneAndLastAcrossRestarts) {
    TemporaryDirectory state;
    const auto directory = state / "tls";
    std::string pin;
    std::string leafPem;
    {
        tls::MachineCredentials machine(directory);
        machine.refresh("desk", addresses({"192.168.1.20"}), start);
        pin = pinOf(machine.authority());
        leafPem = tls::certificatePem(machine.certificate());
    }
    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(directory / "ca.key"), 0600u);
    EXPECT_EQ(modeOf(directory / "server.key"), 0600u);

    // The next start takes what is there: same CA, same certificate.
    tls::MachineCredentials again(directory);
    const auto outcome = again.refresh("desk", addresses({"192.168.1.20"}), start + 24h);
    EXPECT_FALSE(outcome.authorityMade);
    EXPECT_FALSE(outcome.certificateIssued);
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_EQ(pinOf(again.authority()), pin);
    EXPECT_EQ(tls::certificatePem(again.certificate()), leafPem);

    // A directory someone opened up is narrowed again.
    ::chmod(directory.c_str(), 0755);
    tls::MachineCredentials third(directory);
    third.refresh("desk", addresses({"192.168.1.20"}), start + 48h);
    EXPECT_EQ(modeOf(directory), 0700u);
}

// What makes a new server certificate, and what keeps the CA (and so the pin clients keep).
TEST(TlsCertificates, ServerCertificateIsIssuedAgainWhenDueAndTheCaStays) {
    TemporaryDirectory state;
    tls::MachineCredentials machine(state / "tls");
    machine.refresh("desk", addresses({"192.168.1.20"}), start);
    const std::string pin = pinOf(machine.authority());

    struct Step {
        const char* what;
        std::vector<ip::address> addresses;
        Clock::time_point at;
        bool issued;
    };
    const Step steps[] = {
        {"nothing changed", addresses({"192.168.1.20"}), start + std::chrono::days(1), false},
        {"a public address came: nothing to add", addresses({"192.168.1.20", "203.0.113.9"}),
         start + std::chrono::days(2), false},
        {"an address was added", addresses({"192.168.1.20", "10.0.0.5"}),
         start + std::chrono::days(3), true},
        {"the same again", addresses({"10.0.0.5", "192.168.1.20"}), start + std::chrono::days(4),
         false},
        {"an address went", addresses({"10.0.0.5"}), start + std::chrono::days(5), true},
        {"31 days before expiry", addresses({"10.0.0.5"}), start + std::chrono::days(5 + 366),
         false},
        {"29 days before expiry", addresses({"10.0.0.5"}), start + std::chrono::days(5 + 368),
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto outcome = machine.refresh("desk", step.addresses, step.at);
        EXPECT_EQ(outcome.certificateIssued, step.issued);
        EXPECT_FALSE(outcome.authorityMade);
        const auto names = tls::subjectAltNames(machine.certificate());
        for (const auto& address : step.addresses)
            EXPECT_EQ(std::count(names.addresses.begin(), names.addresses.end(), address),
                      tls::isPermittedAddress(address) ? 1 : 0)
                << address;
        EXPECT_EQ(tls::verificationFailure(machine.certificate(), {}, machine.authority(), step.at),
                  std::nullopt);
        EXPECT_GT(machine.renewalDue(), step.at);
    }
    EXPECT_EQ(pinOf(machine.authority()), pin);

    // Ten years on the CA itself is made again.
    const auto late = start + std::chrono::days(3652 - 29);
    const auto outcome = machine.refresh("desk", addresses({"10.0.0.5"}), late);
    EXPECT_TRUE(outcome.authorityMade);
    EXPECT_NE(pinOf(machine.authority()), pin);
    EXPECT_EQ(tls::verificationFailure(machine.certificate(), {}, machine.authority(), late),
              std::nullopt);
}

TEST(TlsCertificates, UnusableCaFilesAreSetAsideAndARenamedHostIsLeftOut) {
    TemporaryDirectory state;
    const auto directory = state / "tls";
    {
        tls::MachineCredentials machine(directory);
        machine.refresh("desk", addresses({"192.168.1.20"}), start);
    }
    const std::string oldKey = readFile(directory / "ca.key");
    write(directory / "ca.key", "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");

    tls::MachineCredentials machine(directory);
    auto outcome = machine.refresh("desk", addresses({"192.168.1.20"}), start);
    EXPECT_TRUE(outcome.authorityMade);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_TRUE(outcome.lines.front().starts_with("Warning: the machine CA in "))
        << outcome.lines.front();
    EXPECT_TRUE(fs::exists(directory / "ca.key.unusable"));
    EXPECT_TRUE(fs::exists(directory / "ca.crt.unusable"));
    EXPECT_NE(readFile(directory / "ca.key"), oldKey);

    // The machine is renamed: the CA (and the pin) stays, and the new name, which it does not
    // permit, is left out of the certificate with one line.
    outcome = machine.refresh("studio", addresses({"192.168.1.20"}), start + 1h);
    EXPECT_FALSE(outcome.authorityMade);
    const auto names = tls::subjectAltNames(machine.certificate()).normalised();
    EXPECT_EQ(names.dnsNames, (std::vector<std::string>{"localhost"}));
    ASSERT_EQ(outcome.lines.size(), 3u); // studio, studio.local, then the issue
    EXPECT_TRUE(outcome.lines[0].starts_with(
        "Warning: the machine CA does not cover the host name studio "));
    EXPECT_EQ(machine.refresh("studio", addresses({"192.168.1.20"}), start + 2h).lines.size(), 0u);
}

TEST(TlsCertificates, AdministratorPairIsTakenOnlyWhenItCanBeUsed) {
    TemporaryDirectory directory;
    const auto now = start + std::chrono::days(10);
    // An administrator's CA and a certificate it signed, as a real CA would hand them out.
    const auto rootKey = tls::generateKey();
    const auto root = tls::makeAuthorityCertificate(rootKey.get(), "corp", {"corp.example"}, start);
    const auto key = tls::generateKey();
    const auto leaf = tls::issueServerCertificate(root.get(), rootKey.get(), key.get(),
                                                  {{"desk.corp.example"}, {}}, start);
    const auto otherKey = tls::generateKey();
    const auto expired =
        tls::issueServerCertificate(root.get(), rootKey.get(), key.get(),
                                    {{"desk.corp.example"}, {}}, start - std::chrono::days(400));
    const auto future =
        tls::issueServerCertificate(root.get(), rootKey.get(), key.get(),
                                    {{"desk.corp.example"}, {}}, now + std::chrono::days(2));
    std::string encrypted;
    {
        tls::Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>("secret"), 6, nullptr,
                                 nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        encrypted.assign(data, static_cast<std::size_t>(length));
    }
    const std::string chainPem = tls::certificatePem(leaf.get()) + tls::certificatePem(root.get());
    const std::string keyPem = tls::privateKeyPem(key.get());

    struct Case {
        const char* what;
        std::optional<std::string> certificate;
        std::optional<std::string> key;
        const char* refusal; // a part of the reason; nullptr when taken
    };
    const Case cases[] = {
        {"only the certificate", chainPem, std::nullopt, "key.pem"},
        {"only the key", std::nullopt, keyPem, "cert.pem"},
        {"a key of another certificate", chainPem, tls::privateKeyPem(otherKey.get()),
         "does not belong"},
        {"an expired certificate", tls::certificatePem(expired.get()), keyPem, "expired on"},
        {"a certificate not valid yet", tls::certificatePem(future.get()), keyPem, "valid only"},
        {"an encrypted key", chainPem, encrypted, "encrypted"},
        {"no certificate in it", "hello\n", keyPem, "holds no certificate"},
        {"no key in it", chainPem, "hello\n", "holds no private key"},
        {"the chain and its key", chainPem, keyPem, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(directory / "cert.pem");
        fs::remove(directory / "key.pem");
        if (c.certificate)
            write(directory / "cert.pem", *c.certificate, 0644);
        if (c.key)
            write(directory / "key.pem", *c.key);
        const auto pair = tls::loadAdministratorPair(directory.path(), now);
        if (c.refusal) {
            ASSERT_FALSE(pair.has_value());
            EXPECT_NE(pair.error().find(c.refusal), std::string::npos) << pair.error();
        } else {
            ASSERT_TRUE(pair.has_value()) << pair.error();
            ASSERT_TRUE(pair->has_value());
            EXPECT_EQ((*pair)->chain.size(), 2u);
            EXPECT_FALSE((*pair)->warning.has_value());
        }
    }
    // Neither file: nothing to use, nothing wrong.
    fs::remove(directory / "cert.pem");
    fs::remove(directory / "key.pem");
    const auto none = tls::loadAdministratorPair(directory.path(), now);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // A key others may read is used, with a warning.
    write(directory / "cert.pem", chainPem, 0644);
    write(directory / "key.pem", keyPem, 0644);
    const auto open = tls::loadAdministratorPair(directory.path(), now);
    ASSERT_TRUE(open.has_value() && open->has_value());
    EXPECT_TRUE((*open)->warning.has_value());
    // A FIFO in place of the key is not waited on.
    fs::remove(directory / "key.pem");
    ASSERT_EQ(::mkfifo((directory / "key.pem").c_str(), 0600), 0);
    EXPECT_FALSE(tls::loadAdministratorPair(directory.path(), now).has_value());
}

TEST(TlsMode, OnlyTheThreeNamesCountAndAnythingElseIsOptionalWithAWarning) {
    struct Case {
        std::optional<std::string> value;
        tls::TlsMode mode;
        bool warned;
    };
    const Case cases[] = {
        {std::nullopt, tls::TlsMode::optional, false},
        {"", tls::TlsMode::optional, false},
        {"optional", tls::TlsMode::optional, false},
        {"required", tls::TlsMode::required, false},
        {"off", tls::TlsMode::off, false},
        {"OFF", tls::TlsMode::optional, true},
        {"on", tls::TlsMode::optional, true},
        {" required", tls::TlsMode::optional, true},
        {"1", tls::TlsMode::optional, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnvironment environment("ORV_TLS", c.value);
        const auto setting = tls::readModeSetting();
        EXPECT_EQ(setting.mode, c.mode);
        EXPECT_EQ(setting.warning.has_value(), c.warned);
        if (setting.warning) {
            EXPECT_EQ(*setting.warning, "Warning: ORV_TLS=\"" + *c.value +
                                            "\" is not required, optional or off; using optional");
        }
    }
}

} // namespace
} // namespace orv::test
