// How orvane trusts a server's certificate: a chain verifies up to the pinned key or not at
// all, whatever else it carries, and over a real TLS connection nothing of a request leaves
// before the server has proven its key.
#include "PinnedTls.hpp"
#include "HttpExchange.hpp"
#include "TestCertificates.hpp"
#include "TlsTestServer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace {

using namespace orv::client;
using namespace orv::test;
using namespace std::chrono_literals;

struct StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using Stack = std::unique_ptr<STACK_OF(X509), StackFree>;

// The chain as a server sends it: its certificate, then the rest (not owned).
Stack chainOf(std::initializer_list<X509*> certificates) {
    Stack stack(sk_X509_new_null());
    for (X509* certificate : certificates)
        sk_X509_push(stack.get(), certificate);
    return stack;
}

orv::KeyPin pin(const TestCertificate& certificate) {
    return pinOfCertificate(certificate.certificate.get());
}

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":true}";

TEST(PinnedTlsTest, AChainIsTrustedOnlyUpToThePinnedKey) {
    const auto ca = makeMachineCa("desk");
    const auto server = makeServerCertificate(ca, "desk");
    // Another CA for the same names: what a man in the middle would make.
    const auto otherCa = makeMachineCa("desk");
    const auto impostor = makeServerCertificate(otherCa, "desk");
    CertificateOptions expired;
    expired.validFrom = -30L * 86400;
    expired.validUntil = -86400;
    CertificateOptions early;
    early.validFrom = 86400;
    CertificateOptions clientOnly;
    clientOnly.extendedKeyUsage = "clientAuth";
    CertificateOptions elsewhere;
    elsewhere.subjectAltNames = {"DNS:example.com"};
    const auto expiredServer = makeServerCertificate(ca, "desk", expired);
    const auto earlyServer = makeServerCertificate(ca, "desk", early);
    const auto clientServer = makeServerCertificate(ca, "desk", clientOnly);
    const auto elsewhereServer = makeServerCertificate(ca, "desk", elsewhere);
    const auto expiredCa = makeMachineCa("desk", -60);
    const auto underExpiredCa = makeServerCertificate(expiredCa, "desk");
    // A certificate that is no CA but signs a server certificate all the same.
    CertificateOptions plain;
    plain.extendedKeyUsage = "serverAuth";
    const auto notACa = makeCertificate(plain);
    const auto underNotACa = makeServerCertificate(notACa, "desk");
    // An administrator's own certificate, from a CA the client knows nothing of: its own key
    // is the pin.
    const auto publicCa = makeCertificate([] {
        CertificateOptions options;
        options.ca = true;
        options.extendedKeyUsage.clear();
        return options;
    }());
    const auto adminServer = makeServerCertificate(publicCa, "desk");

    struct Case {
        const char* name;
        const TestCertificate* server;
        std::vector<X509*> rest;
        orv::KeyPin pin;
        std::string failure; // empty: accepted
    };
    const std::string otherKey = "presents another key (code " + pin(otherCa).shortCode() + ")";
    const Case cases[] = {
        {"the machine CA's chain", &server, {ca.certificate.get()}, pin(ca), ""},
        {"the server certificate pinned itself", &server, {ca.certificate.get()}, pin(server), ""},
        {"an administrator's certificate, its own key pinned",
         &adminServer,
         {publicCa.certificate.get()},
         pin(adminServer),
         ""},
        {"another CA for the same names",
         &impostor,
         {otherCa.certificate.get()},
         pin(ca),
         otherKey},
        // The real CA's certificate is public (GET /ca.crt): sent along, it proves nothing.
        {"the real CA's certificate beside another CA's server certificate",
         &impostor,
         {ca.certificate.get()},
         pin(ca),
         "unable to get local issuer certificate"},
        {"the real CA's certificate beside the other CA",
         &impostor,
         {otherCa.certificate.get(), ca.certificate.get()},
         pin(ca),
         "self-signed certificate in certificate chain"},
        {"an expired server certificate",
         &expiredServer,
         {ca.certificate.get()},
         pin(ca),
         "certificate has expired"},
        {"a server certificate not valid yet",
         &earlyServer,
         {ca.certificate.get()},
         pin(ca),
         "certificate is not yet valid"},
        {"an expired CA",
         &underExpiredCa,
         {expiredCa.certificate.get()},
         pin(expiredCa),
         "certificate has expired"},
        {"a signer that is no CA",
         &underNotACa,
         {notACa.certificate.get()},
         pin(notACa),
         "invalid CA certificate"},
        {"a certificate for clients only",
         &clientServer,
         {ca.certificate.get()},
         pin(ca),
         "unsuitable certificate purpose"},
        {"a name outside the CA's constraints",
         &elsewhereServer,
         {ca.certificate.get()},
         pin(ca),
         "permitted subtree violation"},
        {"the CA missing from the chain",
         &server,
         {},
         pin(ca),
         "presents another key (code " + pin(server).shortCode() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rest = chainOf({});
        for (X509* certificate : c.rest)
            sk_X509_push(rest.get(), certificate);
        const auto verified = verifyAgainstPin(c.server->certificate.get(), rest.get(), c.pin);
        EXPECT_EQ(verified ? std::string() : verified.error(), c.failure);
    }

    // Without a pin known, the chain stands for its machine CA, else for the server's own key.
    EXPECT_EQ(presentedPin(server.certificate.get(), chainOf({ca.certificate.get()}).get()),
              pin(ca));
    EXPECT_EQ(presentedPin(server.certificate.get(),
                           chainOf({server.certificate.get(), ca.certificate.get()}).get()),
              pin(ca));
    EXPECT_EQ(presentedPin(server.certificate.get(), chainOf({}).get()), pin(server));
    EXPECT_EQ(
        presentedPin(adminServer.certificate.get(), chainOf({publicCa.certificate.get()}).get()),
        pin(adminServer))
        << "a root without name constraints can vouch for any name: it is never the pin";
}

HttpJob tlsJob(std::uint16_t port, std::optional<orv::KeyPin> pinned) {
    return HttpJob{
        "127.0.0.1",       port, {{"POST", "/control/lock", std::nullopt, true}}, "s3cret pass",
        TlsPolicy{pinned}, {}};
}

TEST(PinnedTlsTest, NothingOfARequestLeavesBeforeTheServerProvedItsKey) {
    const auto ca = makeMachineCa("desk");
    const auto server = makeServerCertificate(ca, "desk");
    const auto otherCa = makeMachineCa("desk");
    const auto impostor = makeServerCertificate(otherCa, "desk");
    TlsTestServer real({server.certificate.get(), ca.certificate.get()}, server.key.get(),
                       okAnswer);
    TlsTestServer fake({impostor.certificate.get(), otherCa.certificate.get()}, impostor.key.get(),
                       okAnswer);

    const auto results = runHttpJobs({tlsJob(real.port(), pin(ca)), tlsJob(fake.port(), pin(ca))},
                                     HttpTimeouts{5s, 10s});
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].answers.size(), 1u) << results[0].noAnswer;
    EXPECT_EQ(results[0].answers[0].status, 200);
    EXPECT_EQ(results[0].presentedPin, pin(ca));
    ASSERT_EQ(real.requests().size(), 1u);
    EXPECT_NE(real.requests()[0].find("Authorization: Bearer s3cret pass\r\n"), std::string::npos)
        << real.requests()[0];

    EXPECT_TRUE(results[1].answers.empty());
    EXPECT_TRUE(results[1].wrongKey);
    EXPECT_FALSE(results[1].requestSent);
    EXPECT_EQ(results[1].presentedPin, pin(otherCa));
    EXPECT_EQ(results[1].noAnswer, "127.0.0.1:" + std::to_string(fake.port()) +
                                       " presents another key (code " + pin(otherCa).shortCode() +
                                       "); nothing was sent");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(fake.handshakes(), 0);
}

TEST(PinnedTlsTest, WhereTheRememberedPlaceIsNotTheServerItsOtherPlacesAreTried) {
    const auto ca = makeMachineCa("desk");
    const auto server = makeServerCertificate(ca, "desk");
    const auto otherCa = makeMachineCa("desk");
    const auto impostor = makeServerCertificate(otherCa, "desk");
    TlsTestServer fake({impostor.certificate.get(), otherCa.certificate.get()}, impostor.key.get(),
                       okAnswer);
    TlsTestServer real({server.certificate.get(), ca.certificate.get()}, server.key.get(),
                       okAnswer);
    std::uint16_t nobody = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        nobody = closed.local_endpoint().port();
    }
    auto job = tlsJob(nobody, pin(ca));
    job.requests.push_back({"GET", "/info/version", std::nullopt, false});
    job.alternatives = {{"127.0.0.1", fake.port()}, {"127.0.0.1", real.port()}};
    const auto results = runHttpJobs({job}, HttpTimeouts{5s, 10s});
    ASSERT_EQ(results[0].answers.size(), 2u) << results[0].noAnswer;
    EXPECT_EQ(results[0].answeredAt, Endpoint("127.0.0.1", real.port()));
    EXPECT_FALSE(results[0].wrongKey);
    EXPECT_EQ(real.requests().size(), 2u) << "both requests went to the server that proved it";
    EXPECT_TRUE(fake.requests().empty());

    // Pairing: no pin known yet, the key the chain stands for is learnt.
    const auto learnt = runHttpJobs({tlsJob(real.port(), std::nullopt)}, HttpTimeouts{5s, 10s});
    EXPECT_EQ(learnt[0].presentedPin, pin(ca));
    EXPECT_EQ(learnt[0].answers.size(), 1u) << learnt[0].noAnswer;
}

// A plain HTTP server where TLS is expected (an older daemon) gets the TLS greeting and
// nothing else.
TEST(PinnedTlsTest, APlainServerWhereTlsIsExpectedGetsNoRequest) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string received;
    std::thread plain([&] {
        boost::asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        char buffer[4096];
        boost::system::error_code error;
        const auto n = socket.read_some(boost::asio::buffer(buffer), error);
        received.assign(buffer, n);
        boost::asio::write(socket, boost::asio::buffer(okAnswer), error);
    });
    const auto ca = makeMachineCa("desk");
    const auto results =
        runHttpJobs({tlsJob(acceptor.local_endpoint().port(), pin(ca))}, HttpTimeouts{5s, 10s});
    plain.join();
    EXPECT_TRUE(results[0].answers.empty());
    EXPECT_FALSE(results[0].requestSent);
    EXPECT_TRUE(results[0].wrongKey);
    EXPECT_TRUE(results[0].noAnswer.starts_with(
        "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + " offers no TLS ("))
        << results[0].noAnswer;
    EXPECT_EQ(received.find("s3cret"), std::string::npos);
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos);
}

// A place that hangs up in the handshake without a byte (a server at its connection limit gives
// the handshake up for a newer client) is silent: no key was shown, so it is no wrong key.
TEST(PinnedTlsTest, AHandshakeCutOffIsSilenceNotAnotherKey) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::thread hangingUp([&] {
        boost::asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        char buffer[4096];
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(buffer), error); // the ClientHello, unanswered
        socket.close(error);
    });
    const auto ca = makeMachineCa("desk");
    const auto results =
        runHttpJobs({tlsJob(acceptor.local_endpoint().port(), pin(ca))}, HttpTimeouts{5s, 10s});
    hangingUp.join();
    EXPECT_TRUE(results[0].answers.empty());
    EXPECT_FALSE(results[0].requestSent);
    EXPECT_FALSE(results[0].wrongKey) << results[0].noAnswer;
    EXPECT_TRUE(
        results[0].noAnswer.starts_with("the connection was closed during the TLS handshake ("))
        << results[0].noAnswer;
}

} // namespace
