#include "platform/linux/SpawnProcessLauncher.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orv::platform {

namespace net = boost::asio;

namespace {

using Descriptor = net::posix::basic_stream_descriptor<ServicesLoop::Executor>;

// Through syscall(2): the C library's header of this Debian release declares the wrapper
// without C linkage.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::error_code errnoCode(int value = errno) {
    return {value, std::system_category()};
}

using OwnedFd = OwnedDescriptor;

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Spawned {
    pid_t pid = -1;
    OwnedFd pidfd;
    OwnedFd output; // read ends of captured streams
    OwnedFd error;
};

// Points the child's descriptor `target` where the request says; `readEnd` receives the pipe's
// read end for a captured or handed-over stream.
int routeStream(SpawnSetup& setup, ProcessRequest::Stream stream, int target, OwnedFd& readEnd,
                OwnedFd& writeEnd) {
    switch (stream) {
    case ProcessRequest::Stream::inherit:
        return 0;
    case ProcessRequest::Stream::discard:
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    case ProcessRequest::Stream::capture:
    case ProcessRequest::Stream::handOver: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return errno;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        // dup2 onto the target clears close-on-exec for the child's copy only.
        return posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
    }
    }
    return 0;
}

std::expected<Spawned, std::error_code> spawn(const ProcessRequest& request) {
    SpawnSetup setup;
    Spawned spawned;
    OwnedFd outputWrite;
    OwnedFd errorWrite;
    if (int rc =
            routeStream(setup, request.standardOutput, STDOUT_FILENO, spawned.output, outputWrite))
        return std::unexpected(errnoCode(rc));
    if (int rc =
            routeStream(setup, request.standardError, STDERR_FILENO, spawned.error, errorWrite))
        return std::unexpected(errnoCode(rc));
    // The descriptors handed to the child become 3, 4, ...: first copied out of that range
    // (so that placing one never overwrites another still to be placed), then put in place.
    std::vector<OwnedFd> passed;
    for (std::size_t i = 0; i < request.passedDescriptors.size(); ++i) {
        constexpr int outOfTheWay = 100;
        passed.emplace_back(::fcntl(request.passedDescriptors[i], F_DUPFD_CLOEXEC, outOfTheWay));
        if (passed.back().get() < 0)
            return std::unexpected(errnoCode());
        if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, passed.back().get(),
                                                      STDERR_FILENO + 1 + static_cast<int>(i)))
            return std::unexpected(errnoCode(rc));
    }
    // Nothing else of the daemon's (listening socket, connections, inotify, pipes of other
    // children) reaches the child, whether or not it was opened close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(
            &setup.actions, STDERR_FILENO + 1 + static_cast<int>(passed.size())))
        return std::unexpected(errnoCode(rc));

    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    // A group of its own: a Ctrl-C meant for a daemon run in a terminal does not reach it.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (request.environment) {
        for (const auto& entry : *request.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, request.executable.c_str(), &setup.actions, &setup.attributes,
                      argv.data(), request.environment ? envp.data() : environ);
    if (rc != 0)
        return std::unexpected(errnoCode(rc));
    spawned.pid = pid;
    // Until it is reaped the child stays (at worst as a zombie), so its pidfd always exists.
    spawned.pidfd.reset(pidfdOpen(pid));
    if (spawned.pidfd.get() < 0) {
        const auto failure = errnoCode();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(failure);
    }
    return spawned;
}

// One started child while it is waited for, on the services loop.
class Child : public std::enable_shared_from_this<Child> {
public:
    Child(ServicesLoop::Executor executor, Spawned spawned, ProcessLauncher::Completion completion)
        : pidfd_(executor), output_(executor), error_(executor),
          completion_(std::move(completion)) {
        pidfd_.assign(spawned.pidfd.release());
        if (spawned.output.get() >= 0)
            output_.assign(spawned.output.release());
        if (spawned.error.get() >= 0)
            error_.assign(spawned.error.release());
    }

    void start() {
        if (output_.is_open())
            read(output_, outputBuffer_, result_.standardOutput);
        if (error_.is_open())
            read(error_, errorBuffer_, result_.standardError);
        ++pending_;
        pidfd_.async_wait(Descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              if (ec)
                                  self->result_.status = -1; // never waited for: not reaped
                              else
                                  self->reap();
                              self->finishOne();
                          });
    }

private:
    using Buffer = std::array<char, 4096>;

    void read(Descriptor& stream, Buffer& buffer, std::string& into) {
        ++pending_;
        readSome(stream, buffer, into);
    }

    void readSome(Descriptor& stream, Buffer& buffer, std::string& into) {
        stream.async_read_some(net::buffer(buffer),
                               [self = shared_from_this(), &stream, &buffer,
                                &into](const boost::system::error_code& ec, std::size_t count) {
                                   into.append(buffer.data(), count);
                                   if (ec) { // end of the stream (or a read error)
                                       boost::system::error_code ignored;
                                       stream.close(ignored);
                                       return self->finishOne();
                                   }
                                   self->readSome(stream, buffer, into);
                               });
    }

    void reap() {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.native_handle()),
                          &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Cannot happen for our own child; report it as a failed run.
            result_.status = -1;
            return;
        }
        result_.signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        result_.status = info.si_status;
        boost::system::error_code ignored;
        pidfd_.close(ignored);
    }

    void finishOne() {
        if (--pending_ == 0 && completion_)
            std::exchange(completion_, nullptr)(std::move(result_));
    }

    Descriptor pidfd_;
    Descriptor output_;
    Descriptor error_;
    ProcessLauncher::Completion completion_;
    ProcessExit result_;
    int pending_ = 0;
    Buffer outputBuffer_;
    Buffer errorBuffer_;
};

// Signals for a started child, through a copy of its pidfd. Once the child has been reaped
// the pidfd refers to no process, and a signal reaches nobody.
class PidfdSignals final : public ProcessWatch {
public:
    explicit PidfdSignals(OwnedFd pidfd) : pidfd_(std::move(pidfd)) {}
    void cancel() override {}
    bool sendSignal(int signal) override {
        return pidfd_.get() >= 0 && pidfdSendSignal(pidfd_.get(), signal) == 0;
    }

private:
    OwnedFd pidfd_;
};

class PidfdWatch final : public ProcessWatch {
public:
    struct State {
        explicit State(ServicesLoop::Executor executor) : descriptor(executor) {}
        Descriptor descriptor;
        std::function<void()> onExit;
    };

    PidfdWatch(ServicesLoop& loop, std::shared_ptr<State> state, OwnedFd signalling)
        : loop_(loop), state_(std::move(state)), signalling_(std::move(signalling)) {}
    ~PidfdWatch() override { cancel(); }

    bool sendSignal(int signal) override {
        return signalling_.get() >= 0 && pidfdSendSignal(signalling_.get(), signal) == 0;
    }

    void cancel() override {
        if (!state_)
            return;
        auto close = [state = std::move(state_)] {
            state->onExit = nullptr;
            boost::system::error_code ignored;
            state->descriptor.close(ignored);
        };
        if (loop_.isCurrent())
            close();
        else
            net::post(loop_.executor(), std::move(close));
    }

private:
    ServicesLoop& loop_;
    std::shared_ptr<State> state_;
    OwnedFd signalling_; // the same process's pidfd, for signals from the caller's thread
};

} // namespace

void SpawnProcessLauncher::start(ProcessRequest request, Started started, Completion completion) {
    auto spawned = spawn(request);
    const bool outputHandedOver = request.standardOutput == ProcessRequest::Stream::handOver;
    const bool errorHandedOver = request.standardError == ProcessRequest::Stream::handOver;
    net::post(loop_.executor(), [executor = loop_.executor(), spawned = std::move(spawned),
                                 outputHandedOver, errorHandedOver, started = std::move(started),
                                 completion = std::move(completion)]() mutable {
        if (!spawned)
            return completion(std::unexpected(spawned.error()));
        RunningProcess running{.pid = spawned->pid};
        if (outputHandedOver)
            running.standardOutput = std::move(spawned->output);
        if (errorHandedOver)
            running.standardError = std::move(spawned->error);
        if (started) {
            running.signals = std::make_unique<PidfdSignals>(
                OwnedFd(::fcntl(spawned->pidfd.get(), F_DUPFD_CLOEXEC, 0)));
            started(std::move(running));
        }
        std::make_shared<Child>(executor, std::move(*spawned), std::move(completion))->start();
    });
}

std::expected<std::unique_ptr<ProcessWatch>, std::error_code>
SpawnProcessLauncher::watchExit(pid_t pid, std::function<void()> onExit) {
    OwnedFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0)
        return std::unexpected(errnoCode());
    OwnedFd signalling(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0));
    if (signalling.get() < 0)
        return std::unexpected(errnoCode());
    auto state = std::make_shared<PidfdWatch::State>(loop_.executor());
    state->onExit = std::move(onExit);
    net::post(loop_.executor(), [state, fd = pidfd.release()] {
        if (!state->onExit) { // cancelled before the wait began
            ::close(fd);
            return;
        }
        state->descriptor.assign(fd);
        state->descriptor.async_wait(Descriptor::wait_read,
                                     [state](const boost::system::error_code& ec) {
                                         if (ec || !state->onExit)
                                             return;
                                         std::exchange(state->onExit, nullptr)();
                                     });
    });
    return std::make_unique<PidfdWatch>(loop_, std::move(state), std::move(signalling));
}

} // namespace orv::platform
