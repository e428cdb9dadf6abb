// A real mosquitto broker for tests, in a network namespace of its own that the test makes
// (only its loopback, 127.0.0.1:1883), with a password file and an ACL:
//
//   homeassistant / ha-secret   every topic (it acts as Home Assistant and as the fleet's
//                               owner who publishes group and "all" commands)
//   machine / machine-secret    each client only its own topics, by client id (%c), the fleet
//                               topics and Home Assistant's status to read
//
// Daemons join the namespace (DaemonOptions::networkNamespace); the test talks to the broker
// with mosquitto_pub and mosquitto_sub run inside it. Everything is ended and removed with the
// object; namespaces left by a test that died are removed by the next one.
#pragma once

#include "DaemonHarness.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::e2e {

class MqttTestBroker {
public:
    static constexpr std::uint16_t port = 1883;
    static constexpr std::uint16_t tlsPort = 8883;

    // One message as a subscriber saw it.
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };

    // mosquitto_sub running in the background, recording what it receives.
    class Subscriber {
    public:
        ~Subscriber();
        Subscriber(const Subscriber&) = delete;
        Subscriber& operator=(const Subscriber&) = delete;

        std::vector<Message> messages() const;
        // Waits until a message satisfies `match`; the first such, or nothing after `timeout`.
        std::optional<Message> waitFor(const std::function<bool(const Message&)>& match,
                                       std::chrono::milliseconds timeout) const;
        std::optional<Message> waitForTopic(const std::string& topic,
                                            std::chrono::milliseconds timeout) const;
        // How many messages so far satisfy `match`.
        std::size_t count(const std::function<bool(const Message&)>& match) const;

    private:
        friend class MqttTestBroker;
        Subscriber() = default;
        pid_t pid = -1;
        std::filesystem::path output;
    };

    // Empty when a broker can be run here; otherwise why not (for GTEST_SKIP).
    static std::optional<std::string> unavailableReason();

    explicit MqttTestBroker(const std::filesystem::path& work);
    // In a namespace the test made already (left in place afterwards).
    MqttTestBroker(const std::filesystem::path& work, std::string existingNamespace);
    ~MqttTestBroker();

    MqttTestBroker(const MqttTestBroker&) = delete;
    MqttTestBroker& operator=(const MqttTestBroker&) = delete;

    const std::string& netns() const { return netns_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
    // A password file for the machine user, root's and 0600, as the daemon wants it.
    const std::filesystem::path& machinePasswordFile() const { return machinePasswordFile_; }

    // Adds a TLS listener on tlsPort with a certificate for the name "localhost" from a CA of
    // the test's own (made with openssl), and restarts the broker. The CA's certificate, and
    // another CA's that did not sign it.
    struct TlsFiles {
        std::filesystem::path ca;
        std::filesystem::path otherCa;
    };
    TlsFiles enableTls();

    // Stops the broker (SIGTERM, waits) and starts it again (retained messages are kept only
    // while it runs: it has no persistence).
    void stop();
    void start();

    // Publishes as Home Assistant; true when mosquitto_pub succeeded.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    // Publishes each of `payloads` (one line each) to `topic` in one go, over one connection.
    bool publishEach(const std::string& topic, const std::vector<std::string>& payloads);
    // Subscribes as Home Assistant to `filter`.
    std::unique_ptr<Subscriber> subscribe(const std::string& filter);
    // Runs a program inside the namespace and waits for it.
    CommandResult run(std::vector<std::string> arguments);

private:
    std::vector<std::string> clientArguments(const std::string& program) const;

    std::filesystem::path work_;
    std::string netns_;
    bool ownNamespace_ = true;
    std::filesystem::path machinePasswordFile_;
    pid_t broker_ = -1;
};

} // namespace orv::e2e
