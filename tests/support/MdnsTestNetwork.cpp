#include "MdnsTestNetwork.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"
#include "WaitUntil.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitUntil;

namespace {

constexpr const char* ip = "/sbin/ip";
constexpr const char* serviceType = "_orv._tcp";
constexpr auto startLimit = 15s;

// Waits for the test process's end of the pipe on standard input to close, then ends what is
// left in the two namespaces ($1, $2), deletes them and removes the work directory ($3).
constexpr const char* watchdogScript = R"(cat >/dev/null
for ns in "$1" "$2"; do
  p=$(ip netns pids "$ns" 2>/dev/null); [ -n "$p" ] && kill $p 2>/dev/null
done
i=0
while [ $i -lt 30 ]; do
  left=$(for ns in "$1" "$2"; do ip netns pids "$ns" 2>/dev/null; done)
  [ -z "$left" ] && break
  sleep 0.1; i=$((i+1))
done
for ns in "$1" "$2"; do
  p=$(ip netns pids "$ns" 2>/dev/null); [ -n "$p" ] && kill -9 $p 2>/dev/null
  ip netns del "$ns" 2>/dev/null
done
rm -rf "$3"
)";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

void mustRun(const std::vector<std::string>& arguments) {
    const auto result = runCommand(arguments);
    if (result.exitCode != 0) {
        std::string command;
        for (const auto& argument : arguments) {
            command += argument + " ";
        }
        throw std::runtime_error("failed: " + command);
    }
}

// avahi-browse escapes names like DNS labels: "\032" for a space, "\." for a dot.
std::string unescapeName(const std::string& text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            name += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            name += text[++i];
        } else {
            name += text[i];
        }
    }
    return name;
}

// The TXT field of avahi-browse: "key=value" strings in double quotes, separated by spaces,
// with \" \\ and \DDD escapes inside.
std::map<std::string, std::string> parseTxt(const std::string& text) {
    std::map<std::string, std::string> txt;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::string item;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 3 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
                item += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
                i += 3;
            } else if (text[i] == '\\' && i + 1 < text.size()) {
                item += text[++i];
            } else {
                item += text[i];
            }
        }
        ++i;
        const auto equals = item.find('=');
        txt[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
    }
    return txt;
}

} // namespace

std::optional<std::string> MdnsTestNetwork::unavailableReason() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) {
            return "needs root for network namespaces";
        }
        for (const char* tool :
             {ip, "/usr/bin/unshare", "/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon",
              "/usr/bin/avahi-browse", "/usr/bin/avahi-publish"}) {
            if (::access(tool, X_OK) != 0) {
                return std::string(tool) + " is missing (scripts/install-deps installs it)";
            }
        }
        const std::string probe = "orv-mdns-probe-" + std::to_string(::getpid());
        if (runCommand({ip, "netns", "add", probe}).exitCode != 0) {
            return "cannot create network namespaces here";
        }
        runCommand({ip, "netns", "del", probe});
        return std::nullopt;
    }();
    return reason;
}

MdnsTestNetwork::MdnsTestNetwork() {
    static int made = 0;
    const std::string pid = std::to_string(::getpid());
    const std::string id = pid + "-" + std::to_string(made);
    a = {.netns = "orv-mdns-a-" + id,
         .interface = "oma" + pid + "n" + std::to_string(made),
         .address = "192.0.2.1",
         .mac = "02:6f:72:76:00:0a",
         .mdnsName = "orvmdns-a.local",
         .runDirectory = {}};
    b = {.netns = "orv-mdns-b-" + id,
         .interface = "omb" + pid + "n" + std::to_string(made),
         .address = "192.0.2.2",
         .mac = "02:6f:72:76:00:0b",
         .mdnsName = "orvmdns-b.local",
         .runDirectory = {}};
    ++made;

    work = test::makeTemporaryDirectory("orv-mdns");
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    a.runDirectory = work / "a" / "run";
    b.runDirectory = work / "b" / "run";
    fs::create_directories(a.runDirectory);
    fs::create_directories(b.runDirectory);

    startWatchdog(); // before anything exists that it would have to remove
    try {
        mustRun({ip, "netns", "add", a.netns});
        mustRun({ip, "netns", "add", b.netns});
        mustRun({ip, "link", "add", a.interface, "netns", a.netns, "type", "veth", "peer", "name",
                 b.interface, "netns", b.netns});
        for (const Peer* peer : {&a, &b}) {
            mustRun({ip, "-n", peer->netns, "link", "set", "lo", "up"});
            mustRun({ip, "-n", peer->netns, "link", "set", peer->interface, "address", peer->mac});
            mustRun({ip, "-n", peer->netns, "addr", "add", peer->address + "/24", "dev",
                     peer->interface});
            mustRun(
                {ip, "-n", peer->netns, "link", "set", peer->interface, "multicast", "on", "up"});
        }
        for (const Side side : {Side::A, Side::B}) {
            const Peer& p = peer(side);
            std::ofstream(p.runDirectory.parent_path() / "avahi-daemon.conf")
                << "[server]\nhost-name=" << p.mdnsName.substr(0, p.mdnsName.find('.'))
                << "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << p.interface
                << "\nenable-dbus=yes\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                   "[wide-area]\nenable-wide-area=no\n"
                   "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-aaaa-on-ipv4=no\n"
                   "[reflector]\nenable-reflector=no\n";
            startBus(side);
        }
    } catch (...) {
        teardown();
        throw;
    }
}

MdnsTestNetwork::~MdnsTestNetwork() {
    teardown();
}

void MdnsTestNetwork::teardown() {
    for (const pid_t child : children) {
        ::kill(child, SIGTERM);
    }
    for (const pid_t child : children) {
        int status = 0;
        const bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) != 0; }, 5s);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
    children.clear();
    if (watchdogPipe >= 0) {
        ::close(watchdogPipe); // the watchdog removes whatever is left
        watchdogPipe = -1;
        pollfd done{watchdogDone, POLLIN, 0};
        char ignored;
        while (::poll(&done, 1, 30000) > 0 && ::read(watchdogDone, &ignored, 1) > 0) {
        }
        ::close(watchdogDone);
        watchdogDone = -1;
    }
}

void MdnsTestNetwork::startWatchdog() {
    int toWatchdog[2];
    int fromWatchdog[2];
    if (::pipe2(toWatchdog, O_CLOEXEC) != 0 || ::pipe2(fromWatchdog, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Its own session, and a grandchild of ours: outside the process tree and the process
        // group that CTest ends when a test runs out of time.
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::dup2(toWatchdog[0], STDIN_FILENO);
        ::dup2(fromWatchdog[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        const char* environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
        ::execle("/bin/sh", "sh", "-c", watchdogScript, "orv-mdns-watchdog", a.netns.c_str(),
                 b.netns.c_str(), work.c_str(), nullptr, environment);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(toWatchdog[0]);
    ::close(fromWatchdog[1]);
    watchdogPipe = toWatchdog[1];
    watchdogDone = fromWatchdog[0];
}

void MdnsTestNetwork::startBus(Side side) {
    const Peer& p = peer(side);
    spawnRaw(
        {ip, "netns", "exec", p.netns, "/usr/bin/unshare", "--mount", "--propagation", "private",
         "--", "/bin/sh", "-c",
         R"(mount --bind "$1" /run && mkdir -p /run/dbus && exec dbus-daemon --system --nofork --nopidfile)",
         "orv-mdns-bus", p.runDirectory.string()},
        p.runDirectory.parent_path() / "bus.log");
    if (!waitUntil([&] { return fs::exists(p.runDirectory / "dbus" / "system_bus_socket"); },
                   startLimit)) {
        throw std::runtime_error("the system bus did not start: " +
                                 test::readFile(p.runDirectory.parent_path() / "bus.log"));
    }
}

void MdnsTestNetwork::startAvahi(Side side) {
    const Peer& p = peer(side);
    const fs::path log = p.runDirectory.parent_path() / "avahi.log";
    const std::string ready = "Server startup complete";
    const auto before = occurrences(test::readFile(log), ready);
    avahi[side] = spawnRaw({ip, "netns", "exec", p.netns, "/usr/bin/unshare", "--mount",
                            "--propagation", "private", "--", "/bin/sh", "-c",
                            R"(mount --bind "$1" /run && mkdir -p /run/avahi-daemon &&
exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$2")",
                            "orv-mdns-avahi", p.runDirectory.string(),
                            (p.runDirectory.parent_path() / "avahi-daemon.conf").string()},
                           log);
    if (!waitUntil([&] { return occurrences(test::readFile(log), ready) > before; }, startLimit)) {
        throw std::runtime_error("avahi-daemon did not start: " + test::readFile(log));
    }
}

void MdnsTestNetwork::stopAvahi(Side side) {
    const auto found = avahi.find(side);
    if (found == avahi.end()) {
        return;
    }
    const pid_t pid = found->second;
    avahi.erase(found);
    std::erase(children, pid);
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

void MdnsTestNetwork::startBrowser() {
    spawn(Side::B, {"avahi-browse", "-p", serviceType}, work / "browser.log");
}

void MdnsTestNetwork::addDefaultRouteOnA() {
    mustRun({ip, "-n", a.netns, "route", "add", "default", "via", b.address, "dev", a.interface});
}

std::vector<std::string>
MdnsTestNetwork::inNamespace(Side side, const std::vector<std::string>& arguments) const {
    const Peer& p = peer(side);
    std::vector<std::string> command{ip,
                                     "netns",
                                     "exec",
                                     p.netns,
                                     "/usr/bin/env",
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                                         (p.runDirectory / "dbus" / "system_bus_socket").string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

CommandResult MdnsTestNetwork::run(Side side, const std::vector<std::string>& arguments) {
    return runCommand(inNamespace(side, arguments));
}

void MdnsTestNetwork::spawn(Side side, const std::vector<std::string>& arguments,
                            const fs::path& output) {
    spawnRaw(inNamespace(side, arguments), output);
}

pid_t MdnsTestNetwork::spawnRaw(const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<std::string> argv = arguments;
    std::vector<char*> pointers;
    for (auto& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    const std::string outputPath = output.string();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    children.push_back(pid);
    return pid;
}

void MdnsTestNetwork::holdServiceName(Side side, const std::string& name) {
    static int held = 0;
    const fs::path output = work / ("hold-" + std::to_string(held++) + ".log");
    spawn(side, {"avahi-publish", "-s", name, serviceType, "1234"}, output);
    if (!waitUntil(
            [&] {
                return test::readFile(output).find("Established under name '" + name + "'") !=
                       std::string::npos;
            },
            startLimit)) {
        throw std::runtime_error("avahi-publish did not establish " + name + ": " +
                                 test::readFile(output));
    }
}

std::vector<MdnsTestNetwork::Service> MdnsTestNetwork::servicesSeenByB() {
    std::vector<Service> services;
    // -c: what B's responder has in its cache, at once, without waiting for the network (and
    // never longer than a few seconds, whatever happens to the responder).
    std::istringstream lines(
        run(Side::B, {"timeout", "5", "avahi-browse", "-rpc", serviceType}).output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (int i = 0; i < 9 && start <= line.size(); ++i) {
            const auto end = line.find(';', start);
            if (end == std::string::npos) {
                break;
            }
            fields.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        fields.push_back(line.substr(std::min(start, line.size()))); // the TXT strings
        if (fields.size() < 4 || (fields[0] != "=" && fields[0] != "+")) {
            continue;
        }
        Service service;
        service.name = unescapeName(fields[3]);
        service.type = fields.size() > 4 ? fields[4] : "";
        if (fields[0] == "=" && fields.size() == 10) {
            service.address = fields[7];
            service.port = std::atoi(fields[8].c_str());
            service.txt = parseTxt(fields[9]);
        }
        services.push_back(std::move(service)); // a "+" line only: seen, not resolved (port 0)
    }
    return services;
}

std::optional<MdnsTestNetwork::Service>
MdnsTestNetwork::waitForServiceOnB(const std::string& name, std::chrono::milliseconds timeout,
                                   const std::function<bool(const Service&)>& check) {
    std::optional<Service> found;
    waitUntil(
        [&] {
            for (auto& service : servicesSeenByB()) {
                if (service.name == name && service.port != 0 && (!check || check(service))) {
                    found = std::move(service);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool MdnsTestNetwork::waitUntilGoneFromB(const std::string& name,
                                         std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            for (const auto& service : servicesSeenByB()) {
                if (service.name == name) {
                    return false;
                }
            }
            return true;
        },
        timeout);
}

std::string MdnsTestNetwork::avahiLog(Side side) const {
    return test::readFile(peer(side).runDirectory.parent_path() / "avahi.log");
}

} // namespace orv::e2e
