// The command line of the daemon and the environment name.
//
//     orv-daemon [serve] [--hostname H] [--port P] [--io-threads N] [--env NAME] [--log LEVEL]
//     orv-daemon --help | --version
//
// `serve` is the default (and only) command: it starts the HTTP server. `--hostname`/`-H` and
// `--port`/`-p` override the host and port that the program configured in
// `Application::serverConfiguration()`; `--io-threads` sets the number of I/O threads (by
// default one per processor the process may use); `--env`/`-e` names the environment (else the
// variable ORV_ENV, else "development"), which selects the ".env.{NAME}" file loaded when the
// `Application` is created; `--log` sets the console log level (see Logger.hpp).
//
// Typical start of a program:
//
//     auto environment = orv::http::Environment::detect(argc, argv);
//     if (!environment) return environment.error().report();      // message on stderr
//     if (auto failure = orv::http::ConsoleLog::bootstrap(*environment)) { ...stderr, exit 1 }
//     orv::http::Application app(std::move(*environment));      // loads the .env files
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orv::http {

// A command line that could not be parsed, or a request for help or the version. `report()`
// prints the message (help and version on stdout, errors on stderr) and returns the exit
// status to use: 0 for help and version, 2 for a wrong command line.
struct CommandLineError {
    std::string message;
    int exitCode = 2;

    int report() const;
};

// What a program says about itself in --help and --version. The help is: "Usage: PROGRAM
// [serve] [OPTIONS]", the description, the options, the footer. --version prints the line
// `version` (only offered when it is not empty).
struct CommandLineText {
    std::string description = "Serves the HTTP API.";
    std::string version;
    std::string footer;
};

// Options of the serve command; unset options keep the program's configuration.
struct ServeOptions {
    std::optional<std::string> hostname;
    std::optional<std::uint16_t> port;
    std::optional<unsigned> ioThreads;
};

class Environment {
public:
    // Environment variable that names the environment when no --env option is given.
    static constexpr const char* nameVariable = "ORV_ENV";
    static constexpr const char* defaultName = "development";

    // Parses the command line. argv[0] is the program name. --help and --version come back as
    // a CommandLineError with exit code 0 and the text to print on standard output.
    static std::expected<Environment, CommandLineError> detect(int argc, const char* const* argv,
                                                               const CommandLineText& text = {});

    // An environment with no command-line options, for tests and tools.
    explicit Environment(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    // The raw --log value, validated by ConsoleLog::bootstrap.
    const std::optional<std::string>& logLevel() const { return logLevel_; }
    const ServeOptions& serveOptions() const { return serve_; }

private:
    Environment() = default;

    std::string name_;
    std::optional<std::string> logLevel_;
    ServeOptions serve_;
};

} // namespace orv::http
