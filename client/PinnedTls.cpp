#include "PinnedTls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace orv::client {

namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// The server certificate, then the rest of the chain without it.
std::vector<X509*> certificates(X509* server, STACK_OF(X509) * chain) {
    std::vector<X509*> all{server};
    const int count = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(chain, i);
        if (X509_cmp(certificate, server) != 0)
            all.push_back(certificate);
    }
    return all;
}

bool isMachineCa(X509* certificate) {
    return X509_check_issued(certificate, certificate) == X509_V_OK &&
           X509_check_ca(certificate) >= 1 &&
           X509_get_ext_by_NID(certificate, NID_name_constraints, -1) >= 0;
}

int verifyPeer(X509_STORE_CTX* store, void* argument) {
    auto* check = static_cast<TlsCheck*>(argument);
    X509* server = X509_STORE_CTX_get0_cert(store);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    if (server == nullptr) {
        check->failure = "presents no certificate";
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    check->presented = presentedPin(server, chain);
    const KeyPin expected = check->expected.value_or(*check->presented);
    const auto verified = verifyAgainstPin(server, chain, expected);
    if (!verified) {
        check->failure = verified.error();
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

} // namespace

KeyPin pinOfCertificate(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (length <= 0)
        return KeyPin::ofSubjectPublicKeyInfo({});
    const KeyPin pin = KeyPin::ofSubjectPublicKeyInfo({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    return pin;
}

KeyPin presentedPin(X509* server, STACK_OF(X509) * chain) {
    const auto all = certificates(server, chain);
    if (all.size() > 1 && isMachineCa(all.back()))
        return pinOfCertificate(all.back());
    return pinOfCertificate(server);
}

std::expected<void, std::string> verifyAgainstPin(X509* server, STACK_OF(X509) * chain,
                                                  const KeyPin& pin,
                                                  std::optional<std::time_t> at) {
    X509* anchor = nullptr;
    for (X509* certificate : certificates(server, chain)) {
        if (pinOfCertificate(certificate) == pin) {
            anchor = certificate;
            break;
        }
    }
    if (anchor == nullptr)
        return std::unexpected("presents another key (code " +
                               presentedPin(server, chain).shortCode() + ")");

    std::unique_ptr<X509_STORE, StoreFree> trusted(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreFree> context(X509_STORE_CTX_new());
    if (!trusted || !context || X509_STORE_add_cert(trusted.get(), anchor) != 1 ||
        X509_STORE_CTX_init(context.get(), trusted.get(), server, chain) != 1)
        return std::unexpected(std::string("the certificate could not be checked"));
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    // The pinned certificate is the one anchor, wherever it stands in the chain.
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    if (at)
        X509_VERIFY_PARAM_set_time(parameters, *at);
    if (X509_verify_cert(context.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(context.get());
        return std::unexpected(std::string(X509_verify_cert_error_string(error)));
    }
    return {};
}

void configurePinnedClient(SSL_CTX* context, TlsCheck* check) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyPeer, check);
}

} // namespace orv::client
