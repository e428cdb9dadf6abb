#include "HttpExchange.hpp"

#include "PinnedTls.hpp"

#include <OrvaneShared/Constants.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <type_traits>
#include <variant>

namespace orv::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Far more than any answer of the API.
constexpr std::size_t maxAnswerSize = 1024 * 1024;

std::string secondsText(std::chrono::milliseconds time) {
    const auto tenths = time.count() / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        text += "." + std::to_string(tenths % 10);
    return text + " s";
}

std::string reasonOf(const beast::error_code& error, std::chrono::milliseconds limit) {
    if (error == beast::error::timeout)
        return "timed out after " + secondsText(limit);
    std::string text = error.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

bool isAddress(const std::string& host) {
    beast::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

std::optional<std::int64_t> retryAfter(const http::response<http::string_body>& response) {
    const auto field = response[http::field::retry_after];
    if (field.empty() || field.size() > 9 ||
        !std::all_of(field.begin(), field.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(std::string(field));
}

http::request<http::string_body> makeRequest(const HttpJob& job, const Endpoint& endpoint,
                                             const ApiRequest& request) {
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(request.path);
    message.version(11);
    message.set(http::field::host, hostAndPort(endpoint.first, endpoint.second));
    message.set(http::field::user_agent, "orvane/" + std::string(AppConstants::version));
    message.set(http::field::accept, "application/json");
    message.set(http::field::connection, "close");
    if (request.needsPassword && job.credential)
        message.set(http::field::authorization, "Bearer " + *job.credential);
    if (request.jsonBody) {
        message.set(http::field::content_type, "application/json");
        message.body() = *request.jsonBody;
    }
    message.prepare_payload();
    return message;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One open connection to the server: plain, or TLS after a handshake that proved the key. Its
// parts never move (the verification callback holds the address of `check`).
struct Connection {
    TlsCheck check;
    std::unique_ptr<asio::ssl::context> context;
    std::variant<std::monostate, beast::tcp_stream, TlsStream> stream;

    beast::tcp_stream& tcp() {
        if (auto* tls = std::get_if<TlsStream>(&stream))
            return beast::get_lowest_layer(*tls);
        return std::get<beast::tcp_stream>(stream);
    }
};

// Why a place did not answer as the server.
struct Refusal {
    std::string reason;
    bool lookupFailed = false;
    bool wrongKey = false;
    std::optional<KeyPin> presented;
};

asio::awaitable<std::expected<std::unique_ptr<Connection>, Refusal>>
open(const HttpJob& job, const Endpoint& endpoint, const HttpTimeouts& timeouts) {
    const auto executor = co_await asio::this_coro::executor;
    beast::error_code error;
    auto connection = std::make_unique<Connection>();
    beast::tcp_stream tcp(executor);
    // The lookup of a name, the connection and the handshake count towards connecting.
    tcp.expires_after(timeouts.connect);
    tcp::resolver resolver(executor);
    tcp::resolver::results_type endpoints;
    const std::string port = std::to_string(endpoint.second);
    if (isAddress(endpoint.first)) {
        endpoints = co_await resolver.async_resolve(
            endpoint.first, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service,
            asio::redirect_error(asio::use_awaitable, error));
    } else {
        endpoints =
            co_await resolver.async_resolve(endpoint.first, port, tcp::resolver::numeric_service,
                                            asio::redirect_error(asio::use_awaitable, error));
    }
    if (error)
        co_return std::unexpected(Refusal{reasonOf(error, timeouts.connect), true, false, {}});
    co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(Refusal{reasonOf(error, timeouts.connect), false, false, {}});
    if (!job.tls) {
        connection->stream.emplace<beast::tcp_stream>(std::move(tcp));
        co_return connection;
    }

    connection->check.expected = job.tls->pin;
    connection->context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    configurePinnedClient(connection->context->native_handle(), &connection->check);
    auto& tls = connection->stream.emplace<TlsStream>(std::move(tcp), *connection->context);
    // The name a server with several certificates would choose by; an address is no name.
    if (!isAddress(endpoint.first))
        SSL_set_tlsext_host_name(tls.native_handle(), endpoint.first.c_str());
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        Refusal refusal;
        refusal.presented = connection->check.presented;
        if (!connection->check.failure.empty()) {
            refusal.wrongKey = true;
            refusal.reason = hostAndPort(endpoint.first, endpoint.second) + " " +
                             connection->check.failure + "; nothing was sent";
        } else if (error == beast::error::timeout) {
            refusal.reason = reasonOf(error, timeouts.connect);
        } else if (error == asio::ssl::error::stream_truncated || error == asio::error::eof ||
                   error == asio::error::connection_reset) {
            // Hung up before answering at all (a server at its connection limit gives up a
            // handshake for a newer client): silence, which proves nothing of its key.
            refusal.reason = "the connection was closed during the TLS handshake (" +
                             reasonOf(error, timeouts.connect) + ")";
        } else {
            // Anything but a TLS server on the other end (an older daemon answers plain HTTP
            // only): it proved no key either.
            refusal.wrongKey = true;
            refusal.reason = hostAndPort(endpoint.first, endpoint.second) + " offers no TLS (" +
                             reasonOf(error, timeouts.connect) + "); nothing was sent";
        }
        co_return std::unexpected(std::move(refusal));
    }
    co_return connection;
}

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, http::request<http::string_body>& message,
                               http::response_parser<http::string_body>& parser,
                               beast::error_code& error, bool& sent) {
    beast::flat_buffer buffer;
    const std::size_t written = co_await http::async_write(
        stream, message, asio::redirect_error(asio::use_awaitable, error));
    sent = written > 0;
    if (!error)
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, error));
}

asio::awaitable<void> runJob(const HttpJob& job, const HttpTimeouts& timeouts,
                             HttpJobResult& result) {
    std::vector<Endpoint> places{{job.host, job.port}};
    for (const auto& alternative : job.alternatives) {
        if (std::find(places.begin(), places.end(), alternative) == places.end())
            places.push_back(alternative);
    }
    std::optional<std::size_t> server; // the place that answered as the server
    for (const ApiRequest& request : job.requests) {
        std::unique_ptr<Connection> connection;
        std::optional<Refusal> refused;
        for (std::size_t i = server.value_or(0); i < places.size() && !connection; ++i) {
            auto opened = co_await open(job, places[i], timeouts);
            if (opened) {
                connection = std::move(*opened);
                server = i;
                result.answeredAt = places[i];
                result.presentedPin = connection->check.presented;
            } else if (!refused || (opened.error().wrongKey && !refused->wrongKey)) {
                // A place that answers with another key says more than one that is silent.
                refused = std::move(opened.error());
            }
            if (server && !connection)
                break; // the server's own place failed this time: no other is tried now
        }
        if (!connection) {
            result.noAnswer = refused->reason;
            result.lookupFailed = refused->lookupFailed;
            result.wrongKey = refused->wrongKey;
            if (!result.presentedPin)
                result.presentedPin = refused->presented;
            co_return;
        }

        connection->tcp().expires_after(timeouts.answer);
        auto message = makeRequest(job, places[*server], request);
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxAnswerSize);
        beast::error_code error;
        bool sent = false;
        co_await std::visit(
            [&](auto& stream) -> asio::awaitable<void> {
                if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>)
                    co_return;
                else
                    co_await exchange(stream, message, parser, error, sent);
            },
            connection->stream);
        result.requestSent = result.requestSent || sent;
        if (error) {
            result.noAnswer =
                error == http::error::end_of_stream || error == asio::ssl::error::stream_truncated
                    ? std::string("the connection was closed without an answer")
                    : reasonOf(error, timeouts.answer);
            co_return;
        }
        const auto& response = parser.get();
        result.answers.push_back(
            {static_cast<int>(response.result_int()), response.body(), retryAfter(response)});
        beast::error_code ignored;
        connection->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
}

} // namespace

std::string hostAndPort(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<HttpJobResult> runHttpJobs(const std::vector<HttpJob>& jobs,
                                       const HttpTimeouts& timeouts) {
    std::vector<HttpJobResult> results(jobs.size());
    asio::io_context context(1);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        asio::co_spawn(context, runJob(jobs[i], timeouts, results[i]), asio::detached);
    context.run();
    return results;
}

} // namespace orv::client
