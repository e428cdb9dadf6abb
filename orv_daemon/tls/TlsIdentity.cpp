#include "tls/TlsIdentity.hpp"

#include <stdexcept>

namespace orv::tls {

namespace {

constexpr const char* tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* tls13Ciphersuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* groups = "X25519:P-256";

// The protocol offered over ALPN, in its wire form (length-prefixed).
constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, http11, sizeof http11, offered,
                              offeredLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK; // nothing in common: go on without ALPN
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + lastOpenSslError());
}

} // namespace

std::string_view sourceName(TlsIdentity::Source source) {
    switch (source) {
    case TlsIdentity::Source::machine:
        return "machine";
    case TlsIdentity::Source::administrator:
        return "administrator";
    }
    return "machine";
}

std::shared_ptr<boost::asio::ssl::context> makeServerContext(const CertificateChain& chain,
                                                             EVP_PKEY* key) {
    if (chain.empty())
        throw std::runtime_error("no certificate");
    SslContextHandle handle(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = handle.get();
    if (context == nullptr)
        fail("cannot make a TLS context");
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1)
        fail("cannot limit the TLS versions");
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
    if (SSL_CTX_set_cipher_list(context, tls12Ciphers) != 1 ||
        SSL_CTX_set_ciphersuites(context, tls13Ciphersuites) != 1)
        fail("cannot set the cipher suites");
    if (SSL_CTX_set1_groups_list(context, groups) != 1)
        fail("cannot set the key exchange groups");
    // Resumption by stateless tickets only: no server-side cache whose lock every I/O thread
    // would share. One ticket per handshake is enough for a client that reconnects.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(context, 1);
    SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);

    if (SSL_CTX_use_certificate(context, chain.front().get()) != 1)
        fail("the certificate is refused");
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1)
            fail("a certificate of the chain is refused");
    if (SSL_CTX_use_PrivateKey(context, key) != 1)
        fail("the key is refused");
    if (SSL_CTX_check_private_key(context) != 1)
        fail("the key does not belong to the certificate");
    return std::make_shared<boost::asio::ssl::context>(handle.release());
}

} // namespace orv::tls
