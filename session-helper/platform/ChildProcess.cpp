#include "platform/ChildProcess.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::helper {
namespace {

std::error_code systemError(int code) {
    return {code, std::system_category()};
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::vector<char*> makeArgv(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn (glibc) reports a failed exec as its return value, so "cannot be started"
// is known before we ever wait.
std::expected<pid_t, std::error_code>
spawn(const std::string& path, const std::vector<std::string>& arguments, FileActions& actions) {
    auto argv = makeArgv(path, arguments);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc != 0)
        return std::unexpected(systemError(rc));
    return pid;
}

ExitStatus waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1; // cannot happen for our own child; count as failure
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

std::expected<ExitStatus, std::error_code> runChild(const std::string& path,
                                                    const std::vector<std::string>& arguments) {
    FileActions actions;
    // Keep our standard output clean: the child's output joins our standard error.
    posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
    auto pid = spawn(path, arguments, actions);
    if (!pid)
        return std::unexpected(pid.error());
    return waitFor(*pid);
}

std::expected<CapturedRun, std::error_code>
runChildCapturingOutput(const std::string& path, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(systemError(errno));
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    FileActions actions;
    // dup2 clears close-on-exec on the target, so the child keeps only its stdout copy.
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    auto pid = spawn(path, arguments, actions);
    writeEnd.reset();
    if (!pid)
        return std::unexpected(pid.error());

    CapturedRun run;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();
    run.status = waitFor(*pid);
    return run;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace orv::helper
