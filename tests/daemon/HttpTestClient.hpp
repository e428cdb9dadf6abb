// A small HTTP/1.1 client for in-process server tests: one TCP connection to 127.0.0.1, raw
// bytes out, parsed answers in, every operation bounded by a timeout so that a server fault
// fails the test instead of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

struct HttpAnswer {
    unsigned status = 0;
    boost::beast::http::fields headers;
    std::string body;
    unsigned version = 11;

    std::string header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    bool hasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
    boost::json::value json() const { return boost::json::parse(body); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpTestClient {
public:
    // `source`: the client's own address (any of 127.0.0.0/8), so that tests can play several
    // clients.
    explicit HttpTestClient(std::uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60),
                            std::string_view source = "127.0.0.1")
        : stream_(io_), timeout_(timeout) {
        stream_.socket().open(boost::asio::ip::tcp::v4());
        stream_.socket().bind(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(std::string(source)), 0));
        stream_.expires_after(timeout_);
        boost::system::error_code result = boost::asio::error::would_block;
        stream_.async_connect(
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
            [&](boost::system::error_code ec) { result = ec; });
        run();
        if (result)
            throw std::runtime_error("connect failed: " + result.message());
    }

    // Builds and sends one request. Content-Length is added when a body is given and the
    // headers do not say otherwise.
    void send(std::string_view method, std::string_view target, const HeaderList& headers = {},
              std::optional<std::string> body = std::nullopt, std::string_view version = "1.1") {
        std::string text;
        text += method;
        text += ' ';
        text += target;
        text += " HTTP/";
        text += version;
        text += "\r\nHost: 127.0.0.1\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : headers) {
            text += name + ": " + value + "\r\n";
            if (boost::beast::iequals(name, "Content-Length") ||
                boost::beast::iequals(name, "Transfer-Encoding"))
                hasLength = true;
        }
        if (body && !hasLength)
            text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        text += "\r\n";
        if (body)
            text += *body;
        sendRaw(text);
    }

    void sendRaw(std::string_view bytes) {
        stream_.expires_after(timeout_);
        boost::system::error_code result = boost::asio::error::would_block;
        boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                 [&](boost::system::error_code ec, std::size_t) { result = ec; });
        run();
        if (result)
            throw std::runtime_error("write failed: " + result.message());
    }

    // Reads one answer; a HEAD answer has no body whatever its Content-Length says.
    HttpAnswer read(bool forHead = false) {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(bodyLimit_);
        parser.skip(forHead);
        stream_.expires_after(timeout_);
        boost::system::error_code result = boost::asio::error::would_block;
        boost::beast::http::async_read(
            stream_, buffer_, parser,
            [&](boost::system::error_code ec, std::size_t) { result = ec; });
        run();
        if (result)
            throw std::runtime_error("read failed: " + result.message());
        auto message = parser.release();
        HttpAnswer answer;
        answer.status = message.result_int();
        answer.version = message.version();
        answer.headers = message.base();
        answer.body = std::move(message.body());
        return answer;
    }

    HttpAnswer request(std::string_view method, std::string_view target,
                       const HeaderList& headers = {},
                       std::optional<std::string> body = std::nullopt) {
        send(method, target, headers, std::move(body));
        return read(method == "HEAD");
    }

    // Largest answer body `read` accepts (1 MiB unless set).
    void setBodyLimit(std::size_t limit) { bodyLimit_ = limit; }

    // True when the server closed the connection (end of stream or reset) within the
    // timeout, with no further bytes arriving first.
    bool closedByServer(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        if (buffer_.size() > 0)
            return false;
        stream_.expires_after(within);
        char byte = 0;
        boost::system::error_code result = boost::asio::error::would_block;
        std::size_t got = 0;
        stream_.async_read_some(boost::asio::buffer(&byte, 1),
                                [&](boost::system::error_code ec, std::size_t n) {
                                    result = ec;
                                    got = n;
                                });
        run();
        if (got > 0)
            return false;
        return result == boost::asio::error::eof || result == boost::asio::error::connection_reset;
    }

private:
    void run() {
        io_.restart();
        io_.run();
    }

    boost::asio::io_context io_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::chrono::milliseconds timeout_;
    std::size_t bodyLimit_ = 1024 * 1024;
};

} // namespace orv::test
