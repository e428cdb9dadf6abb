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
// Processes are started through the daemon's process launcher. The waiting operations block
// the calling thread until the process has ended and must not be called on the services loop
// (use the forms with a completion there).
#pragma once

#include "platform/ConsoleUserQuery.hpp"
#include "platform/ProcessLauncher.hpp"
#include "platform/UserAccounts.hpp"
#include "platform/UserLaunchForm.hpp"

#include <OrvaneShared/APIModels.hpp>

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
    // Receives whether the process exited with status 0 (on the services loop, or at once on
    // the caller's thread when nothing could be started).
    using Completion = std::function<void(bool succeeded)>;
    // Receives the detached helper's process ID, or none when it could not be started (on the
    // services loop, or at once on the caller's thread when nothing could be started).
    using DetachedCompletion = std::function<void(std::optional<pid_t> pid)>;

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

    // The console user's ID; none when nobody is logged in at the screen.
    std::optional<uid_t> consoleUserID() const;

    // ORV_HELPER_PATH when set and not empty (used as it is), else the installed helper.
    std::string helperExecutablePath() const;

    // HOME, USER, LOGNAME and PATH of the user's account entry, followed by what reaches the
    // user's session while the user is the console user (bus, display, session); empty when
    // the user has no account entry.
    std::vector<std::string> userEnvironment(uid_t uid) const;

    // Runs `executable` with `arguments` as `uid` in that user's session and waits for it;
    // true on exit status 0. Its standard streams are the daemon's; its environment is only
    // userEnvironment(uid), none of the daemon's own.
    bool runAsUser(const std::string& executable, const std::vector<std::string>& arguments,
                   uid_t uid) const;
    void runAsUser(const std::string& executable, const std::vector<std::string>& arguments,
                   uid_t uid, Completion done) const;

    // Runs orv-helper with `arguments` as the console user and waits for it; true on exit
    // status 0.
    bool runHelper(const std::vector<std::string>& arguments) const;
    void runHelper(const std::vector<std::string>& arguments, Completion done) const;

    // Starts orv-helper with `arguments` as the console user without waiting for it; the
    // process ID of the helper itself, which lives on until somebody signals it.
    std::optional<pid_t> launchDetachedHelper(const std::vector<std::string>& arguments) const;
    void launchDetachedHelper(const std::vector<std::string>& arguments,
                              DetachedCompletion done) const;

    // Playback keys go to the media adapter, the volume keys to `orv-helper mediakey KEY`.
    bool sendMediaKey(MediaKey key) const;

    // Sends a media adapter command (1 pause, 2 play/pause, 3 stop, 4 next, 5 previous) as the
    // console user; `keyName` names the key in log lines. After a failed send the adapter's
    // self-test runs (its result only reaches the log) and the result stays false.
    bool sendMediaRemoteCommand(std::uint32_t command, std::string_view keyName) const;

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
    detachedRequest(const std::vector<std::string>& arguments) const;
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
