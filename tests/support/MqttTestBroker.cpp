#include "MqttTestBroker.hpp"

#include "FileContents.hpp"
#include "WaitUntil.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orv::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* namespacePrefix = "orv-mqtt-";
const std::string homeAssistantUser = "homeassistant";
const std::string homeAssistantPassword = "ha-secret";

// Starts `arguments` with standard output (and error) to `output`; it gets SIGTERM when the
// test process ends, so that nothing of it outlives a test that died.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return child;
}

void endProcess(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Namespaces of test processes that no longer exist.
void removeStaleNamespaces() {
    const auto listing = runCommand({"ip", "netns", "list"});
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (!name.starts_with(namespacePrefix))
            continue;
        const auto owner = std::atoi(name.c_str() + std::string_view(namespacePrefix).size());
        if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
            runCommand({"ip", "netns", "delete", name});
    }
}

} // namespace

std::optional<std::string> MqttTestBroker::unavailableReason() {
    if (auto reason = DaemonProcess::unavailableReason())
        return reason;
    for (const char* tool : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_pub",
                             "/usr/bin/mosquitto_sub", "/usr/bin/mosquitto_passwd"})
        if (::access(tool, X_OK) != 0)
            return std::string(tool) + " is missing (packages mosquitto, mosquitto-clients)";
    return std::nullopt;
}

MqttTestBroker::MqttTestBroker(const fs::path& work) : MqttTestBroker(work, std::string()) {}

MqttTestBroker::MqttTestBroker(const fs::path& work, std::string existingNamespace)
    : work_(work), netns_(std::move(existingNamespace)), ownNamespace_(netns_.empty()) {
    fs::create_directories(work_);
    if (ownNamespace_) {
        removeStaleNamespaces();
        netns_ = namespacePrefix + std::to_string(::getpid());
        runCommand({"ip", "netns", "delete", netns_});
        if (runCommand({"ip", "netns", "add", netns_}).exitCode != 0)
            throw std::runtime_error("cannot create network namespace " + netns_);
    }
    run({"ip", "link", "set", "lo", "up"});

    const fs::path passwords = work_ / "passwd";
    runCommand({"mosquitto_passwd", "-c", "-b", passwords.string(), homeAssistantUser,
                homeAssistantPassword});
    runCommand({"mosquitto_passwd", "-b", passwords.string(), "machine", "machine-secret"});
    std::ofstream(work_ / "acl") << "user " << homeAssistantUser << "\n"
                                 << "topic readwrite #\n\n"
                                 << "pattern readwrite orvane/%c/#\n"
                                 << "pattern write homeassistant/device/%c/config\n"
                                 << "pattern read orvane/all/#\n"
                                 << "pattern read orvane/group/+/#\n"
                                 << "pattern read homeassistant/status\n";
    std::ofstream(work_ / "mosquitto.conf") << "user root\n"
                                            << "persistence false\n"
                                            << "listener " << port << " 127.0.0.1\n"
                                            << "allow_anonymous false\n"
                                            << "password_file " << passwords.string() << "\n"
                                            << "acl_file " << (work_ / "acl").string() << "\n";
    machinePasswordFile_ = work_ / "machine-password";
    std::ofstream(machinePasswordFile_) << "machine-secret\n";
    ::chmod(machinePasswordFile_.c_str(), 0600);
    start();
}

MqttTestBroker::~MqttTestBroker() {
    endProcess(broker_);
    if (ownNamespace_)
        runCommand({"ip", "netns", "delete", netns_});
}

MqttTestBroker::TlsFiles MqttTestBroker::enableTls() {
    const auto file = [&](const char* name) { return (work_ / name).string(); };
    const auto openssl = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "openssl");
        if (runCommand(arguments).exitCode != 0)
            throw std::runtime_error("openssl failed");
    };
    for (const char* ca : {"ca", "other-ca"})
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-days", "2", "-subj", std::string("/CN=Orvane test ") + ca, "-keyout",
                 file(ca) + ".key", "-out", file(ca) + ".pem"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
             "/CN=localhost", "-keyout", file("server.key"), "-out", file("server.csr")});
    std::ofstream(work_ / "server.ext") << "subjectAltName=DNS:localhost\n";
    openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
             file("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", file("server.ext"),
             "-out", file("server.pem")});
    std::ofstream(work_ / "mosquitto.conf", std::ios::app)
        << "listener " << tlsPort << " 127.0.0.1\n"
        << "cafile " << file("ca.pem") << "\n"
        << "certfile " << file("server.pem") << "\n"
        << "keyfile " << file("server.key") << "\n";
    stop();
    start();
    return {work_ / "ca.pem", work_ / "other-ca.pem"};
}

void MqttTestBroker::stop() {
    endProcess(broker_);
}

void MqttTestBroker::start() {
    broker_ = spawn(
        {"ip", "netns", "exec", netns_, "mosquitto", "-c", (work_ / "mosquitto.conf").string()},
        work_ / "broker.log");
    const bool ready =
        test::waitUntil([this] { return publish("orv-test/ready", "1"); }, 20s, 100ms);
    if (!ready)
        throw std::runtime_error("mosquitto did not start: " +
                                 test::readFile(work_ / "broker.log"));
}

CommandResult MqttTestBroker::run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ip", "netns", "exec", netns_});
    return runCommand(arguments);
}

// `program` (mosquitto_pub, mosquitto_sub) in the namespace as Home Assistant, QoS 1.
std::vector<std::string> MqttTestBroker::clientArguments(const std::string& program) const {
    return {"ip",
            "netns",
            "exec",
            netns_,
            program,
            "-h",
            "127.0.0.1",
            "-p",
            std::to_string(port),
            "-u",
            homeAssistantUser,
            "-P",
            homeAssistantPassword,
            "-q",
            "1"};
}

bool MqttTestBroker::publish(const std::string& topic, const std::string& payload, bool retain) {
    auto arguments = clientArguments("mosquitto_pub");
    arguments.insert(arguments.end(), {"-t", topic});
    if (payload.empty())
        arguments.push_back("-n");
    else
        arguments.insert(arguments.end(), {"-m", payload});
    if (retain)
        arguments.push_back("-r");
    return runCommand(arguments).exitCode == 0;
}

bool MqttTestBroker::publishEach(const std::string& topic,
                                 const std::vector<std::string>& payloads) {
    static int serial = 0;
    const auto lines = work_ / ("lines-" + std::to_string(++serial) + ".txt");
    {
        std::ofstream file(lines);
        for (const auto& payload : payloads)
            file << payload << "\n";
    }
    // mosquitto_pub -l sends each line of its standard input as a message.
    std::vector<std::string> arguments = {"sh", "-c", "exec \"$@\" < \"$0\"", lines.string()};
    const auto client = clientArguments("mosquitto_pub");
    arguments.insert(arguments.end(), client.begin(), client.end());
    arguments.insert(arguments.end(), {"-t", topic, "-l"});
    return runCommand(arguments).exitCode == 0;
}

std::unique_ptr<MqttTestBroker::Subscriber> MqttTestBroker::subscribe(const std::string& filter) {
    static int serial = 0;
    std::unique_ptr<Subscriber> subscriber(new Subscriber());
    subscriber->output = work_ / ("subscriber-" + std::to_string(++serial) + ".txt");
    // Subscribed once a message on a topic of its own reaches it (not among its messages).
    const std::string probe = "orv-test/probe/" + std::to_string(serial);
    auto arguments = clientArguments("mosquitto_sub");
    arguments.insert(arguments.end(), {"-F", "%r|%t|%p", "-t", filter, "-t", probe});
    subscriber->pid = spawn(arguments, subscriber->output);
    test::waitUntil(
        [&] {
            publish(probe, "1");
            return test::readFile(subscriber->output).find("|" + probe + "|") != std::string::npos;
        },
        20s, 100ms);
    return subscriber;
}

MqttTestBroker::Subscriber::~Subscriber() {
    endProcess(pid);
}

std::vector<MqttTestBroker::Message> MqttTestBroker::Subscriber::messages() const {
    std::vector<Message> result;
    std::istringstream lines(test::readFile(output));
    std::string line;
    while (std::getline(lines, line)) {
        const auto first = line.find('|');
        const auto second = first == std::string::npos ? first : line.find('|', first + 1);
        if (second == std::string::npos || line.compare(first + 1, 9, "orv-test/") == 0)
            continue;
        result.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1),
                          line.substr(0, first) == "1"});
    }
    return result;
}

std::optional<MqttTestBroker::Message>
MqttTestBroker::Subscriber::waitFor(const std::function<bool(const Message&)>& match,
                                    std::chrono::milliseconds timeout) const {
    std::optional<Message> found;
    test::waitUntil(
        [&] {
            for (const auto& message : messages())
                if (match(message)) {
                    found = message;
                    return true;
                }
            return false;
        },
        timeout, 50ms);
    return found;
}

std::optional<MqttTestBroker::Message>
MqttTestBroker::Subscriber::waitForTopic(const std::string& topic,
                                         std::chrono::milliseconds timeout) const {
    return waitFor([&](const Message& m) { return m.topic == topic; }, timeout);
}

std::size_t
MqttTestBroker::Subscriber::count(const std::function<bool(const Message&)>& match) const {
    std::size_t result = 0;
    for (const auto& message : messages())
        if (match(message))
            ++result;
    return result;
}

} // namespace orv::e2e
