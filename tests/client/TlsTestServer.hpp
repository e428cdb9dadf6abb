// A TLS server on 127.0.0.1 for the client's tests: it presents the chain it is given (server
// certificate first), records every request it reads after a completed handshake, and answers
// each with the same bytes. One connection at a time, on a thread of its own.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace orv::test {

class TlsTestServer {
public:
    TlsTestServer(const std::vector<X509*>& chain, EVP_PKEY* key, std::string answer)
        : context_(boost::asio::ssl::context::tls_server), acceptor_(io_),
          answer_(std::move(answer)) {
        SSL_CTX* native = context_.native_handle();
        SSL_CTX_use_certificate(native, chain.front());
        for (std::size_t i = 1; i < chain.size(); ++i)
            SSL_CTX_add1_chain_cert(native, chain[i]);
        SSL_CTX_use_PrivateKey(native, key);
        using boost::asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        acceptor_.non_blocking(true);
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsTestServer() {
        stopping_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // What arrived after a completed handshake, one text per connection.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int handshakes() const { return handshakes_; }
    int refusedHandshakes() const { return refused_; }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{acceptor_.native_handle(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (error)
                continue;
            socket.non_blocking(false);
            // A client that never sends gives up the connection within a few seconds.
            timeval limit{5, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket),
                                                                          context_);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (error) {
                ++refused_;
                continue;
            }
            ++handshakes_;
            boost::asio::streambuf buffer;
            boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
            std::string received(boost::asio::buffers_begin(buffer.data()),
                                 boost::asio::buffers_end(buffer.data()));
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(received);
            }
            boost::asio::write(stream, boost::asio::buffer(answer_), error);
            stream.shutdown(error);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string answer_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::atomic<int> refused_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

} // namespace orv::test
