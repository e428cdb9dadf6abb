#include "Systemctl.hpp"

#include "Json.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv::privileged {

namespace {

// Children get a small fixed environment, not whatever the helper was started with.
char* const childEnvironment[] = {
    const_cast<char*>("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
    const_cast<char*>("LANG=C.UTF-8"),
    const_cast<char*>("SYSTEMD_PAGER="),
    const_cast<char*>("SYSTEMD_COLORS=0"),
    nullptr,
};

struct Finished {
    int status = -1; // exit status, or -1 when the child did not exit normally
    std::string captured;
};

// Runs the program with one of its standard streams captured and the other sent to /dev/null.
// Returns the errno of a failed start.
std::expected<Finished, int> runCapturing(const std::string& program,
                                          const std::vector<std::string>& arguments,
                                          int capturedStream) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    const int otherStream = capturedStream == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], capturedStream);
    posix_spawn_file_actions_addopen(&actions, otherStream, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling and nothing blocked, whatever the
    // helper's threads have blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(),
                                      childEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::unexpected(spawned);
    }

    Finished finished;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        finished.captured.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return finished; // status stays -1: treated as a failure
        }
    }
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

} // namespace

Systemctl::Systemctl(std::string program) : program_(std::move(program)) {}

DaemonState Systemctl::parseShowOutput(std::string_view output) {
    if (!json::isValidUtf8(output)) {
        return DaemonState::notLoaded;
    }
    std::string_view loadState;
    std::string_view activeState;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (line.starts_with("LoadState=")) {
            loadState = trimmed(line.substr(10));
        } else if (line.starts_with("ActiveState=")) {
            activeState = trimmed(line.substr(12));
        }
    }
    if (loadState.empty() || loadState == "not-found") {
        return DaemonState::notLoaded;
    }
    if (activeState == "active" || activeState == "activating" || activeState == "reloading" ||
        activeState == "deactivating") {
        return DaemonState::running;
    }
    return DaemonState::loaded;
}

DaemonState Systemctl::daemonState(std::string_view unit) const {
    auto finished = runCapturing(
        program_, {"show", "--property=LoadState", "--property=ActiveState", std::string(unit)},
        STDOUT_FILENO);
    if (!finished || finished->status != 0) {
        return DaemonState::notLoaded;
    }
    return parseShowOutput(finished->captured);
}

HelperResult Systemctl::run(const std::vector<std::string>& arguments) const {
    auto finished = runCapturing(program_, arguments, STDERR_FILENO);
    if (!finished) {
        return std::unexpected(posixError(finished.error(), program_));
    }
    if (finished->status == 0) {
        return {};
    }
    std::string description = json::isValidUtf8(finished->captured)
                                  ? std::string(trimmed(finished->captured))
                                  : std::string("systemctl failed");
    return std::unexpected(
        makeHelperError(HelperErrorCode::launchctlFailed, std::move(description)));
}

} // namespace orv::privileged
