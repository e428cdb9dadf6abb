// One client connection to an MQTT broker through libmosquitto, kept up for as long as it
// runs: connects, and after a failure or a lost connection connects again after a back-off of
// 1 s doubling to 60 s, each wait shortened by up to a quarter at random so that a fleet does
// not come back in step; reconnectNow() skips the wait (after a resume from sleep).
//
// How it runs: everything happens on the strand it is given, on the services loop, except the
// one blocking call of a connection attempt. libmosquitto's connect resolves the host and
// opens the TCP connection with blocking calls, so each attempt runs on a short-lived thread
// of its own, which owns the client object until the call returns and then hands it over to
// the strand (a thread that returns after stop() hands nothing over and frees the object
// itself). Asio's non-blocking name lookup could replace the resolver, but not libmosquitto's
// blocking connect(), and its connect_async resolves names blocking too. From then on the
// socket is driven from the strand: a stream descriptor waits for it to be readable (then
// mosquitto_loop_read) or, while libmosquitto has data queued (mosquitto_want_write),
// writable (then mosquitto_loop_write); a steady timer calls mosquitto_loop_misc for the
// keep-alive. A TLS handshake proceeds the same way, in non-blocking steps on the strand.
//
// libmosquitto's callbacks only record what happened; it is handled after its loop call has
// returned, so no handler runs inside the library.
#pragma once

#include "mqtt/MqttSettings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::mqtt {

class MqttConnection {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    struct Options {
        MqttSettings settings;
        std::string clientId;
        std::string willTopic; // retained QoS 1 last will
        std::string willPayload;
        std::vector<std::string> subscriptions; // QoS 1, subscribed after each connect
        std::chrono::seconds keepAlive{60};
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
        // No CONNACK this long after the TCP connection stands: the attempt failed.
        std::chrono::seconds connackTimeout{15};
    };

    struct Handlers {
        // The broker accepted the connection and the subscriptions are sent.
        std::function<void()> connected;
        // An attempt failed or the connection was lost: why, and when the next attempt comes.
        std::function<void(const std::string& reason, std::chrono::milliseconds retryIn)> retrying;
        std::function<void(const std::string& topic, std::string_view payload, bool retained)>
            message;
        // A message published with QoS 1 was acknowledged by the broker.
        std::function<void(int messageId)> acknowledged;
    };

    MqttConnection(Strand strand, Options options, Handlers handlers);
    ~MqttConnection();

    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // Starts connecting. On the strand.
    void start();
    // Not connected: the back-off wait ends and an attempt starts at once. Connected: the
    // connection is dropped and made again (after a resume its TCP connection may be dead
    // without either side knowing). On the strand.
    void reconnectNow();
    // Publishes on a connected client; the message id (for `acknowledged`), or nothing when
    // not connected. On the strand.
    std::optional<int> publish(const std::string& topic, std::string_view payload, bool retain,
                               int qos = 1);
    bool isConnected() const;
    // Sends DISCONNECT (so the broker does not publish the last will) and drops the
    // connection, or ends a pending attempt; no reconnect after it. On the strand.
    void stop();
    // Blocks the calling thread (the strand's) until everything queued is written and the
    // broker acknowledged message `messageId`, the connection fails, or `limit` passes. For the
    // daemon's stop, when nothing else is to run on the loop anyway.
    bool flushBlocking(std::optional<int> messageId, std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv::mqtt
