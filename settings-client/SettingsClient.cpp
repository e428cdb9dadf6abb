#include "SettingsClient.hpp"

#include "DaemonStatus.hpp"
#include "SettingsBuild.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/DeviceTokenFile.hpp>
#include <OrvaneShared/PasswordInput.hpp>
#include <OrvaneShared/PrivilegedHelperClient.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* program = "orvane-settings";
constexpr const char* systemctlPath = "/bin/systemctl";

std::string unitName() {
    return std::string(LaunchdIdentifiers::daemonLabel) + ".service";
}

// The helper's error record as a sentence for the user.
std::string describe(const HelperErrorRecord& error) {
    if (error.domain == HelperProtocol::helperErrorDomain &&
        error.code == static_cast<std::int64_t>(HelperErrorCode::launchctlFailed)) {
        return error.description.empty() ? "systemctl failed without a message"
                                         : "systemctl: " + error.description;
    }
    return error.description + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// Output of a command run without privileges; empty when it cannot run or fails.
std::optional<std::string> commandOutput(const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (spawned != 0) {
        return std::nullopt;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// How long status waits for each answer of the daemon. A password check runs at low priority
// in the daemon, so on a busy machine it may take seconds.
constexpr std::chrono::seconds answerTimeout{15};

// Whether avahi-daemon, which publishes the daemon on the network, takes requests.
bool avahiDaemonRunning() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/run/avahi-daemon/socket", sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

// Why the password file cannot go into `directory` without the privileged helper, if it
// cannot: the directory must be the user's own, or not exist yet (it is then made for them).
std::optional<std::string> notOwnDirectory(const fs::path& directory) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            return directory.string() + " is not a directory";
        }
        if (status.st_uid != ::geteuid()) {
            return directory.string() + " belongs to uid " + std::to_string(status.st_uid) +
                   ", not to you (the daemon's own directory is written through the privileged "
                   "helper: leave out --config-dir)";
        }
        return std::nullopt;
    }
    if (errno != ENOENT) {
        return "cannot use " + directory.string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

// Writes DIR/api-auth.json as the daemon's store writes it (atomically, mode 0600), without
// the privileged helper; ends the paired devices' tokens in DIR first, unless `keepDevices`.
int writePasswordFileYourself(const ApiAuthConfig& config, const fs::path& directory,
                              bool keepDevices, const char* done, std::ostream& out,
                              std::ostream& err) {
    if (const auto problem = notOwnDirectory(directory)) {
        err << program << ": " << *problem << "; nothing was changed\n";
        return exitOperationFailed;
    }
    if (!keepDevices) {
        if (const auto ended = DeviceTokenFile::endAll(directory); !ended) {
            err << program << ": " << ended.error() << "; nothing was changed\n";
            return exitOperationFailed;
        }
    }
    const fs::path file = directory / "api-auth.json";
    if (auto written = ApiAuthConfigWriter::write(config, file); !written) {
        err << program << ": cannot write " << file.string() << ": " << written.error().message()
            << "; nothing was changed\n";
        return exitOperationFailed;
    }
    out << done << " (" << file.string() << ")\n";
    return exitSuccess;
}

std::string property(const std::string& output, const std::string& name) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(name + "=")) {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

} // namespace

SettingsClient::SettingsClient(fs::path socket, std::ostream& out, std::ostream& err)
    : socket_(std::move(socket)), out_(out), err_(err) {}

int SettingsClient::run(const Command& command) {
    switch (command.action) {
    case Action::help:
        out_ << usageText(program);
        return exitSuccess;
    case Action::version:
        out_ << AppConstants::versionText(program) << "\n";
        return exitSuccess;
    case Action::install:
        return install(command.bundlePath);
    case Action::uninstall:
        return uninstall();
    case Action::status:
        return status();
    case Action::setPassword:
        return setPassword(command.passwordFromStdin, command.keepDevices, command.configDirectory);
    case Action::clearPassword:
        return clearPassword(command.configDirectory);
    case Action::listTokens:
        return listTokens(command.configDirectory);
    case Action::revokeToken:
        return revokeToken(command.deviceName, command.configDirectory);
    }
    return exitUsage;
}

namespace {

void reportUnreachable(const fs::path& socket, const std::error_code& error, std::ostream& err) {
    err << program << ": cannot reach the privileged helper at " << socket.string() << ": "
        << error.message() << "\n";
    if (error == std::errc::permission_denied) {
        err << program << ": only root and members of the group '" << SettingsBuild::adminGroup
            << "' may use it\n";
    } else if (error == std::errc::no_such_file_or_directory ||
               error == std::errc::connection_refused) {
        err << program << ": is the orvane-server package installed and "
            << "io.orvane.orvane.server.privileged-helper.socket active?\n";
    }
}

// Runs one request over a fresh connection and reports the outcome; exit status.
template <class Request>
int callHelper(const fs::path& socket, std::ostream& err, const char* what, Request&& request) {
    auto client = PrivilegedHelperClient::connect(socket);
    if (!client) {
        reportUnreachable(socket, client.error(), err);
        return exitHelperUnreachable;
    }
    auto reply = request(*client);
    if (!reply) {
        err << program << ": " << what << " failed: " << reply.error().message() << "\n";
        if (reply.error() == HelperClientError::noReply) {
            err << program << ": the helper answers only root and members of the group '"
                << SettingsBuild::adminGroup << "' running " << SettingsBuild::clientPath << "\n";
        }
        return exitHelperUnreachable;
    }
    if (*reply) {
        err << program << ": " << what << " failed: " << describe(**reply) << "\n";
        return exitOperationFailed;
    }
    return exitSuccess;
}

} // namespace

int SettingsClient::install(const std::string& bundlePath) {
    const fs::path given =
        bundlePath.empty() ? fs::path(SettingsBuild::bundlePath) : fs::path(bundlePath);
    // The helper follows no symbolic link on the way to the bundle: it gets the real path.
    std::error_code ec;
    const fs::path bundle = fs::canonical(given, ec);
    if (ec) {
        err_ << program << ": install failed: ";
        if (ec == std::errc::no_such_file_or_directory) {
            err_ << "the bundle path " << given.string() << " does not exist\n";
        } else {
            err_ << "cannot resolve the bundle path " << given.string() << ": " << ec.message()
                 << "\n";
        }
        return exitOperationFailed;
    }
    const int result = callHelper(socket_, err_, "install", [&](PrivilegedHelperClient& client) {
        return client.installService(bundle.string());
    });
    if (result == exitSuccess) {
        out_ << "Installed the daemon from " << bundle.string() << " into "
             << LaunchdIdentifiers::installDirectory << "; " << unitName()
             << " is enabled and started.\n";
    }
    return result;
}

int SettingsClient::uninstall() {
    const int result = callHelper(socket_, err_, "uninstall", [](PrivilegedHelperClient& client) {
        return client.uninstallService();
    });
    if (result == exitSuccess) {
        out_ << "Removed the daemon and " << unitName() << "; the password file in "
             << Paths::appSupportDirectory().string() << " and the logs in "
             << Paths::logsDirectory().string() << " are kept.\n";
    }
    return result;
}

int SettingsClient::status() {
    const fs::path installed =
        fs::path(LaunchdIdentifiers::installDirectory) / LaunchdIdentifiers::daemonBinaryName;
    std::error_code ec;
    out_ << "Daemon:     "
         << (fs::exists(installed, ec) ? "installed in " + installed.parent_path().string()
                                       : std::string("not installed"))
         << "\n";

    out_ << "Service:    " << unitName() << ": ";
    const auto shown =
        commandOutput({systemctlPath, "show", "--property=LoadState", "--property=ActiveState",
                       "--property=UnitFileState", "--property=Environment", unitName()});
    if (!shown) {
        out_ << "unknown (systemctl could not tell)\n";
    } else {
        const std::string load = property(*shown, "LoadState");
        const std::string active = property(*shown, "ActiveState");
        const std::string enabled = property(*shown, "UnitFileState");
        if (load.empty() || load == "not-found") {
            out_ << "not loaded\n";
        } else {
            out_ << active << (enabled.empty() ? "" : ", " + enabled) << "\n";
        }
    }

    // The settings systemd starts the daemon with: its unit's Environment=, then its
    // environment file.
    std::optional<Environment> environmentFile;
    if (std::ifstream file{std::string(daemonEnvironmentFile)}) {
        environmentFile = parseEnvironmentFile(
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
    }
    const DaemonSettings settings =
        resolveSettings(parseUnitEnvironment(shown ? property(*shown, "Environment") : ""),
                        environmentFile, daemonEnvironmentFile);
    const std::string port = std::to_string(settings.port);

    const auto version = httpGet(settings.port, "/info/version", std::nullopt, answerTimeout);
    const auto versionBody = version && version->status == 200
                                 ? APIJSON::decoder().decode<VersionResponse>(version->body)
                                 : std::unexpected(std::error_code());
    out_ << "Version:    "
         << (versionBody ? versionBody->version + " (the daemon answers on 127.0.0.1:" + port + ")"
                         : "unknown: the daemon does not answer on 127.0.0.1:" + port)
         << "\n";

    out_ << "Port:       " << port << " (" << settings.portSource << ")";
    if (settings.badPort) {
        out_ << "; ORV_PORT=" << *settings.badPort << " is not a port";
    }
    out_ << "\n";

    // The daemon listens on every address of the machine; the URLs name the IPv4 ones.
    std::vector<std::string> urls{"http://127.0.0.1:" + port + "/"};
    for (const auto& address : localIPv4Addresses()) {
        urls.push_back("http://" + address + ":" + port + "/");
    }
    const bool responderRunning = avahiDaemonRunning();
    const bool advertised = !settings.advertisingDisabled && responderRunning;
    if (advertised) {
        urls.push_back("http://" + hostName() + ".local:" + port + "/");
    }
    out_ << "URLs:      ";
    for (const auto& url : urls) {
        out_ << " " << url;
    }
    out_ << "\n";

    out_ << "Advertised: ";
    if (settings.advertisingDisabled) {
        out_ << "no (ORV_MDNS_DISABLED=1)\n";
    } else if (!responderRunning) {
        out_ << "no: avahi-daemon is not running (the daemon publishes once it is)\n";
    } else {
        out_ << "yes, as \"" << AppConstants::mdnsServiceName << "\" ("
             << AppConstants::mdnsServiceType << ") through avahi-daemon\n";
    }

    // What the running daemon says about its TLS: the mode, the code to compare with what a
    // client shows when it pairs, and the certificate's expiry.
    const auto tls = versionBody ? httpGet(settings.port, "/info/tls", std::nullopt, answerTimeout)
                                 : std::nullopt;
    const auto tlsLines = describeTls(
        tls, (advertised ? hostName() + ".local" : std::string("127.0.0.1")) + ":" + port);
    for (const auto& [label, text] : tlsLines) {
        out_ << label << std::string(label.size() < 12 ? 12 - label.size() : 1, ' ') << text
             << "\n";
    }
    const bool tlsRequired = tls && tls->status == 200 && parseTlsAnswer(tls->body) &&
                             parseTlsAnswer(tls->body)->mode == "required";

    out_ << "Log:        " << Paths::workerLogFile(std::chrono::system_clock::now()).string()
         << " (one file a day)\n";

    const char* passwordVariable = std::getenv("ORVANE_PASSWORD");
    std::optional<std::string> password;
    if (passwordVariable != nullptr && *passwordVariable != '\0') {
        password = passwordVariable;
    }
    if (tlsRequired) {
        // The password does not go over plain HTTP, not even to 127.0.0.1.
        out_ << "Keep-awake: unknown: ORV_TLS=required keeps the control API off plain HTTP, "
                "which status uses\n";
    } else {
        const auto info = versionBody
                              ? httpGet(settings.port, "/control/info", password, answerTimeout)
                              : std::nullopt;
        out_ << "Keep-awake: " << describeKeepAwake(info, password.has_value()) << "\n";
    }

    std::optional<std::string> mqttStatus;
    if (std::ifstream file{fs::path(settings.stateDirectory) / mqttStatusFileName}) {
        mqttStatus =
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    out_ << "MQTT:       " << describeMqttBridge(settings, mqttStatus, versionBody.has_value())
         << "\n";

    out_ << "Password:   ";
    const fs::path file = Paths::appSupportDirectory() / "api-auth.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            out_ << "not set (no " << file.string() << "): the control API is open\n";
        } else {
            out_ << "unknown (" << file.string() << " is readable by root only)\n";
        }
        return exitSuccess;
    }
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto config = APIJSON::decoder().decode<ApiAuthConfig>(content);
    if (!config) {
        out_ << "unusable (" << file.string() << ": " << config.error().message()
             << "): a daemon that starts now refuses every control request, a running one "
                "keeps what it had\n";
    } else if (config->isProtectionActive()) {
        out_ << "set: control requests need the password\n";
    } else {
        out_ << "not set: the control API is open\n";
    }
    return exitSuccess;
}

int SettingsClient::savePasswordFile(bool passwordEnabled, const std::string& password,
                                     bool keepDevices,
                                     const std::optional<std::string>& configDirectory,
                                     const char* done) {
    auto config = ApiAuthConfigWriter::makeConfig(passwordEnabled, password);
    if (!config) {
        err_ << program << ": " << config.error().message() << "; nothing was changed\n";
        return config.error() == ApiAuthSaveError::passwordTooShort ? exitPasswordRefused
                                                                    : exitOperationFailed;
    }
    if (configDirectory) {
        return writePasswordFileYourself(*config, *configDirectory, keepDevices, done, out_, err_);
    }
    auto bytes = APIJSON::encoder().encode(*config);
    if (!bytes) {
        err_ << program << ": cannot encode the password file: " << bytes.error().message() << "\n";
        return exitOperationFailed;
    }
    const int result =
        callHelper(socket_, err_, "saving the password file", [&](PrivilegedHelperClient& client) {
            return client.saveApiAuth(*bytes, keepDevices);
        });
    if (result == exitSuccess) {
        out_ << done << "\n";
    }
    return result;
}

int SettingsClient::setPassword(bool fromStdin, bool keepDevices,
                                const std::optional<std::string>& configDirectory) {
    // Find out first whether the file can be written at all, before asking for anything.
    if (configDirectory) {
        if (const auto problem = notOwnDirectory(*configDirectory)) {
            err_ << program << ": " << *problem << "; nothing was changed\n";
            return exitOperationFailed;
        }
    } else if (auto probe = PrivilegedHelperClient::connect(socket_); !probe) {
        reportUnreachable(socket_, probe.error(), err_);
        return exitHelperUnreachable;
    }
    auto password = fromStdin ? readPasswordLine(STDIN_FILENO) : readPasswordFromTerminal();
    if (!password) {
        err_ << program << ": " << password.error() << "\n";
        return exitPasswordRefused;
    }
    return savePasswordFile(
        true, *password, keepDevices, configDirectory,
        keepDevices ? "Password set: control requests need it from now on; paired devices keep "
                      "their tokens."
                    : "Password set: control requests need it from now on; paired devices must "
                      "pair again (--keep-devices keeps them).");
}

int SettingsClient::clearPassword(const std::optional<std::string>& configDirectory) {
    return savePasswordFile(false, "", false, configDirectory,
                            "Password removed: the control API is open to the network; paired "
                            "devices' tokens ended.");
}

namespace {

void printTokens(const std::vector<DeviceTokenListing>& tokens, std::ostream& out) {
    if (tokens.empty()) {
        out << "No paired devices.\n";
        return;
    }
    std::size_t width = 4;
    for (const auto& token : tokens) {
        width = std::max(width, token.name.size());
    }
    const auto padded = [width](const std::string& text) {
        return text + std::string(width - std::min(width, text.size()) + 2, ' ');
    };
    out << padded("NAME") << "PAIRED                LAST USED\n";
    for (const auto& token : tokens) {
        out << padded(token.name) << token.created
            << std::string(token.created.size() < 22 ? 22 - token.created.size() : 1, ' ')
            << token.lastUsed.value_or("never") << "\n";
    }
}

} // namespace

int SettingsClient::listTokens(const std::optional<std::string>& configDirectory) {
    if (configDirectory) {
        const auto records = DeviceTokenFile::read(DeviceTokenFile::in(*configDirectory));
        if (!records) {
            err_ << program << ": " << records.error() << "\n";
            return exitOperationFailed;
        }
        std::vector<DeviceTokenListing> tokens;
        for (const auto& record : *records) {
            tokens.push_back({record.name, record.created, record.lastUsed});
        }
        printTokens(tokens, out_);
        return exitSuccess;
    }
    auto client = PrivilegedHelperClient::connect(socket_);
    if (!client) {
        reportUnreachable(socket_, client.error(), err_);
        return exitHelperUnreachable;
    }
    const auto listed = client->listDeviceTokens();
    if (!listed) {
        err_ << program << ": listing the paired devices failed: " << listed.error().message()
             << "\n";
        return exitHelperUnreachable;
    }
    if (!*listed) {
        err_ << program << ": listing the paired devices failed: " << describe(listed->error())
             << "\n";
        return exitOperationFailed;
    }
    printTokens(**listed, out_);
    return exitSuccess;
}

int SettingsClient::revokeToken(const std::string& name,
                                const std::optional<std::string>& configDirectory) {
    const std::string done = "Revoked " + name + ": that device must pair again.\n";
    if (configDirectory) {
        bool found = false;
        const auto changed = DeviceTokenFile::modify(*configDirectory, [&](auto& records) {
            found = DeviceTokenRecords::revoke(records, name);
            return found;
        });
        if (!changed) {
            err_ << program << ": " << changed.error() << "\n";
            return exitOperationFailed;
        }
        if (!found) {
            err_ << program << ": no paired device is named " << name << "\n";
            return exitOperationFailed;
        }
        out_ << done;
        return exitSuccess;
    }
    const int result = callHelper(socket_, err_, "revoking", [&](PrivilegedHelperClient& client) {
        return client.revokeDeviceToken(name);
    });
    if (result == exitSuccess) {
        out_ << done;
    }
    return result;
}

} // namespace orv::settings
