// The built daemon's TLS with real clients (curl, openssl s_client) in its private network
// namespace: the exported CA makes curl trust it and nothing else does; the handshake is TLS
// 1.3 with an ECDSA certificate naming the host and its addresses under a name-constrained CA;
// old protocols and weak ciphers are refused; a new certificate (the administrator's, or for a
// new address) is served without a restart; and ORV_TLS's modes.
#include "DaemonHarness.hpp"

#include <OrvaneShared/ApiAuthConfigStore.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::CommandResult;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::keyPinOfCertificate;
using orv::e2e::runCommand;
using orv::e2e::TemporaryDirectory;
using Clock = std::chrono::steady_clock;

constexpr auto startTimeout = 20s;
constexpr auto changeTimeout = 20s;
constexpr std::uint16_t port = 8443;
const std::string hostName = "orv-tls-host";
const std::string localName = hostName + ".local";
const std::string portText = std::to_string(port);

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class TlsDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = DaemonProcess::unavailableReason())
            GTEST_SKIP() << *reason;
        for (const char* tool : {"/usr/bin/openssl", "/usr/bin/curl"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (Debian packages openssl, curl)";
        fs::create_directories(config / "tls");
    }

    void start(std::map<std::string, std::string> environment = {}) {
        DaemonOptions options;
        options.environment = {
            {"ORV_PORT", portText}, {"ORV_DRY_RUN", "1"}, {"ORV_CONFIG_DIR", config.string()}};
        for (auto& [name, value] : environment)
            options.environment[name] = value;
        options.hostName = hostName;
        daemon = std::make_unique<DaemonProcess>(temp.path() / "daemon", options);
        ASSERT_TRUE(daemon->waitForLogMessage("HTTP server listening", startTimeout))
            << daemon->standardError();
    }

    // The CA as a phone gets it: GET /ca.crt over plain HTTP, DER, turned into PEM for curl.
    fs::path exportedCa() {
        const fs::path der = temp / "ca.der";
        const fs::path pem = temp / "ca.pem";
        const auto fetched = daemon->runInNetwork(
            {"/usr/bin/curl", "-sS", "--max-time", "10", "-o", der.string(), "-w",
             "%{http_code} %{content_type}", "http://127.0.0.1:" + portText + "/ca.crt"});
        EXPECT_EQ(fetched.output, "200 application/x-x509-ca-cert");
        EXPECT_EQ(runCommand({"/usr/bin/openssl", "x509", "-inform", "der", "-in", der.string(),
                              "-out", pem.string()})
                      .exitCode,
                  0);
        return pem;
    }

    // curl over TLS to `host` (a name is mapped to 127.0.0.1), trusting `ca` (or the system's
    // CAs only): its exit status and output.
    CommandResult curlHttps(const std::string& host, const std::string& path,
                            const std::optional<fs::path>& ca,
                            std::vector<std::string> extra = {}) {
        std::vector<std::string> command{"/usr/bin/curl", "-sS", "--max-time", "10"};
        if (ca) {
            command.push_back("--cacert");
            command.push_back(ca->string());
        }
        if (host.find_first_not_of("0123456789.") != std::string::npos) {
            command.push_back("--resolve");
            command.push_back(host + ":" + portText + ":127.0.0.1");
        }
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back("https://" + host + ":" + portText + path);
        return daemon->runInNetwork(command);
    }

    // openssl s_client's report of one handshake with 127.0.0.1 (or `address`).
    CommandResult handshake(std::vector<std::string> options,
                            const std::string& address = "127.0.0.1") {
        std::vector<std::string> command{"/usr/bin/openssl",       "s_client",    "-connect",
                                         address + ":" + portText, "-servername", localName};
        command.insert(command.end(), options.begin(), options.end());
        return daemon->runInNetwork(command);
    }

    // The certificates the server presents, as `openssl x509 -text` shows them.
    std::vector<std::string> presentedCertificates(const std::string& address = "127.0.0.1") {
        const auto shown = handshake({"-showcerts"}, address);
        std::vector<std::string> texts;
        std::size_t at = 0;
        while ((at = shown.output.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
            const auto end = shown.output.find("-----END CERTIFICATE-----", at);
            const fs::path file = temp / ("presented-" + std::to_string(texts.size()) + ".pem");
            std::ofstream(file) << shown.output.substr(at, end + 25 - at) << "\n";
            texts.push_back(runCommand({"/usr/bin/openssl", "x509", "-in", file.string(), "-noout",
                                        "-text", "-fingerprint", "-sha256"})
                                .output);
            at = end;
        }
        return texts;
    }

    // An administrator's own certificate for `name`, made with the openssl tool.
    void makeAdministratorPair(const fs::path& directory, const std::string& name) {
        fs::create_directories(directory);
        ASSERT_EQ(runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              (directory / "key.pem").string(), "-out",
                              (directory / "cert.pem").string(), "-subj", "/O=Administrator",
                              "-addext", "subjectAltName=DNS:" + name, "-days", "30"})
                      .exitCode,
                  0);
    }

    TemporaryDirectory temp;
    fs::path config = temp.path() / "config";
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(TlsDaemonTest, RealClientsTrustTheExportedCaAndNothingElseDoes) {
    start();
    const auto ca = exportedCa();

    // curl with the exported CA: the host's .local name, localhost and the loopback address.
    for (const auto& host : {localName, std::string("localhost"), std::string("127.0.0.1")}) {
        SCOPED_TRACE(host);
        const auto status = curlHttps(host, "/info/status", ca);
        EXPECT_EQ(status.exitCode, 0);
        EXPECT_EQ(status.output, R"({"status":true})");
    }
    // Without it, or with another CA, verification fails (curl's status 60).
    EXPECT_EQ(curlHttps(localName, "/info/status", std::nullopt).exitCode, 60);
    // A name the CA may not vouch for, even though the server answers on that address.
    EXPECT_EQ(curlHttps("bank.example", "/info/status", ca).exitCode, 60);
    // The same routes answer over both; a control request over TLS reaches its handler.
    const auto keepAwake = curlHttps(
        localName, "/control/keepawake", ca,
        {"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"duration": 60})"});
    EXPECT_EQ(keepAwake.exitCode, 0);
    EXPECT_TRUE(daemon->waitForLogMessage("Keep-awake for 60s requested from [IPv4]127.0.0.1:",
                                          changeTimeout));
    EXPECT_EQ(daemon->request("GET", port, "/info/version").body, R"({"version":"2.0.0"})");

    // openssl s_client: TLS 1.3, an ECDSA key, verified up to the CA, no compression.
    const auto shown = handshake({"-CAfile", ca.string(), "-verify_return_error"});
    EXPECT_TRUE(contains(shown.output, "New, TLSv1.3, Cipher is TLS_AES")) << shown.output;
    EXPECT_TRUE(contains(shown.output, "Verify return code: 0 (ok)")) << shown.output;
    EXPECT_TRUE(contains(shown.output, "Compression: NONE")) << shown.output;
    const auto certificates = presentedCertificates();
    ASSERT_EQ(certificates.size(), 2u) << "the server's certificate, then the CA";
    const auto& leaf = certificates[0];
    EXPECT_TRUE(contains(leaf, "Public Key Algorithm: id-ecPublicKey")) << leaf;
    EXPECT_TRUE(contains(leaf, "NIST CURVE: P-256"));
    EXPECT_TRUE(contains(leaf, "CA:FALSE"));
    EXPECT_TRUE(contains(leaf, "TLS Web Server Authentication"));
    EXPECT_TRUE(contains(leaf, "DNS:" + localName)) << leaf;
    EXPECT_TRUE(contains(leaf, "DNS:localhost"));
    EXPECT_TRUE(contains(leaf, "IP Address:127.0.0.1"));
    EXPECT_TRUE(contains(leaf, "IP Address:0:0:0:0:0:0:0:1"));
    const auto& authority = certificates[1];
    EXPECT_TRUE(contains(authority, "CA:TRUE, pathlen:0")) << authority;
    EXPECT_TRUE(contains(authority, "X509v3 Name Constraints: critical"));
    EXPECT_TRUE(contains(authority, "DNS:" + localName));
    EXPECT_TRUE(contains(authority, "IP:192.168.0.0/255.255.0.0"));
    EXPECT_TRUE(contains(authority, "IP:FC00:0:0:0:0:0:0:0/FE00:0:0:0:0:0:0:0"));

    // Refused: TLS 1.1 and 1.0, CBC suites, no forward secrecy.
    for (const auto& refused : std::vector<std::vector<std::string>>{
             {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"},
             {"-tls1", "-cipher", "ALL:@SECLEVEL=0"},
             {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"},
             {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}}) {
        SCOPED_TRACE(refused[0] + " " + refused[2]);
        const auto result = handshake(refused);
        EXPECT_TRUE(contains(result.output, "Cipher is (NONE)")) << result.output;
    }
    const auto tls12 = handshake({"-tls1_2", "-CAfile", ca.string()});
    EXPECT_TRUE(contains(tls12.output, "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256")) << tls12.output;
    // What the daemon says about it, and the pin the advertisement carries, are the CA's.
    const auto info = daemon->request("GET", port, "/info/tls");
    EXPECT_TRUE(contains(info.body, R"("tlsfp":")" + keyPinOfCertificate(ca) + "\"")) << info.body;
}

TEST_F(TlsDaemonTest, NewCertificatesAreServedWithoutARestart) {
    start();
    const auto ca = exportedCa();
    const auto machineFingerprint =
        presentedCertificates().at(0).substr(presentedCertificates().at(0).find("Fingerprint"));

    // An address added in the namespace: the certificate is issued again and carries it.
    ASSERT_EQ(
        daemon->runInNetwork({"/sbin/ip", "address", "add", "10.77.0.1/24", "dev", "lo"}).exitCode,
        0);
    ASSERT_TRUE(daemon->waitForLogMessage("Issued the TLS server certificate for", changeTimeout));
    const auto deadline = Clock::now() + changeTimeout;
    while (!contains(presentedCertificates().at(0), "IP Address:10.77.0.1") &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(contains(presentedCertificates("10.77.0.1").at(0), "IP Address:10.77.0.1"));
    EXPECT_EQ(curlHttps("10.77.0.1", "/info/status", ca).output, R"({"status":true})");
    // A public address is never named.
    ASSERT_EQ(daemon->runInNetwork({"/sbin/ip", "address", "add", "198.51.100.7/24", "dev", "lo"})
                  .exitCode,
              0);
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(contains(presentedCertificates().at(0), "198.51.100.7"));

    // The administrator's own pair: served from the next connection on, its pin advertised.
    makeAdministratorPair(temp / "admin", localName);
    fs::rename(temp / "admin" / "key.pem", config / "tls" / "key.pem");
    fs::rename(temp / "admin" / "cert.pem", config / "tls" / "cert.pem");
    ASSERT_TRUE(
        daemon->waitForLogMessage("Using the administrator's TLS certificate", changeTimeout));
    const auto administrator = presentedCertificates();
    ASSERT_EQ(administrator.size(), 1u);
    EXPECT_TRUE(contains(administrator[0], "Subject: O = Administrator")) << administrator[0];
    EXPECT_EQ(curlHttps(localName, "/info/status", config / "tls" / "cert.pem").output,
              R"({"status":true})");
    EXPECT_EQ(daemon->request("GET", port, "/ca.crt").status, 404) << "no root in cert.pem";

    // A bad pair (a key of another certificate) is refused with one line; the last good stays.
    makeAdministratorPair(temp / "other", localName);
    fs::rename(temp / "other" / "key.pem", config / "tls" / "key.pem");
    ASSERT_TRUE(daemon->waitForLogMessage("Warning: refused the administrator's TLS certificate",
                                          changeTimeout));
    EXPECT_TRUE(contains(presentedCertificates().at(0), "Subject: O = Administrator"));
    EXPECT_EQ(curlHttps(localName, "/info/status", config / "tls" / "cert.pem").output,
              R"({"status":true})");

    // The pair removed: the machine's certificate again, under the same CA.
    fs::remove(config / "tls" / "cert.pem");
    fs::remove(config / "tls" / "key.pem");
    ASSERT_TRUE(daemon->waitForLogMessage(
        "The administrator's TLS certificate was removed; using the machine CA", changeTimeout));
    EXPECT_EQ(curlHttps(localName, "/info/status", ca).output, R"({"status":true})");
    EXPECT_NE(
        presentedCertificates().at(0).substr(presentedCertificates().at(0).find("Fingerprint")),
        machineFingerprint)
        << "the certificate issued for the new address";
    for (const auto& message : daemon->logMessages())
        EXPECT_FALSE(contains(message, "PRIVATE KEY")) << message;
}

TEST_F(TlsDaemonTest, RequiredModeKeepsTheControlApiOffPlainHttp) {
    // With a password in force: a plain request is refused before the password is looked at.
    const std::string password = "correct horse";
    const auto record = orv::ApiAuthConfigWriter::makeConfig(true, password);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(orv::ApiAuthConfigWriter::write(*record, config / "api-auth.json").has_value());
    start({{"ORV_TLS", "required"}});
    const auto ca = exportedCa();
    const std::string bearer = "Authorization: Bearer " + password;

    for (int i = 0; i < 8; ++i) {
        const auto refused = daemon->request("POST", port, "/control/lock", {bearer});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, R"({"error":true,"reason":"Forbidden"})");
    }
    const auto page = daemon->runInNetwork(
        {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-H",
         "Host: " + localName + ":" + portText, "http://127.0.0.1:" + portText + "/"});
    EXPECT_EQ(page.output, "308 https://" + localName + ":" + portText + "/");
    EXPECT_EQ(daemon->request("GET", port, "/info/status").status, 200);
    EXPECT_TRUE(contains(daemon->request("GET", port, "/info/tls").body, R"("mode":"required")"));

    // Over TLS the password works, and the browser follows the redirect to the page.
    const auto locked = curlHttps(localName, "/control/lock", ca, {"-X", "POST", "-H", bearer});
    EXPECT_EQ(locked.exitCode, 0);
    const auto followed = daemon->runInNetwork(
        {"/usr/bin/curl", "-sS", "-L", "--cacert", ca.string(), "--resolve",
         localName + ":" + portText + ":127.0.0.1", "-o", "/dev/null", "-w",
         "%{http_code} %{url_effective}", "http://" + localName + ":" + portText + "/"});
    EXPECT_EQ(followed.output, "200 https://" + localName + ":" + portText + "/");

    // Nothing was checked for the plain requests: no password line, no throttle.
    const auto messages = daemon->logMessages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("Refused plain HTTP request POST "
                                                     "/control/lock from [IPv4]127.0.0.1:");
                            }),
              8);
    for (const auto& message : messages) {
        EXPECT_FALSE(contains(message, "wrong password")) << message;
        EXPECT_FALSE(contains(message, "Too many wrong passwords")) << message;
    }
}

TEST_F(TlsDaemonTest, OffModeServesPlainHttpOnly) {
    start({{"ORV_TLS", "off"}});
    EXPECT_EQ(daemon->request("GET", port, "/info/status").status, 200);
    EXPECT_EQ(daemon->request("GET", port, "/ca.crt").status, 404);
    EXPECT_EQ(daemon->request("GET", port, "/info/tls").body, R"({"mode":"off"})");
    const auto attempt = handshake({});
    EXPECT_TRUE(contains(attempt.output, "Cipher is (NONE)")) << attempt.output;
    EXPECT_FALSE(fs::exists(daemon->stateDirectory() / "tls")) << "no CA is made";
    EXPECT_TRUE(daemon->waitForLogMessage("TLS off (ORV_TLS=off): plain HTTP only", 1s));
}

} // namespace
