#include "HelperNamespace.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ORV_BUILD_DIR
#error "ORV_BUILD_DIR must name the build directory"
#endif

namespace orv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* unshareProgram = "/usr/bin/unshare";
constexpr const char* nsenterProgram = "/usr/bin/nsenter";
constexpr const char* helperSocket = ORV_HELPER_SOCKET_PATH;
constexpr const char* daemonUnit = "io.orvane.orvane-server.service";

// Runs in the new namespaces; see HelperNamespace.hpp. $1 scratch directory, $2 /usr/bin,
// $3 the directory of systemctl (the same on a merged /usr).
constexpr const char* setupScript = R"(set -e
base=$1; usrbin=$2; sysdir=$3
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /usr/local
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -p "$base/layers"
mount -t tmpfs tmpfs "$base/layers"
overlay() {
  mkdir -p "$base/layers/$2/up" "$base/layers/$2/work"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$base/layers/$2/up,workdir=$base/layers/$2/work" "$1"
}
overlay /etc etc
overlay /var/lib varlib
rm -rf /var/lib/orvane-server
rm -rf /etc/orvane-server /etc/systemd/system
mkdir -p /etc/systemd/system
overlay "$usrbin" usrbin
if [ "$sysdir" != "$usrbin" ]; then overlay "$sysdir" sysdir; fi
rm -f "$usrbin/orvane-settings"
cp "$base/fake-systemctl" "$sysdir/systemctl"
chmod 0755 "$sysdir/systemctl"
touch "$base/ready"
exec sleep 86400
)";

// Records each call, answers "show" from the state file, fails on demand, and keeps the state
// in step the way systemd would.
constexpr const char* fakeSystemctl = R"(#!/bin/sh
dir=@DIR@
echo "$*" >> "$dir/calls"
if [ -f "$dir/fail-$1" ]; then cat "$dir/fail-$1" >&2; exit 1; fi
unit_file=/etc/systemd/system/@UNIT@
case "$1" in
show) cat "$dir/state"; if [ -f "$dir/environment" ]; then cat "$dir/environment"; fi ;;
daemon-reload)
  if [ -f "$unit_file" ]; then load=loaded; else load=not-found; fi
  active=$(sed -n 's/^ActiveState=//p' "$dir/state")
  printf 'LoadState=%s\nActiveState=%s\n' "$load" "${active:-inactive}" > "$dir/state" ;;
enable) sed -i 's/^ActiveState=.*/ActiveState=active/' "$dir/state" ;;
disable) sed -i 's/^ActiveState=.*/ActiveState=inactive/' "$dir/state" ;;
esac
exit 0
)";

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> environmentStrings(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
        if (const char* value = std::getenv(name)) {
            environment[name] = value;
        }
    }
    for (const auto& [name, value] : extra) {
        environment[name] = value;
    }
    std::vector<std::string> strings;
    for (const auto& [name, value] : environment) {
        strings.push_back(name + "=" + value);
    }
    return strings;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return waitUntil(condition, timeout, 10ms);
}

// Whether a socket of `holder`'s network namespace listens on `path`: bound is not enough, as
// the helper sets the socket's owner and mode between binding and listening.
bool listensOn(pid_t holder, const fs::path& path) {
    std::ifstream table("/proc/" + std::to_string(holder) + "/net/unix");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, inode, bound;
        fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> bound;
        constexpr unsigned long acceptingConnections = 0x10000;
        if (bound == path.string() && (std::stoul(flags, nullptr, 16) & acceptingConnections))
            return true;
    }
    return false;
}

void killAndReap(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

fs::path builtHelper() {
    return fs::path(ORV_BUILD_DIR) / "privileged-helper/orv_privileged_helper";
}
fs::path builtSettingsClient() {
    return fs::path(ORV_BUILD_DIR) / "settings-client/orvane-settings";
}
fs::path builtTestClient() {
    return fs::path(ORV_BUILD_DIR) / "tests/privileged/privileged_test_client";
}
fs::path builtBundle() {
    return ORV_BUILT_BUNDLE;
}

CommandResult runProgram(const std::vector<std::string>& arguments, const std::string& input,
                         const std::map<std::string, std::string>& environment) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    std::vector<std::string> argv = arguments;
    auto argvPointers = pointers(argv);
    auto envStrings = environmentStrings(environment);
    auto envPointers = pointers(envStrings);
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);

    CommandResult result;
    std::size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    int outFd = out[0];
    int errFd = err[0];
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (inFd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            if (n < 0 || written == input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
        for (auto [index, fd, text] :
             {std::tuple{1, &outFd, &result.output}, std::tuple{2, &errFd, &result.errorOutput}}) {
            if (*fd >= 0 && fds[index].revents != 0) {
                char buffer[8192];
                const ssize_t n = ::read(*fd, buffer, sizeof buffer);
                if (n > 0) {
                    text->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    ::close(*fd);
                    *fd = -1;
                }
            }
        }
    }
    if (inFd >= 0) {
        ::close(inFd);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& arguments,
                                     const fs::path& output,
                                     const std::map<std::string, std::string>& environment) {
    std::vector<std::string> argv = arguments;
    auto argvPointers = pointers(argv);
    auto envStrings = environmentStrings(environment);
    auto envPointers = pointers(envStrings);
    const std::string outputPath = output.string();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = ::open("/dev/null", O_RDONLY);
        const int log = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
}

BackgroundProcess::~BackgroundProcess() {
    if (!status_ && pid_ > 0) {
        killAndReap(pid_);
    }
}

pid_t BackgroundProcess::release() {
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

std::optional<int> BackgroundProcess::exitStatus() {
    if (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    return status_;
}

std::optional<std::string> HelperNamespace::unavailableReason() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "needs root for private mount and network namespaces";
        }
        for (const char* tool : {unshareProgram, nsenterProgram, "/usr/bin/setpriv",
                                 "/usr/bin/python3", "/usr/bin/curl"}) {
            if (::access(tool, X_OK) != 0) {
                return std::string(tool) + " is missing";
            }
        }
        const auto probe = runProgram(
            {unshareProgram, "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c",
             "ip link set lo up && d=$(mktemp -d) && mount -t tmpfs tmpfs \"$d\" && "
             "mkdir \"$d/u\" \"$d/w\" && mount -t overlay overlay "
             "-o \"lowerdir=/etc,upperdir=$d/u,workdir=$d/w\" /etc && umount /etc && "
             "umount \"$d\" && rmdir \"$d\""});
        if (probe.exitCode != 0) {
            return "cannot make private namespaces with tmpfs and overlay mounts here: " +
                   probe.errorOutput;
        }
        return std::nullopt;
    }();
    return reason;
}

HelperNamespace::HelperNamespace() {
    base_ = makeTemporaryDirectory("orv-privileged");
    systemctlState_ = base_ / "systemctl";
    fs::create_directories(systemctlState_);
    writeFile(base_ / "fake-systemctl",
              replaceAll(replaceAll(fakeSystemctl, "@DIR@", systemctlState_.string()), "@UNIT@",
                         daemonUnit));
    setUnitState("not-found", "inactive");

    const fs::path usrBin = fs::canonical("/usr/bin");
    const fs::path systemctlDirectory = fs::canonical(fs::path(ORV_SYSTEMCTL_PATH).parent_path());
    BackgroundProcess holder({unshareProgram, "--mount", "--net", "--propagation", "private", "--",
                              "/bin/sh", "-c", setupScript, "orv-privileged", base_.string(),
                              usrBin.string(), systemctlDirectory.string()},
                             base_ / "setup.txt");
    holder_ = holder.pid();
    const bool ready = waitFor(
        [&] { return fs::exists(base_ / "ready") || holder.exitStatus().has_value(); }, 60s);
    if (!ready || !fs::exists(base_ / "ready")) {
        throw std::runtime_error("the namespace could not be set up: " +
                                 readFile(base_ / "setup.txt"));
    }
    // From here on the holder is ended by this object's destructor.
    holder.release();
}

HelperNamespace::~HelperNamespace() {
    helper_.reset();
    killAndReap(holder_);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

fs::path HelperNamespace::inside(const fs::path& path) const {
    return fs::path("/proc") / std::to_string(holder_) / "root" / path.relative_path();
}

void HelperNamespace::placeSettingsClient(const fs::path& program) {
    const fs::path target = inside("/usr/bin/orvane-settings");
    fs::remove(target);
    fs::copy_file(program, target);
    fs::permissions(target, fs::perms(0755));
}

fs::path HelperNamespace::placeBundle(const fs::path& bundle, const fs::path& insidePath) const {
    const fs::path target = inside(insidePath);
    fs::remove_all(target);
    for (fs::path directory = insidePath.parent_path(); directory != "/run" && directory != "/";
         directory = directory.parent_path()) {
        if (fs::create_directories(inside(directory))) {
            fs::permissions(inside(directory), fs::perms(0755));
        }
    }
    fs::copy(bundle, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    giveToRoot(target);
    return insidePath;
}

void giveToRoot(const fs::path& tree) {
    std::vector<fs::path> entries{tree};
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        entries.push_back(entry.path());
    }
    for (const auto& entry : entries) {
        if (::lchown(entry.c_str(), 0, 0) != 0) {
            throw std::runtime_error("cannot give " + entry.string() + " to root");
        }
        if (!fs::is_symlink(entry)) {
            const auto perms = fs::status(entry).permissions();
            fs::permissions(entry, perms & ~(fs::perms::group_write | fs::perms::others_write));
        }
    }
}

std::optional<std::string> enterPrivateMountNamespaceWithTrustedMnt() {
    if (::geteuid() != 0) {
        return "needs root for a private mount namespace";
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("mount: ") + std::strerror(errno);
    }
    return std::nullopt;
}

std::vector<std::string>
HelperNamespace::insideCommand(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{nsenterProgram, "--target", std::to_string(holder_),
                                     "--mount",      "--net",    "--"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

CommandResult HelperNamespace::run(const std::vector<std::string>& arguments,
                                   const std::string& input,
                                   const std::map<std::string, std::string>& environment) const {
    return runProgram(insideCommand(arguments), input, environment);
}

void HelperNamespace::startHelper() {
    helper_ = std::make_unique<BackgroundProcess>(insideCommand({builtHelper().string()}),
                                                  base_ / "helper-output.txt");
    waitUntilListening(helperSocket);
}

void HelperNamespace::startHelperWithPassedSocket(const fs::path& socketPath) {
    constexpr const char* passSocket = R"(import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen()
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], [sys.argv[2]]))";
    helper_ = std::make_unique<BackgroundProcess>(
        insideCommand(
            {"/usr/bin/python3", "-c", passSocket, socketPath.string(), builtHelper().string()}),
        base_ / "helper-output.txt");
    waitUntilListening(socketPath);
}

void HelperNamespace::waitUntilListening(const fs::path& socketPath) const {
    const auto listening = [&] { return listensOn(holder_, socketPath); };
    if (!waitFor([&] { return listening() || helper_->exitStatus(); }, 30s) || !listening()) {
        throw std::runtime_error("the helper did not start: " +
                                 readFile(base_ / "helper-output.txt"));
    }
}

void HelperNamespace::setUnitState(const std::string& loadState, const std::string& activeState) {
    writeFile(systemctlState_ / "state",
              "LoadState=" + loadState + "\nActiveState=" + activeState + "\n");
}

void HelperNamespace::setUnitEnvironment(const std::string& assignments) {
    writeFile(systemctlState_ / "environment", "Environment=" + assignments + "\n");
}

std::vector<std::string> HelperNamespace::systemctlCalls() const {
    std::istringstream lines(readFile(systemctlState_ / "calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    return calls;
}

void HelperNamespace::clearSystemctlCalls() {
    fs::remove(systemctlState_ / "calls");
}

void HelperNamespace::failSystemctl(const std::string& command, const std::string& errorText) {
    writeFile(systemctlState_ / ("fail-" + command), errorText);
}

} // namespace orv::test
