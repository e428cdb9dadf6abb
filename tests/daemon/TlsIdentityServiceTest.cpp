// The identity the server presents, kept current on the services loop: the machine CA, the
// administrator's files as they come and go (real inotify), address changes and renewal (a
// hand-moved clock).
#include "tls/TlsIdentityService.hpp"

#include "ControlTestSupport.hpp"
#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace orv::test {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr auto deadline = 10s;

class TlsIdentityServiceTest : public ::testing::Test {
protected:
    TlsIdentityServiceTest()
        : logs(base / "logs"), machineDirectory(base / "state" / "tls"),
          administratorDirectory(base / "config" / "tls") {
        fs::create_directories(base / "config");
        logger = std::make_shared<FileLogger>(logs);
        timekeeper = std::make_shared<ManualTimekeeper>();
    }

    ~TlsIdentityServiceTest() override {
        if (service)
            service->stop();
        service.reset();
        loop.stop();
    }

    void start() {
        tls::TlsIdentityService::Options options{
            .machineDirectory = machineDirectory,
            .administratorDirectory = administratorDirectory,
            .hostName = [] { return std::string("desk"); },
            .addresses =
                [this] {
                    std::lock_guard lock(mutex);
                    return addresses;
                },
            .makeWatcher = platform::makeDirectoryWatcher,
            .makeAddressMonitor =
                [this](boost::asio::any_io_executor executor, std::function<void()> changed) {
                    std::lock_guard lock(mutex);
                    monitorExecutor = executor;
                    monitorChanged = std::move(changed);
                    return std::make_unique<platform::AddressMonitor>();
                },
            .filesSettle = 50ms,
            .addressesSettle = 50ms,
        };
        service = std::make_unique<tls::TlsIdentityService>(logger, loop, timekeeper, options);
        service->onChange([this] { ++changes; });
        service->start();
    }

    void setAddresses(std::vector<ip::address> list) {
        std::lock_guard lock(mutex);
        addresses = std::move(list);
    }
    void reportAddressChange() {
        std::lock_guard lock(mutex);
        boost::asio::post(monitorExecutor, monitorChanged);
    }

    std::shared_ptr<const tls::TlsIdentity> current() const { return service->current(); }
    bool logged(std::string_view prefix) const {
        const auto messages = readLogMessages(logs);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.starts_with(prefix); });
    }

    TemporaryDirectory base;
    fs::path logs;
    fs::path machineDirectory;
    fs::path administratorDirectory;
    std::shared_ptr<FileLogger> logger;
    std::shared_ptr<ManualTimekeeper> timekeeper;
    platform::ServicesLoop loop{"tls-test"};
    std::unique_ptr<tls::TlsIdentityService> service;
    std::atomic<int> changes{0};

    mutable std::mutex mutex;
    std::vector<ip::address> addresses{ip::make_address("192.168.1.20")};
    boost::asio::any_io_executor monitorExecutor;
    std::function<void()> monitorChanged;
};

// The certificate a context presents.
X509* presented(const tls::TlsIdentity& identity) {
    return SSL_CTX_get0_certificate(identity.context->native_handle());
}

std::string pinOfFile(const fs::path& pem) {
    const auto chain = tls::readCertificates(readFile(pem)).value();
    return KeyPin::ofSubjectPublicKeyInfo(tls::subjectPublicKeyInfo(chain.front().get())).text();
}

bool carries(const tls::TlsIdentity& identity, const char* address) {
    const auto names = tls::subjectAltNames(presented(identity));
    return std::count(names.addresses.begin(), names.addresses.end(), ip::make_address(address)) ==
           1;
}

void write(const fs::path& path, const std::string& text) {
    const auto temporary = fs::path(path.string() + ".new");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path); // as editors and certificate tools replace files
}

TEST_F(TlsIdentityServiceTest, FollowsTheAdministratorsFilesAndKeepsTheLastGoodPair) {
    start();
    auto identity = current();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->source, tls::TlsIdentity::Source::machine);
    const std::string machinePin = pinOfFile(machineDirectory / "ca.crt");
    EXPECT_EQ(identity->pin.text(), machinePin);
    const auto caDer = tls::certificateDer(
        tls::readCertificates(readFile(machineDirectory / "ca.crt"))->front().get());
    EXPECT_EQ(identity->authorityDer, caDer);
    EXPECT_EQ(changes.load(), 1);

    // An administrator's chain (its certificate, then its root) and key arrive.
    const auto now = timekeeper->now().wall;
    const auto rootKey = tls::generateKey();
    const auto root = tls::makeAuthorityCertificate(rootKey.get(), "corp", {"corp.example"},
                                                    now - std::chrono::days(1));
    const auto key = tls::generateKey();
    const auto leaf =
        tls::issueServerCertificate(root.get(), rootKey.get(), key.get(),
                                    {{"desk.corp.example"}, {}}, now - std::chrono::days(1));
    fs::create_directories(administratorDirectory);
    write(administratorDirectory / "key.pem", tls::privateKeyPem(key.get()));
    write(administratorDirectory / "cert.pem",
          tls::certificatePem(leaf.get()) + tls::certificatePem(root.get()));
    ASSERT_TRUE(waitUntil(
        [&] { return current()->source == tls::TlsIdentity::Source::administrator; }, deadline));
    identity = current();
    EXPECT_EQ(identity->pin.text(), pinOfFile(administratorDirectory / "cert.pem"));
    EXPECT_EQ(identity->authorityDer, tls::certificateDer(root.get()));
    EXPECT_EQ(X509_cmp(presented(*identity), leaf.get()), 0);
    EXPECT_TRUE(logged("Using the administrator's TLS certificate for desk.corp.example"));

    // A key of another certificate: refused with one line, the pair in force stays.
    const auto otherKey = tls::generateKey();
    write(administratorDirectory / "key.pem", tls::privateKeyPem(otherKey.get()));
    ASSERT_TRUE(waitUntil(
        [&] { return logged("Warning: refused the administrator's TLS certificate"); }, deadline));
    EXPECT_EQ(current(), identity);
    const auto messages = readLogMessages(logs);
    const auto refusal = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("Warning: refused the administrator's TLS certificate");
    });
    EXPECT_TRUE(refusal->ends_with("; keeping the one in force")) << *refusal;
    // No key material in the log.
    for (const auto& message : messages)
        EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;

    // The right key again, and the certificate without its root: no CA to hand out.
    write(administratorDirectory / "key.pem", tls::privateKeyPem(key.get()));
    write(administratorDirectory / "cert.pem", tls::certificatePem(leaf.get()));
    ASSERT_TRUE(waitUntil([&] { return current()->authorityDer.empty(); }, deadline));
    EXPECT_EQ(current()->source, tls::TlsIdentity::Source::administrator);

    // The pair removed: the machine CA again, the same one as before.
    fs::remove(administratorDirectory / "cert.pem");
    fs::remove(administratorDirectory / "key.pem");
    ASSERT_TRUE(waitUntil([&] { return current()->source == tls::TlsIdentity::Source::machine; },
                          deadline));
    EXPECT_EQ(current()->pin.text(), machinePin);
    EXPECT_TRUE(logged("The administrator's TLS certificate was removed; using the machine CA"));
}

TEST_F(TlsIdentityServiceTest, NewAddressesAndRenewalBringANewCertificateUnderTheSameCa) {
    start();
    const auto first = current();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(carries(*first, "192.168.1.20"));
    EXPECT_FALSE(carries(*first, "10.9.8.7"));

    // A report without a change of names changes nothing.
    reportAddressChange();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(current(), first);

    setAddresses({ip::make_address("192.168.1.20"), ip::make_address("10.9.8.7")});
    reportAddressChange();
    ASSERT_TRUE(waitUntil([&] { return carries(*current(), "10.9.8.7"); }, deadline));
    const auto second = current();
    EXPECT_EQ(second->pin, first->pin);
    EXPECT_EQ(changes.load(), 2);

    // A year on, 29 days before it expires, the certificate is issued again by itself.
    timekeeper->advance(std::chrono::days(368));
    ASSERT_TRUE(waitUntil([&] { return current() != second; }, deadline));
    const auto renewed = current();
    EXPECT_EQ(renewed->pin, first->pin);
    EXPECT_GT(renewed->certificateExpiry, second->certificateExpiry + std::chrono::days(300));
    EXPECT_TRUE(carries(*renewed, "10.9.8.7"));
}

TEST_F(TlsIdentityServiceTest, AStateDirectoryThatCannotBeWrittenIsSaidOnceAndTlsStillWorks) {
    // A file where the state directory should be.
    fs::create_directories(base / "state");
    fs::remove_all(machineDirectory);
    writeFile(machineDirectory, "not a directory");
    start();
    ASSERT_NE(current(), nullptr);
    const auto messages = readLogMessages(logs);
    EXPECT_EQ(
        std::count_if(messages.begin(), messages.end(),
                      [](const std::string& m) { return m.starts_with("Warning: cannot store "); }),
        1);
}

} // namespace
} // namespace orv::test
