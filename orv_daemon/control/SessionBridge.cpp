#include "control/SessionBridge.hpp"

#include "control/UserCommandLine.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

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

SessionBridge::Task<bool> SessionBridge::runAsUser(std::string executable,
                                                   std::vector<std::string> arguments,
                                                   uid_t uid) const {
    auto running = launcher_.run(userRequest(executable, arguments, uid));
    co_return judged(*logger_, co_await std::move(running));
}

std::optional<ProcessRequest>
SessionBridge::helperRequest(const std::vector<std::string>& arguments) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log(SessionMessages::noSessionForHelper);
        return std::nullopt;
    }
    const std::string path = helperExecutablePath();
    if (!isExecutableFile(path)) {
        logger_->log("Helper binary not found or not executable at " + path);
        return std::nullopt;
    }
    return userRequest(path, arguments, *uid);
}

SessionBridge::Task<bool> SessionBridge::runHelper(std::vector<std::string> arguments) const {
    auto request = helperRequest(arguments);
    if (!request)
        co_return false;
    auto running = launcher_.run(std::move(*request));
    co_return judged(*logger_, co_await std::move(running));
}

SessionBridge::Task<std::optional<int>>
SessionBridge::helperExitStatus(std::vector<std::string> arguments) const {
    auto request = helperRequest(arguments);
    if (!request)
        co_return std::nullopt;
    request->standardOutput = ProcessRequest::Stream::discard;
    auto running = launcher_.run(std::move(*request));
    const auto outcome = co_await std::move(running);
    if (!outcome) {
        logger_->log("launchctl asuser error: " + outcome.error().message());
        co_return std::nullopt;
    }
    if (outcome->signalled) {
        logger_->log("launchctl asuser failed with status " + std::to_string(outcome->status));
        co_return std::nullopt;
    }
    co_return outcome->status;
}

bool SessionBridge::startHelper(std::vector<std::string> arguments,
                                platform::ProcessLauncher::Started started,
                                platform::ProcessLauncher::Completion ended) const {
    auto request = helperRequest(arguments);
    if (!request)
        return false;
    request->standardOutput =
        started ? ProcessRequest::Stream::handOver : ProcessRequest::Stream::discard;
    launcher_.start(std::move(*request), std::move(started), std::move(ended));
    return true;
}

std::optional<ProcessRequest>
SessionBridge::detachedRequest(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& extraEnvironment) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log(SessionMessages::noSessionForDetachedHelper);
        return std::nullopt;
    }
    const std::string path = helperExecutablePath();
    if (!isExecutableFile(path)) {
        logger_->log("Helper binary not found or not executable at " + path);
        return std::nullopt;
    }
    const auto account = platform_.accounts->account(*uid);
    auto environment = environmentOf(*uid, account);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    const std::string command = UserCommandLine::detachedCommand(
        *platform_.launchForm, identityOf(*uid, account), environment, path, arguments);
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

SessionBridge::Task<std::optional<pid_t>>
SessionBridge::launchDetachedHelper(std::vector<std::string> arguments,
                                    std::vector<int> passedDescriptors,
                                    std::vector<std::string> environment) const {
    auto request = detachedRequest(arguments, environment);
    if (!request)
        co_return std::nullopt;
    request->passedDescriptors = std::move(passedDescriptors);
    auto running = launcher_.run(std::move(*request));
    co_return detachedProcessID(*logger_, co_await std::move(running));
}

SessionBridge::Task<bool> SessionBridge::sendMediaKey(MediaKey key) const {
    const std::string name(key.rawValue());
    if (const auto command = mediaRemoteCommandForKey(name)) {
        auto sending = sendMediaRemoteCommand(*command, name);
        co_return co_await std::move(sending);
    }
    std::vector<std::string> arguments{std::string(HelperVerbs::mediaKey), name};
    auto running = runHelper(std::move(arguments));
    co_return co_await std::move(running);
}

SessionBridge::Task<bool> SessionBridge::sendMediaRemoteCommand(MediaRemoteCommand command,
                                                                std::string_view keyName) const {
    const auto uid = consoleUserID();
    if (!uid) {
        logger_->log(SessionMessages::noSessionForMediaRemote);
        co_return false;
    }
    const std::string base = mediaRemoteAdapterBase_ + "/";
    const std::string script = base + std::string(MediaRemoteAdapterFiles::script);
    const std::string framework = base + std::string(MediaRemoteAdapterFiles::framework);
    const std::string testClient = base + std::string(MediaRemoteAdapterFiles::testClient);
    if (!isExecutableFile(perlPath) || !isExecutableFile(script) || !exists(framework) ||
        !isExecutableFile(testClient)) {
        logger_->log("MediaRemote adapter bundle missing at " + mediaRemoteAdapterBase_);
        co_return false;
    }
    std::vector<std::string> send{script, framework, testClient,
                                  std::string(MediaRemoteAdapterFiles::send),
                                  std::to_string(commandNumber(command))};
    auto sending = runAsUser(perlPath, std::move(send), *uid);
    if (co_await std::move(sending))
        co_return true;
    logger_->log("MediaRemote send failed for " + std::string(keyName) + "; running adapter test");
    std::vector<std::string> test{script, framework, testClient,
                                  std::string(MediaRemoteAdapterFiles::test)};
    auto testing = runAsUser(perlPath, std::move(test), *uid);
    co_await std::move(testing);
    co_return false;
}

} // namespace orv
