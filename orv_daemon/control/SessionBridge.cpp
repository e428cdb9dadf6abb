#include "control/SessionBridge.hpp"

#include "control/UserCommandLine.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace orv {

namespace {

using platform::ProcessOutcome;
using platform::ProcessRequest;

// The whole environment of the first process of a per-user launch (setpriv, launchctl or the
// shell in front of them): nothing of the daemon's own reaches the user's processes. /usr/bin/env
// then adds the user's entries, its PATH replacing this one.
const std::vector<std::string> launchEnvironment{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

bool isExecutableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// What a finished per-user launch means; failures are logged.
bool judged(FileLogger& logger, const ProcessOutcome& outcome) {
    if (!outcome) {
        logger.log("launchctl asuser error: " + outcome.error().message());
        return false;
    }
    if (!outcome->succeeded()) {
        logger.log("launchctl asuser failed with status " + std::to_string(outcome->status));
        return false;
    }
    return true;
}

} // namespace

std::string SessionBridge::defaultMediaRemoteAdapterBase() {
    return std::string(LaunchdIdentifiers::installDirectory) + "/MediaRemoteAdapter";
}

SessionBridge::SessionBridge(std::shared_ptr<FileLogger> logger,
                             platform::ProcessLauncher& launcher, Platform platform,
                             std::string mediaRemoteAdapterBase)
    : logger_(std::move(logger)), launcher_(launcher), platform_(std::move(platform)),
      mediaRemoteAdapterBase_(std::move(mediaRemoteAdapterBase)) {}

std::optional<uid_t> SessionBridge::consoleUserID() const {
    if (auto user = platform_.console->consoleUser())
        return user->uid;
    return std::nullopt;
}

std::string SessionBridge::helperExecutablePath() const {
    if (const char* path = std::getenv(helperPathVariable); path != nullptr && path[0] != '\0')
        return path;
    return std::string(LaunchdIdentifiers::installDirectory) + "/" +
           std::string(LaunchdIdentifiers::helperBinaryName);
}

std::vector<std::string> SessionBridge::userEnvironment(uid_t uid) const {
    return environmentOf(uid, platform_.accounts->account(uid));
}

std::vector<std::string>
SessionBridge::environmentOf(uid_t uid, const std::optional<platform::UserAccount>& account) const {
    if (!account)
        return {};
    std::vector<std::string> environment{
        "HOME=" + account->home,
        "USER=" + account->name,
        "LOGNAME=" + account->name,
        userSearchPath,
    };
    if (auto console = platform_.console->consoleUser(); console && console->uid == uid)
        environment.insert(environment.end(), console->sessionEnvironment.begin(),
                           console->sessionEnvironment.end());
    return environment;
}

platform::UserIdentity
SessionBridge::identityOf(uid_t uid, const std::optional<platform::UserAccount>& account) const {
    platform::UserIdentity identity{.uid = uid};
    if (account)
        identity.gid = account->gid;
    return identity;
}

ProcessRequest SessionBridge::userRequest(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          uid_t uid) const {
    const auto account = platform_.accounts->account(uid);
    auto words =
        UserCommandLine::waitingCommand(*platform_.launchForm, identityOf(uid, account),
                                        environmentOf(uid, account), executable, arguments);
    ProcessRequest request{.executable = words.front(),
                           .arguments = {std::next(words.begin()), words.end()},
                           .environment = launchEnvironment};
    return request;
}

bool SessionBridge::runAsUser(const std::string& executable,
                              const std::vector<std::string>& arguments, uid_t uid) const {
    return judged(*logger_, launcher_.run(userRequest(executable, arguments, uid)));
}

void SessionBridge::runAsUser(const std::string& executable,
                              const std::vector<std::string>& arguments, uid_t uid,
                              Completion done) const {
    launcher_.launch(userRequest(executable, arguments, uid),
                     [logger = logger_, done = std::move(done)](ProcessOutcome outcome) {
                         done(judged(*logger, outcome));
                     });
}

std::optional<ProcessRequest>
SessionBridge::helperRequest(const std::vector<std::string>& arguments) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log("No active user session for helper launch");
        return std::nullopt;
    }
    const std::string path = helperExecutablePath();
    if (!isExecutableFile(path)) {
        logger_->log("Helper binary not found or not executable at " + path);
        return std::nullopt;
    }
    return userRequest(path, arguments, *uid);
}

bool SessionBridge::runHelper(const std::vector<std::string>& arguments) const {
    auto request = helperRequest(arguments);
    if (!request)
        return false;
    return judged(*logger_, launcher_.run(std::move(*request)));
}

void SessionBridge::runHelper(const std::vector<std::string>& arguments, Completion done) const {
    auto request = helperRequest(arguments);
    if (!request)
        return done(false);
    launcher_.launch(std::move(*request),
                     [logger = logger_, done = std::move(done)](ProcessOutcome outcome) {
                         done(judged(*logger, outcome));
                     });
}

std::optional<ProcessRequest>
SessionBridge::detachedRequest(const std::vector<std::string>& arguments) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log("No active user session for detached helper launch");
        return std::nullopt;
    }
    const std::string path = helperExecutablePath();
    if (!isExecutableFile(path)) {
        logger_->log("Helper binary not found or not executable at " + path);
        return std::nullopt;
    }
    const auto account = platform_.accounts->account(*uid);
    const std::string command =
        UserCommandLine::detachedCommand(*platform_.launchForm, identityOf(*uid, account),
                                         environmentOf(*uid, account), path, arguments);
    return ProcessRequest{.executable = "/bin/sh",
                          .arguments = {"-c", command},
                          .environment = launchEnvironment,
                          .standardOutput = ProcessRequest::Stream::capture,
                          .standardError = ProcessRequest::Stream::capture};
}

namespace {

// The helper's process ID from the shell that started it; failures are logged.
std::optional<pid_t> detachedProcessID(FileLogger& logger, const ProcessOutcome& outcome) {
    if (!outcome) {
        logger.log("Detached helper launch error: " + outcome.error().message());
        return std::nullopt;
    }
    if (!outcome->succeeded()) {
        logger.log("Detached helper launch failed with status " + std::to_string(outcome->status));
        return std::nullopt;
    }
    const auto pid = UserCommandLine::parseProcessID(outcome->standardOutput);
    if (!pid)
        logger.log("Detached helper launch did not return PID");
    return pid;
}

} // namespace

std::optional<pid_t>
SessionBridge::launchDetachedHelper(const std::vector<std::string>& arguments) const {
    auto request = detachedRequest(arguments);
    if (!request)
        return std::nullopt;
    return detachedProcessID(*logger_, launcher_.run(std::move(*request)));
}

void SessionBridge::launchDetachedHelper(const std::vector<std::string>& arguments,
                                         DetachedCompletion done) const {
    auto request = detachedRequest(arguments);
    if (!request)
        return done(std::nullopt);
    launcher_.launch(std::move(*request),
                     [logger = logger_, done = std::move(done)](ProcessOutcome outcome) {
                         done(detachedProcessID(*logger, outcome));
                     });
}

bool SessionBridge::sendMediaKey(MediaKey key) const {
    const std::string name(key.rawValue());
    switch (key.value()) {
    case MediaKey::play:
        return sendMediaRemoteCommand(2, name);
    case MediaKey::pause:
        return sendMediaRemoteCommand(1, name);
    case MediaKey::stop:
        return sendMediaRemoteCommand(3, name);
    case MediaKey::next:
        return sendMediaRemoteCommand(4, name);
    case MediaKey::previous:
        return sendMediaRemoteCommand(5, name);
    case MediaKey::volumeUp:
    case MediaKey::volumeDown:
    case MediaKey::mute:
        return runHelper({"mediakey", name});
    }
    return false;
}

bool SessionBridge::sendMediaRemoteCommand(std::uint32_t command, std::string_view keyName) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log("No active user session for media remote command");
        return false;
    }
    const std::string script = mediaRemoteAdapterBase_ + "/mediaremote-adapter.pl";
    const std::string framework = mediaRemoteAdapterBase_ + "/MediaRemoteAdapter.framework";
    const std::string testClient = mediaRemoteAdapterBase_ + "/MediaRemoteAdapterTestClient";
    if (!isExecutableFile(perlPath) || !isExecutableFile(script) || !exists(framework) ||
        !isExecutableFile(testClient)) {
        logger_->log("MediaRemote adapter bundle missing at " + mediaRemoteAdapterBase_);
        return false;
    }
    if (runAsUser(perlPath, {script, framework, testClient, "send", std::to_string(command)}, *uid))
        return true;
    logger_->log("MediaRemote send failed for " + std::string(keyName) + "; running adapter test");
    runAsUser(perlPath, {script, framework, testClient, "test"}, *uid);
    return false;
}

} // namespace orv
