#include "http/Environment.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

namespace orv::http {

namespace {

// CLI11's help with the serve command in the usage line and the description after it.
class ServeFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = "Usage: " + name + " [serve] [OPTIONS]\n";
        if (!app->get_description().empty()) {
            usage += "\n" + app->get_description() + "\n";
        }
        return usage;
    }
    std::string make_description(const CLI::App*) const override { return {}; }
};

} // namespace

int CommandLineError::report() const {
    auto& stream = exitCode == 0 ? std::cout : std::cerr;
    stream << message;
    if (!message.empty() && message.back() != '\n')
        stream << '\n';
    stream.flush();
    return exitCode;
}

std::expected<Environment, CommandLineError> Environment::detect(int argc, const char* const* argv,
                                                                 const CommandLineText& text) {
    // "serve" is the default command; accepting it as an optional first word keeps
    // `orv-daemon --port 8080` and `orv-daemon serve --port 8080` equivalent.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!args.empty() && args.front() == "serve")
        args.erase(args.begin());

    Environment environment;
    std::optional<std::string> envName;
    std::string program = argc > 0 && argv[0] ? argv[0] : "orv-daemon";
    if (auto slash = program.rfind('/'); slash != std::string::npos)
        program.erase(0, slash + 1);

    CLI::App app{text.description, program};
    app.formatter(std::make_shared<ServeFormatter>());
    if (!text.version.empty()) {
        app.set_version_flag("--version", text.version, "Print the version and exit");
    }
    if (!text.footer.empty()) {
        app.footer(text.footer);
    }
    app.add_option("-H,--hostname", environment.serve_.hostname, "Host name or address to bind to");
    app.add_option("-p,--port", environment.serve_.port, "TCP port to listen on");
    app.add_option("--io-threads", environment.serve_.ioThreads,
                   "I/O threads (default: one per processor this process may use)")
        ->check(CLI::Range(1u, 1024u));
    app.add_option("-e,--env", envName, "Environment name (selects .env.{NAME})");
    app.add_option("--log", environment.logLevel_,
                   "Console log level: trace, debug, info, notice, warning, error, critical");

    // CLI11 consumes the vector from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(error, out, err);
        CommandLineError failure;
        // One status for every kind of wrong command line, whatever CLI11 calls it.
        failure.exitCode = code == 0 ? 0 : 2;
        failure.message = out.str() + err.str();
        if (failure.message.empty())
            failure.message = error.what();
        return std::unexpected(std::move(failure));
    }

    if (envName && !envName->empty()) {
        environment.name_ = *envName;
    } else if (const char* fromVariable = std::getenv(nameVariable);
               fromVariable && *fromVariable) {
        environment.name_ = fromVariable;
    } else {
        environment.name_ = defaultName;
    }
    return environment;
}

} // namespace orv::http
