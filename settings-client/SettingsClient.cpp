#include "SettingsClient.hpp"

#include "PasswordInput.hpp"
#include "SettingsBuild.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/ApiAuthConfigStore.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/PrivilegedHelperClient.hpp>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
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
        out_ << program << " (Orvane Server) " << AppConstants::version << "\n";
        return exitSuccess;
    case Action::install:
        return install(command.bundlePath);
    case Action::uninstall:
        return uninstall();
    case Action::status:
        return status();
    case Action::setPassword:
        return setPassword(command.passwordFromStdin);
    case Action::clearPassword:
        return clearPassword();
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
    std::error_code ec;
    fs::path bundle =
        bundlePath.empty() ? fs::path(SettingsBuild::bundlePath) : fs::absolute(bundlePath, ec);
    if (ec) {
        err_ << program << ": cannot make the bundle path absolute: " << ec.message() << "\n";
        return exitUsage;
    }
    const int result = callHelper(socket_, err_, "install", [&](PrivilegedHelperClient& client) {
        return client.installService(bundle.lexically_normal().string());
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
    out_ << "Daemon:   "
         << (fs::exists(installed, ec) ? "installed in " + installed.parent_path().string()
                                       : std::string("not installed"))
         << "\n";

    out_ << "Service:  " << unitName() << ": ";
    const auto shown =
        commandOutput({systemctlPath, "show", "--property=LoadState", "--property=ActiveState",
                       "--property=UnitFileState", unitName()});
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

    out_ << "Password: ";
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
        out_ << "not set (" << file.string() << " cannot be read: " << config.error().message()
             << "): the control API is open\n";
    } else if (config->isProtectionActive()) {
        out_ << "set: control requests need the password\n";
    } else {
        out_ << "not set: the control API is open\n";
    }
    return exitSuccess;
}

int SettingsClient::savePasswordFile(bool passwordEnabled, const std::string& password,
                                     const char* done) {
    auto config = ApiAuthConfigWriter::makeConfig(passwordEnabled, password);
    if (!config) {
        err_ << program << ": " << config.error().message() << "; nothing was changed\n";
        return config.error() == ApiAuthSaveError::passwordTooShort ? exitPasswordRefused
                                                                    : exitOperationFailed;
    }
    auto bytes = APIJSON::encoder().encode(*config);
    if (!bytes) {
        err_ << program << ": cannot encode the password file: " << bytes.error().message() << "\n";
        return exitOperationFailed;
    }
    const int result =
        callHelper(socket_, err_, "saving the password file",
                   [&](PrivilegedHelperClient& client) { return client.saveApiAuth(*bytes); });
    if (result == exitSuccess) {
        out_ << done << "\n";
    }
    return result;
}

int SettingsClient::setPassword(bool fromStdin) {
    // Find out first whether the helper can be reached at all, before asking for anything.
    if (auto probe = PrivilegedHelperClient::connect(socket_); !probe) {
        reportUnreachable(socket_, probe.error(), err_);
        return exitHelperUnreachable;
    }
    auto password = fromStdin ? readPasswordLine(STDIN_FILENO) : readPasswordFromTerminal();
    if (!password) {
        err_ << program << ": " << password.error() << "\n";
        return exitPasswordRefused;
    }
    return savePasswordFile(true, *password, "Password set: control requests need it from now on.");
}

int SettingsClient::clearPassword() {
    return savePasswordFile(false, "", "Password removed: the control API is open to the network.");
}

} // namespace orv::settings
