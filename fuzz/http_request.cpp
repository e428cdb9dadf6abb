// The request path in process: bytes as they would arrive on one connection go through Beast's
// parser with the server's limits and framing checks, then through the daemon's middleware
// chain (request logger, error handler, browser rule, password guard with its throttle,
// not-found answer) and router with the control page, request after request while the
// connection would stay open. The password guard
// is active with a stored hash that never verifies, so that no key derivation slows the run.
#include "core/ApplicationAuth.hpp"
#include "core/BrowserGuardMiddleware.hpp"
#include "core/LoginThrottle.hpp"
#include "core/NotFoundMiddleware.hpp"
#include "core/PublicRoutes.hpp"
#include "http/Application.hpp"
#include "http/RequestFraming.hpp"
#include "ui/ControlPage.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace {

// Runs the request's coroutine to its end here and now (the chain awaits nothing that is not
// already there in this harness: no derivation pool, no service).
template <class T> T runNow(boost::asio::awaitable<T> task) {
    static boost::asio::io_context context;
    auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
    context.restart();
    context.run();
    return result.get();
}

namespace bhttp = boost::beast::http;
using namespace orv;

struct Daemon {
    Daemon() : app(http::Environment("fuzzing")) {
        const auto directory = std::filesystem::temp_directory_path() /
                               ("orv-fuzz-http-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        ::setenv("ORV_CONFIG_DIR", directory.c_str(), 1);
        std::ofstream(directory / "api-auth.json")
            << R"({"passwordEnabled":true,"passwordHash":"!","passwordSalt":"!"})";
        store = std::make_shared<ApiAuthConfigStore>(nullptr);
        store->load();
        app.logger().setLevel(http::LogLevel::critical);
        app.storage().set<ApiAuthConfigStoreKey>(store);
        app.middleware().use<BrowserGuardMiddleware>(
            std::make_shared<const BrowserRequestPolicy>(
                5154, BrowserRequestPolicy::parseAllowedOrigins("http://dash.lan:8123").origins,
                [] {
                    return std::vector<std::string>{"studio", "studio.local"};
                }),
            nullptr);
        app.middleware().use<ControlAuthMiddleware>();
        app.middleware().use<NotFoundMiddleware>();
        registerPublicRoutes(app);
        registerControlPageRoutes(app);
        // Stands in for the control routes: reads its optional JSON body as they do.
        app.post("/control/keepawake", [](http::Request& request) {
            if (const auto body = request.jsonBody())
                (void)KeepAwakeDurationRequest::fromJSON(*body);
            return http::Response::json(http::Status::ok, StatusResponse(true));
        });
    }
    http::Application app;
    std::shared_ptr<ApiAuthConfigStore> store;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Daemon daemon;
    auto& app = daemon.app;
    const auto& config = app.serverConfiguration();
    // A fresh throttle for each input, so that one input's failures do not decide the next.
    app.storage().set<LoginThrottleKey>(std::make_shared<LoginThrottle>(nullptr));

    // The first byte chooses how the bytes arrive: in pieces of 1 to 256 bytes.
    if (size == 0)
        return 0;
    const std::size_t piece = std::size_t(data[0]) + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    boost::beast::flat_buffer buffer(http::readBufferLimit(config));
    auto refill = [&] {
        if (input.empty())
            return false;
        const auto room = buffer.max_size() - buffer.size();
        if (room == 0)
            return false; // the server answers 413/431 and closes here
        const auto n = std::min({piece, input.size(), room});
        const auto target = buffer.prepare(n);
        std::memcpy(target.data(), input.data(), n);
        buffer.commit(n);
        input.remove_prefix(n);
        return true;
    };

    for (int requests = 0; requests < 16; ++requests) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(config.maxHeaderSize));
        parser.body_limit(boost::none);
        bool headerChecked = false;
        bool bodyTooLarge = false;
        for (;;) {
            boost::system::error_code ec;
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (!ec && used == 0 && !parser.is_done())
                ec = bhttp::error::need_more; // nothing in the buffer the parser could take
            if (ec == bhttp::error::need_more) {
                if (!refill())
                    return 0; // the client stopped sending
                continue;
            }
            if (ec == bhttp::error::body_limit) {
                bodyTooLarge = true;
                break;
            }
            if (ec)
                return 0; // 400 and close
            if (parser.is_header_done() && !headerChecked) {
                headerChecked = true;
                if (http::framingError(parser.get()))
                    return 0;
                const auto length = parser.content_length();
                if (length && *length > config.maxBodySize) {
                    bodyTooLarge = true;
                    break;
                }
                parser.body_limit(static_cast<std::uint64_t>(config.maxBodySize));
                if (parser.get()[bhttp::field::expect] == "100-continue") {
                    http::RawRequest head;
                    head.base() = parser.get().base();
                    http::Request early(app, std::move(head));
                    if (app.checksBeforeBody(early) && runNow(app.checkBeforeBody(early)))
                        return 0; // refused before the body; closed
                }
            }
            if (parser.is_done())
                break;
        }
        const bool keepAlive = parser.get().keep_alive() && !bodyTooLarge;
        http::Request request(app, parser.release(), bodyTooLarge);
        const auto response = runNow(app.respond(request));
        if (response.statusCode() < 100 || response.statusCode() > 599)
            std::abort();
        if (!keepAlive)
            return 0;
    }
    return 0;
}
