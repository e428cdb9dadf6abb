/*
 * Runs a system tool through posix_spawn with no shell, a fixed environment and standard input
 * from /dev/null. The chosen output stream goes into a pipe that the helper reads to its end,
 * while the other stream goes to /dev/null; the helper then waits for the child. runTool builds on
 * runProcess and turns a start failure into a posix error and a non-zero exit into a toolFailure
 * record.
 */
#include "ChildProcess.hpp"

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

// Strips the characters in `space` from both ends. For example, "  denied\n" gives "denied", and
// text made only of white space gives an empty view.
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

std::expected<FinishedProcess, int> runProcess(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               CapturedStream captured) {
    int pipeFds[2];
    // O_CLOEXEC keeps the read end out of the child; the dup2 action below gives the child its own
    // copy of the write end, without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    // With CapturedStream::output, standard output goes into the pipe and standard error to
    // /dev/null; with CapturedStream::error, it is the other way round.
    const int capturedFd = captured == CapturedStream::output ? STDOUT_FILENO : STDERR_FILENO;
    const int discardedFd = captured == CapturedStream::output ? STDERR_FILENO : STDOUT_FILENO;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], capturedFd);
    posix_spawn_file_actions_addopen(&actions, discardedFd, "/dev/null", O_WRONLY, 0);

    // The child starts with nothing blocked and default dispositions, whatever the helper's
    // threads block or ignore.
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
    // posix_spawn returns its error number instead of setting errno, so that number is what a
    // failed start reports.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(),
                                      childEnvironment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::unexpected(spawned);
    }

    FinishedProcess finished;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file, reached once every holder of the write end has closed it; any other
        // read error also stops reading.
        if (n <= 0) {
            break;
        }
        finished.captured.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // waitpid is retried only when a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return finished; // status stays -1: a failure
        }
    }
    // A child ended by a signal gives -1; exit(3) gives 3.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

HelperErrorRecord toolFailure(std::string_view errorOutput, std::string_view notUtf8Text) {
    return makeHelperError(HelperErrorCode::launchctlFailed, utf8::isValid(errorOutput)
                                                                 ? std::string(trimmed(errorOutput))
                                                                 : std::string(notUtf8Text));
}

HelperResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                     std::string_view notUtf8Text) {
    // Only standard error is captured, because it is the text an error record carries.
    auto finished = runProcess(program, arguments, CapturedStream::error);
    if (!finished) {
        return std::unexpected(posixError(finished.error(), program));
    }
    if (finished->status == 0) {
        return {};
    }
    return std::unexpected(toolFailure(finished->captured, notUtf8Text));
}

} // namespace orv::privileged
