// The MQTT bridge under measurement (run by hand as root; not part of `make test`):
//
//   build/bench/mqtt_bench [DAEMONS] [IDLE_SECONDS]        (defaults 50 and 120)
//
// A real mosquitto in a network namespace of the bench's own, daemons in dry-run mode in it
// (each in its own mount namespace with its own machine id, port, configuration and state).
//
//  1. Command latency: 200 commands published to one daemon (orvane/<id>/command/sleep), each
//     timed from the publish to its "[dry-run] would execute" line in the daemon's log.
//     Anchor: the broker's own round trip, a message published to a subscriber, in the same
//     run and the same way (long-lived mosquitto_pub and mosquitto_sub). Goal: p50 <= 20 ms.
//  2. A fleet of DAEMONS: all discovered (a discovery payload from each), then one
//     orvane/all/lock, timed from the publish to the last daemon's log line about it (with
//     nobody at a screen, each refuses it: "rejected: no active user session", which is as
//     far as a lock goes in a bench), and one orvane/all/sleep to the last dry-run line.
//     Goal: <= 1 s.
//  3. The broker's load while the fleet idles: bytes and packets per second on the
//     namespace's loopback over IDLE_SECONDS (keep-alive traffic), against the same number of
//     idle mosquitto_sub clients with the same keep-alive (60 s) as the anchor.
#include "DaemonHarness.hpp"
#include "MqttTestBroker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::e2e::DaemonOptions;
using orv::e2e::DaemonProcess;
using orv::e2e::MqttTestBroker;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values.at(index);
}

// A child process with pipes to its standard input and output.
struct Piped {
    pid_t pid = -1;
    int in = -1;  // write end to its stdin
    int out = -1; // read end of its stdout
    std::string buffered;

    Piped(const std::vector<std::string>& arguments) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Piped() {
        ::close(in);
        ::close(out);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
    }
    std::string readLine() {
        for (;;) {
            const auto end = buffered.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t count = ::read(out, chunk, sizeof chunk);
            if (count <= 0)
                return {};
            buffered.append(chunk, static_cast<std::size_t>(count));
        }
    }
};

// Follows a daemon's log file as it grows.
struct LogTail {
    explicit LogTail(fs::path d) : directory(std::move(d)) {}

    fs::path directory;
    std::uintmax_t offset = 0;
    std::string pending;

    // Complete new lines since the last call.
    std::vector<std::string> newLines() {
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().extension() != ".log")
                continue;
            std::ifstream file(entry.path(), std::ios::binary);
            file.seekg(static_cast<std::streamoff>(offset));
            std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
            offset += text.size();
            pending += text;
        }
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return lines;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            for (const auto& line : newLines())
                if (line.find(text) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    }
};

std::pair<long long, long long> loopbackCounters(MqttTestBroker& broker) {
    const auto dev = broker.run({"cat", "/proc/net/dev"});
    std::istringstream lines(dev.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        long long bytes = 0, packets = 0;
        fields >> bytes >> packets;
        return {bytes, packets};
    }
    return {0, 0};
}

std::string idFromLog(DaemonProcess& daemon) {
    for (const auto& line : daemon.logMessages()) {
        const auto at = line.find(" as device ");
        if (line.starts_with("MQTT bridge connecting") && at != std::string::npos)
            return line.substr(at + 11, 32);
    }
    return {};
}

} // namespace

int main(int argc, char** argv) {
    const int fleetSize = argc > 1 ? std::atoi(argv[1]) : 50;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 120;
    if (auto reason = MqttTestBroker::unavailableReason()) {
        std::printf("skipped: %s\n", reason->c_str());
        return 0;
    }
    const fs::path work =
        fs::temp_directory_path() / ("orv-mqtt-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int status = 0;
    {
        MqttTestBroker broker(work / "broker");
        const auto client = [&](std::vector<std::string> arguments) {
            std::vector<std::string> full{"ip", "netns", "exec", broker.netns()};
            full.insert(full.end(), arguments.begin(), arguments.end());
            for (const char* extra :
                 {"-h", "127.0.0.1", "-u", "homeassistant", "-P", "ha-secret", "-q", "1"})
                full.push_back(extra);
            return full;
        };
        const auto startDaemon = [&](int index) {
            const fs::path base = work / ("daemon-" + std::to_string(index));
            fs::create_directories(base);
            char id[33];
            std::snprintf(id, sizeof id, "%08x%024x", 0x0be5c0de, index + 1);
            std::ofstream(base / "machine-id") << id << "\n";
            DaemonOptions options;
            options.environment = {
                {"ORV_PORT", std::to_string(9000 + index)},
                {"ORV_DRY_RUN", "1"},
                {"ORV_MDNS_DISABLED", "1"},
                {"ORV_CONFIG_DIR", (base / "config").string()},
                {"ORV_STATE_DIR", (base / "state").string()},
                {"ORV_MQTT_URL", broker.url()},
                {"ORV_MQTT_USER", "machine"},
                {"ORV_MQTT_PASSWORD_FILE", broker.machinePasswordFile().string()},
                {"ORV_MQTT_GROUPS", "bench"}};
            options.arguments = {"--io-threads", "1"};
            options.networkNamespace = broker.netns();
            options.bindMounts = {{base / "machine-id", "/etc/machine-id"}};
            return std::make_unique<DaemonProcess>(base, options);
        };

        // 1. Latency of one command, and the broker's round trip as the anchor.
        {
            auto daemon = startDaemon(0);
            if (!daemon->waitForLogMessage("MQTT bridge connected", 30s)) {
                std::printf("the daemon did not connect\n");
                return 1;
            }
            const std::string id = idFromLog(*daemon);
            Piped echo(client({"mosquitto_sub", "-t", "orv-bench/echo"}));
            Piped echoPublisher(client({"mosquitto_pub", "-l", "-t", "orv-bench/echo"}));
            std::this_thread::sleep_for(1s);
            std::vector<double> anchor;
            for (int i = 0; i < 200; ++i) {
                const auto start = Clock::now();
                echoPublisher.writeLine("x" + std::to_string(i));
                echo.readLine();
                anchor.push_back(millisecondsSince(start));
                std::this_thread::sleep_for(5ms);
            }
            Piped publisher(
                client({"mosquitto_pub", "-l", "-t", "orvane/" + id + "/command/sleep"}));
            std::this_thread::sleep_for(1s);
            LogTail tail(daemon->logDirectory());
            tail.newLines();
            std::vector<double> latency;
            for (int i = 0; i < 200; ++i) {
                const auto start = Clock::now();
                publisher.writeLine("PRESS");
                if (!tail.waitFor("[dry-run] would execute: /usr/bin/systemctl suspend", 10s)) {
                    std::printf("command %d: no dry-run line\n", i);
                    return 1;
                }
                latency.push_back(millisecondsSince(start));
                std::this_thread::sleep_for(5ms);
            }
            const double p50 = percentile(latency, 0.5);
            std::printf("command published -> dry-run line (200): p50 %.2f ms, p99 %.2f ms\n", p50,
                        percentile(latency, 0.99));
            std::printf("anchor, broker round trip (200):      p50 %.2f ms, p99 %.2f ms\n",
                        percentile(anchor, 0.5), percentile(anchor, 0.99));
            std::printf("ratio p50 command / broker round trip: %.2f (goal: p50 <= 20 ms: %s)\n",
                        p50 / percentile(anchor, 0.5), p50 <= 20 ? "met" : "NOT met");
            if (p50 > 20)
                status = 1;
        }

        // 2. The fleet.
        Piped configs(client({"mosquitto_sub", "-v", "-t", "homeassistant/device/+/config"}));
        std::vector<std::unique_ptr<DaemonProcess>> fleet;
        const auto started = Clock::now();
        for (int i = 1; i <= fleetSize; ++i)
            fleet.push_back(startDaemon(i));
        std::vector<std::string> discovered;
        while (static_cast<int>(discovered.size()) < fleetSize &&
               millisecondsSince(started) < 120000) {
            const std::string line = configs.readLine();
            const auto topic = line.substr(0, line.find(' '));
            if (std::find(discovered.begin(), discovered.end(), topic) == discovered.end())
                discovered.push_back(topic);
        }
        std::printf("fleet: %zu of %d daemons discovered, %.1f s after the first started\n",
                    discovered.size(), fleetSize, millisecondsSince(started) / 1000);
        std::vector<LogTail> tails;
        for (auto& daemon : fleet) {
            tails.emplace_back(daemon->logDirectory());
            tails.back().newLines();
        }
        std::this_thread::sleep_for(2s);
        for (auto& tail : tails)
            tail.newLines();
        const auto reachAll = [&](const std::string& topic, const std::string& line) {
            const auto start = Clock::now();
            broker.publish(topic, "PRESS");
            std::vector<bool> reached(tails.size(), false);
            std::size_t count = 0;
            while (count < tails.size() && millisecondsSince(start) < 30000) {
                for (std::size_t i = 0; i < tails.size(); ++i) {
                    if (reached[i])
                        continue;
                    for (const auto& text : tails[i].newLines())
                        if (text.find(line) != std::string::npos) {
                            reached[i] = true;
                            ++count;
                            break;
                        }
                }
                std::this_thread::sleep_for(1ms);
            }
            const double elapsed = millisecondsSince(start);
            std::printf("%s reached %zu of %zu daemons; publish -> last log line %.0f ms "
                        "(includes mosquitto_pub's start; goal <= 1000 ms: %s)\n",
                        topic.c_str(), count, tails.size(), elapsed,
                        elapsed <= 1000 && count == tails.size() ? "met" : "NOT met");
            if (elapsed > 1000 || count != tails.size())
                status = 1;
        };
        reachAll("orvane/all/lock", "Power action lock rejected: no active user session");
        reachAll("orvane/all/sleep", "[dry-run] would execute: /usr/bin/systemctl suspend");

        // 3. Idle load: the fleet, then as many idle plain clients.
        std::this_thread::sleep_for(10s);
        auto before = loopbackCounters(broker);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        auto after = loopbackCounters(broker);
        const double fleetBytes = static_cast<double>(after.first - before.first) / idleSeconds;
        const double fleetPackets = static_cast<double>(after.second - before.second) / idleSeconds;
        fleet.clear();
        std::vector<std::unique_ptr<Piped>> idle;
        for (int i = 0; i < fleetSize; ++i)
            idle.push_back(std::make_unique<Piped>(client(
                {"mosquitto_sub", "-k", "60", "-t", "orv-bench/idle/" + std::to_string(i)})));
        std::this_thread::sleep_for(10s);
        before = loopbackCounters(broker);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        after = loopbackCounters(broker);
        const double anchorBytes = static_cast<double>(after.first - before.first) / idleSeconds;
        const double anchorPackets =
            static_cast<double>(after.second - before.second) / idleSeconds;
        std::printf("idle load over %d s, %d daemons: %.0f bytes/s, %.1f packets/s on the "
                    "broker's loopback\n",
                    idleSeconds, fleetSize, fleetBytes, fleetPackets);
        std::printf("anchor, %d idle mosquitto_sub (keep-alive 60 s): %.0f bytes/s, %.1f "
                    "packets/s; ratio %.2f\n",
                    fleetSize, anchorBytes, anchorPackets,
                    anchorBytes > 0 ? fleetBytes / anchorBytes : 0.0);
    }
    fs::remove_all(work);
    return status;
}
