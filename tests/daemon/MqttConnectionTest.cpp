// The MQTT connection's back-off against a broker that is not there (a closed port on
// loopback): waits that double from the first to the longest, each shortened by at most a
// quarter, and a reconnect request that skips the wait and starts again from the first.
#include "mqtt/MqttConnection.hpp"

#include "platform/ServicesLoop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orv::mqtt::MqttConnection;

// A loopback port nothing listens on.
std::uint16_t closedPort() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port(); // closed again when the acceptor goes
}

struct Attempts {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::string> reasons;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return waits.size();
    }
};

// A connection on its own loop to a port nothing listens on, recording each failed attempt.
class RefusedConnection {
public:
    RefusedConnection(std::chrono::milliseconds firstRetry, std::chrono::milliseconds longestRetry)
        : loop_("mqtt-test") {
        MqttConnection::Options options;
        options.settings.host = "127.0.0.1";
        options.settings.port = closedPort();
        options.clientId = "backoff-test";
        options.firstRetry = firstRetry;
        options.longestRetry = longestRetry;
        MqttConnection::Handlers handlers;
        handlers.retrying = [this](const std::string& reason, std::chrono::milliseconds wait) {
            std::lock_guard lock(attempts.mutex);
            attempts.waits.push_back(wait);
            attempts.reasons.push_back(reason);
        };
        loop_.runAndWait([&] {
            connection_.emplace(loop_.makeStrand(), options, handlers);
            connection_->start();
        });
    }
    ~RefusedConnection() {
        loop_.runAndWait([&] { connection_.reset(); });
    }
    void reconnectNow() {
        loop_.runAndWait([&] { connection_->reconnectNow(); });
    }

    Attempts attempts;

private:
    orv::platform::ServicesLoop loop_;
    std::optional<MqttConnection> connection_;
};

bool waitForCount(Attempts& attempts, std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (attempts.count() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(MqttConnection, BacksOffDoublingWithJitterUpToTheLongestWait) {
    RefusedConnection connection(100ms, 800ms);
    auto& attempts = connection.attempts;
    // 100, 200, 400, 800, 800, 800 ms at most: about 3 s; generous for a loaded machine.
    ASSERT_TRUE(waitForCount(attempts, 6, 30s));
    {
        std::lock_guard lock(attempts.mutex);
        const std::chrono::milliseconds full[] = {100ms, 200ms, 400ms, 800ms, 800ms, 800ms};
        for (std::size_t i = 0; i < std::size(full); ++i) {
            EXPECT_LE(attempts.waits[i], full[i]) << i;
            EXPECT_GE(attempts.waits[i], full[i] * 3 / 4) << i;
        }
        EXPECT_EQ(attempts.reasons[0], "Connection refused");
    }
}

// After a resume the wait is skipped: with a first wait of 30 s, the next attempt comes long
// before it, and the wait after it is the first one again.
TEST(MqttConnection, AReconnectRequestSkipsTheWait) {
    RefusedConnection connection(30s, 60s);
    auto& attempts = connection.attempts;
    ASSERT_TRUE(waitForCount(attempts, 1, 20s));
    const auto asked = std::chrono::steady_clock::now();
    connection.reconnectNow();
    ASSERT_TRUE(waitForCount(attempts, 2, 20s)) << "no attempt before the 22.5-30 s wait ended";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    {
        std::lock_guard lock(attempts.mutex);
        EXPECT_GE(attempts.waits[1], 22500ms) << "the waits start again from the first";
        EXPECT_LE(attempts.waits[1], 30s);
    }
}

} // namespace
