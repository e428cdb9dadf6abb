#include "HttpExchange.hpp"

#include <OrvaneShared/Constants.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>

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

http::request<http::string_body> makeRequest(const HttpJob& job, const ApiRequest& request) {
    http::request<http::string_body> message;
    message.method_string(request.method);
    message.target(request.path);
    message.version(11);
    message.set(http::field::host, hostAndPort(job.host, job.port));
    message.set(http::field::user_agent, "orvane/" + std::string(AppConstants::version));
    message.set(http::field::accept, "application/json");
    message.set(http::field::connection, "close");
    if (request.needsPassword && job.password)
        message.set(http::field::authorization, "Bearer " + *job.password);
    if (request.jsonBody) {
        message.set(http::field::content_type, "application/json");
        message.body() = *request.jsonBody;
    }
    message.prepare_payload();
    return message;
}

asio::awaitable<void> runJob(const HttpJob& job, const HttpTimeouts& timeouts,
                             HttpJobResult& result) {
    const auto executor = co_await asio::this_coro::executor;
    for (const ApiRequest& request : job.requests) {
        beast::error_code error;
        beast::tcp_stream stream(executor);
        // The lookup of a name counts towards connecting; an address needs none.
        stream.expires_after(timeouts.connect);
        tcp::resolver resolver(executor);
        tcp::resolver::results_type endpoints;
        const std::string port = std::to_string(job.port);
        if (isAddress(job.host)) {
            endpoints = co_await resolver.async_resolve(
                job.host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                asio::redirect_error(asio::use_awaitable, error));
        } else {
            // The server listens on IPv4 only.
            endpoints = co_await resolver.async_resolve(
                tcp::v4(), job.host, port, tcp::resolver::numeric_service,
                asio::redirect_error(asio::use_awaitable, error));
        }
        if (error) {
            result.noAnswer = reasonOf(error, timeouts.connect);
            result.lookupFailed = true;
            co_return;
        }
        co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            result.noAnswer = reasonOf(error, timeouts.connect);
            co_return;
        }

        stream.expires_after(timeouts.answer);
        auto message = makeRequest(job, request);
        co_await http::async_write(stream, message,
                                   asio::redirect_error(asio::use_awaitable, error));
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxAnswerSize);
        if (!error)
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            result.noAnswer = error == http::error::end_of_stream
                                  ? std::string("the connection was closed without an answer")
                                  : reasonOf(error, timeouts.answer);
            co_return;
        }
        const auto& response = parser.get();
        result.answers.push_back(
            {static_cast<int>(response.result_int()), response.body(), retryAfter(response)});
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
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
