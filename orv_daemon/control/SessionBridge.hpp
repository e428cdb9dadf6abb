// The daemon's one way into the console user's graphical session.
//
// The daemon runs as root outside any login session. Whatever has to happen inside the
// session of the user at the screen (locking it, holding keep-awake inhibitors, media keys) is
// done by a process started as that user with an environment that reaches the session: the
// user-session helper orv-helper, or the media adapter. The bridge knows who the console user
// is (asked afresh on every call), where the helper is installed, how the per-user command
// line and environment are built, and starts such a process either to completion (the caller
// learns whether it exited with status 0) or detached (the caller learns its process ID).
//
// Every failure is one log line and a false or empty result; nothing throws and nothing is
// retried, except the media adapter's self-test after a failed send.
//
// Processes are started through the daemon's process launcher; the operations are coroutines
// that resume, on the caller's executor, once the process has ended.
#pragma once

#include "platform/ConsoleUserQuery.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/UserAccounts.hpp"
#include "platform/UserLaunchForm.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class FileLogger;

class SessionBridge {
public:
    template <class T> using Task = boost::asio::awaitable<T>;

    // The operating-system facilities the bridge stands on.
    struct Platform {
        std::shared_ptr<const platform::ConsoleUserQuery> console;
        std::shared_ptr<const platform::UserAccounts> accounts;
        std::shared_ptr<const platform::UserLaunchForm> launchForm;
    };

    // Environment variable naming the helper to run instead of the installed one.
    static constexpr const char* helperPathVariable = "ORV_HELPER_PATH";
    static constexpr const char* perlPath = "/usr/bin/perl";
    // The search path given to every process started for a user.
    static constexpr const char* userSearchPath =
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";

    // The installed media adapter: the install directory followed by "/MediaRemoteAdapter".
    static std::string defaultMediaRemoteAdapterBase();

    SessionBridge(std::shared_ptr<FileLogger> logger, platform::ProcessLauncher& launcher,
                  Platform platform,
                  std::string mediaRemoteAdapterBase = defaultMediaRemoteAdapterBase());

    SessionBridge(const SessionBridge&) = delete;
    SessionBridge& operator=(const SessionBridge&) = delete;

    const std::string& mediaRemoteAdapterBase() const { return mediaRemoteAdapterBase_; }
    // What the bridge stands on (the console user and accounts are shared with others).
    const Platform& platform() const { return platform_; }

    // The console user's ID; none when nobody is logged in at the screen.
    std::optional<uid_t> consoleUserID() const;

    // ORV_HELPER_PATH when set and not empty (used as it is), else the installed helper.
    std::string helperExecutablePath() const;

    // HOME, USER, LOGNAME and PATH of the user's account entry, followed by what reaches the
    // user's session while the user is the console user (bus, display, session); empty when
    // the user has no account entry.
    std::vector<std::string> userEnvironment(uid_t uid) const;

    // Runs `executable` with `arguments` as `uid` in that user's session until it ends; true on
    // exit status 0. Its standard streams are the daemon's; its environment is only
    // userEnvironment(uid), none of the daemon's own.
    Task<bool> runAsUser(std::string executable, std::vector<std::string> arguments,
                         uid_t uid) const;

    // Runs orv-helper with `arguments` as the console user until it ends; true on exit status 0.
    Task<bool> runHelper(std::vector<std::string> arguments) const;

    // Runs orv-helper with `arguments` as the console user until it ends, its standard output
    // discarded; its exit status. None, after its log line, when there is no console user or
    // no executable helper, when it could not be started or when a signal ended it. For
    // commands whose exit status says more than success or failure (`notify`).
    Task<std::optional<int>> helperExitStatus(std::vector<std::string> arguments) const;

    // Starts orv-helper with `arguments` as the console user (the same command line as
    // runHelper) and returns at once: `started` gets the running helper (its ID, a handle that
    // signals it, the read end of its standard output) as soon as it runs, `ended` its end
    // with the exit status, both on the services loop. False, after its log line, when there is
    // no console user or no executable helper; a helper that cannot be started reaches `ended`
    // with the error. For helpers that report while they run (`notify` prints its notice's ID).
    // Without `started` nobody reads the helper's standard output: it goes to /dev/null.
    bool startHelper(std::vector<std::string> arguments, platform::ProcessLauncher::Started started,
                     platform::ProcessLauncher::Completion ended) const;

    // Starts orv-helper with `arguments` as the console user without waiting for it; the
    // process ID of the helper itself, which lives on until somebody signals it. The helper
    // gets `passedDescriptors` as its descriptors 3, 4, ... (and `environment` entries beside
    // the user's).
    Task<std::optional<pid_t>>
    launchDetachedHelper(std::vector<std::string> arguments,
                         std::vector<int> passedDescriptors = {},
                         std::vector<std::string> environment = {}) const;

    // Playback keys go to the media adapter, the volume keys to `orv-helper mediakey KEY`.
    Task<bool> sendMediaKey(MediaKey key) const;

    // Sends a media adapter command as the console user; `keyName` names the key in log
    // lines. After a failed send the adapter's self-test runs (its result only reaches the log)
    // and the result stays false.
    Task<bool> sendMediaRemoteCommand(MediaRemoteCommand command, std::string_view keyName) const;

private:
    // The request that runs `executable` as `uid`, waiting form.
    platform::ProcessRequest userRequest(const std::string& executable,
                                         const std::vector<std::string>& arguments,
                                         uid_t uid) const;
    // The request that runs the helper as the console user; none (after its log line) when
    // there is no console user or no executable helper.
    std::optional<platform::ProcessRequest>
    helperRequest(const std::vector<std::string>& arguments) const;
    // The shell that starts the helper detached as the console user and prints its process
    // ID; none (after its log line) when there is no console user or no executable helper.
    std::optional<platform::ProcessRequest>
    detachedRequest(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) const;
    platform::UserIdentity identityOf(uid_t uid,
                                      const std::optional<platform::UserAccount>& account) const;
    std::vector<std::string>
    environmentOf(uid_t uid, const std::optional<platform::UserAccount>& account) const;

    std::shared_ptr<FileLogger> logger_;
    platform::ProcessLauncher& launcher_;
    Platform platform_;
    std::string mediaRemoteAdapterBase_;
};

} // namespace orv
