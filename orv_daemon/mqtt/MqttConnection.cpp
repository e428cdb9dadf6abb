#include "mqtt/MqttConnection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <thread>

namespace orv::mqtt {

namespace {

using namespace std::chrono_literals;

void initialiseLibraryOnce() {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

// What libmosquitto's callbacks saw, handled once its loop call has returned.
struct Event {
    enum class Kind { connack, message, acknowledged, disconnected };
    Kind kind = Kind::connack;
    int code = 0;
    std::string topic;
    std::string payload;
    bool retained = false;
};

// One libmosquitto client object and what its callbacks recorded.
struct Client {
    mosquitto* handle = nullptr;
    std::vector<Event> events;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (handle != nullptr)
            mosquitto_destroy(handle);
    }

    static Client& of(void* object) { return *static_cast<Client*>(object); }
};

void onConnect(mosquitto*, void* object, int code) {
    Client::of(object).events.push_back({Event::Kind::connack, code, {}, {}, false});
}

void onDisconnect(mosquitto*, void* object, int code) {
    Client::of(object).events.push_back({Event::Kind::disconnected, code, {}, {}, false});
}

void onPublish(mosquitto*, void* object, int messageId) {
    Client::of(object).events.push_back({Event::Kind::acknowledged, messageId, {}, {}, false});
}

void onMessage(mosquitto*, void* object, const mosquitto_message* message) {
    Event event{Event::Kind::message, 0, message->topic ? message->topic : "", {}, message->retain};
    if (message->payload != nullptr && message->payloadlen > 0)
        event.payload.assign(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(message->payloadlen));
    Client::of(object).events.push_back(std::move(event));
}

std::string describe(int code, int error) {
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(error);
    if (code == MOSQ_ERR_EAI)
        return "cannot resolve the broker's name";
    return mosquitto_strerror(code);
}

// The attempt's blocking connect hands its client over through this, unless the connection
// stopped meanwhile.
struct Handover {
    std::mutex mutex;
    bool abandoned = false;
};

bool pollFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
}

} // namespace

struct MqttConnection::State : std::enable_shared_from_this<State> {
    enum class Phase { idle, connecting, awaitingConnack, connected, waiting, stopped };

    Strand strand;
    Options options;
    Handlers handlers;
    Phase phase = Phase::idle;
    std::uint64_t generation = 0; // of the current attempt; stale completions are ignored
    std::shared_ptr<Client> client;
    std::optional<boost::asio::posix::stream_descriptor> socket;
    boost::asio::steady_timer miscTimer;
    boost::asio::steady_timer retryTimer;
    boost::asio::steady_timer connackTimer;
    bool reading = false;
    bool writing = false;
    std::chrono::milliseconds nextDelay;
    std::minstd_rand random{std::random_device{}()};
    std::shared_ptr<Handover> handover = std::make_shared<Handover>();
    std::vector<int> acknowledged; // seen by flushBlocking
    // MQTT 5, so that a retained command keeps its retain flag also when it arrives live
    // (retain as published); 3.1.1 for a broker that does not speak 5.
    int protocol = MQTT_PROTOCOL_V5;

    State(Strand s, Options o, Handlers h)
        : strand(std::move(s)), options(std::move(o)), handlers(std::move(h)), miscTimer(strand),
          retryTimer(strand), connackTimer(strand), nextDelay(options.firstRetry) {}

    ~State() {
        std::lock_guard lock(handover->mutex);
        handover->abandoned = true;
    }

    std::shared_ptr<Client> makeClient(std::string& failure) {
        auto made = std::make_shared<Client>();
        made->handle = mosquitto_new(options.clientId.c_str(), true, made.get());
        if (made->handle == nullptr) {
            failure = "cannot create the MQTT client";
            return nullptr;
        }
        auto* handle = made->handle;
        mosquitto_connect_callback_set(handle, onConnect);
        mosquitto_disconnect_callback_set(handle, onDisconnect);
        mosquitto_publish_callback_set(handle, onPublish);
        mosquitto_message_callback_set(handle, onMessage);
        mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        const auto& settings = options.settings;
        int code = MOSQ_ERR_SUCCESS;
        if (!settings.user.empty())
            code =
                mosquitto_username_pw_set(handle, settings.user.c_str(),
                                          settings.password ? settings.password->c_str() : nullptr);
        if (code == MOSQ_ERR_SUCCESS && !options.willTopic.empty())
            code = mosquitto_will_set(handle, options.willTopic.c_str(),
                                      static_cast<int>(options.willPayload.size()),
                                      options.willPayload.data(), 1, true);
        if (code == MOSQ_ERR_SUCCESS && settings.tls) {
            // Verification stays on (libmosquitto's default): the broker's certificate must
            // chain to these CAs and name the host.
            const std::string caFile = settings.caFile.string();
            code = caFile.empty() ? mosquitto_tls_set(handle, nullptr, "/etc/ssl/certs", nullptr,
                                                      nullptr, nullptr)
                                  : mosquitto_tls_set(handle, caFile.c_str(), nullptr, nullptr,
                                                      nullptr, nullptr);
            if (code == MOSQ_ERR_SUCCESS)
                code = mosquitto_tls_insecure_set(handle, false);
        }
        if (code != MOSQ_ERR_SUCCESS) {
            failure = "cannot set up the MQTT client: " + describe(code, errno);
            return nullptr;
        }
        return made;
    }

    void beginAttempt() {
        phase = Phase::connecting;
        const auto attempt = ++generation;
        std::string failure;
        auto made = makeClient(failure);
        if (!made)
            return lost(failure);
        // The blocking connect (name lookup, TCP, CONNECT written) on a thread of its own.
        std::thread([made, handover = handover, weak = weak_from_this(), strand = strand,
                     host = options.settings.host, port = options.settings.port,
                     keepAlive = static_cast<int>(options.keepAlive.count()), attempt]() mutable {
            errno = 0;
            const int code = mosquitto_connect(made->handle, host.c_str(), port, keepAlive);
            const int error = errno;
            std::lock_guard lock(handover->mutex);
            if (handover->abandoned)
                return; // freed here, with `made`
            boost::asio::post(strand, [weak, made, code, error, attempt] {
                if (auto self = weak.lock())
                    self->attemptDone(made, code, error, attempt);
            });
        }).detach();
    }

    void attemptDone(const std::shared_ptr<Client>& made, int code, int error,
                     std::uint64_t attempt) {
        if (phase != Phase::connecting || attempt != generation)
            return;
        if (code != MOSQ_ERR_SUCCESS)
            return lost(describe(code, error));
        client = made;
        socket.emplace(strand, mosquitto_socket(client->handle));
        phase = Phase::awaitingConnack;
        connackTimer.expires_after(options.connackTimeout);
        connackTimer.async_wait([weak = weak_from_this(), attempt](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || attempt != self->generation || self->phase != Phase::awaitingConnack)
                return;
            self->lost("no answer from the broker");
        });
        armMisc();
        if (flush())
            armRead();
    }

    // Writes what libmosquitto has queued, as far as the socket takes it; waits for the socket
    // when it is full. False when the connection was lost.
    bool flush() {
        if (!client)
            return false;
        const auto attempt = generation;
        while (mosquitto_want_write(client->handle)) {
            errno = 0;
            const int code = mosquitto_loop_write(client->handle, 64);
            if (code != MOSQ_ERR_SUCCESS) {
                lost(describe(code, errno));
                return false;
            }
            if (!handleEvents(attempt))
                return false;
            if (mosquitto_want_write(client->handle)) {
                armWrite();
                break;
            }
        }
        return true;
    }

    void armRead() {
        if (reading || !socket)
            return;
        reading = true;
        socket->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this(), attempt = generation](auto ec) {
                               auto self = weak.lock();
                               if (!self)
                                   return;
                               self->reading = false;
                               if (ec || attempt != self->generation || !self->client)
                                   return;
                               self->readable();
                           });
    }

    void armWrite() {
        if (writing || !socket)
            return;
        writing = true;
        socket->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                           [weak = weak_from_this(), attempt = generation](auto ec) {
                               auto self = weak.lock();
                               if (!self)
                                   return;
                               self->writing = false;
                               if (ec || attempt != self->generation || !self->client)
                                   return;
                               self->flush();
                           });
    }

    void armMisc() {
        miscTimer.expires_after(std::max<std::chrono::seconds>(options.keepAlive / 4, 1s));
        miscTimer.async_wait([weak = weak_from_this(), attempt = generation](auto ec) {
            auto self = weak.lock();
            if (ec || !self || attempt != self->generation || !self->client)
                return;
            mosquitto_loop_misc(self->client->handle);
            if (!self->handleEvents(attempt))
                return;
            if (mosquitto_socket(self->client->handle) < 0)
                return self->lost("the broker stopped answering");
            if (self->flush())
                self->armMisc();
        });
    }

    // The socket is readable: reads what has arrived (the socket's readiness is reported once
    // per change, so it is read until nothing is left), then waits again.
    void readable() {
        const auto attempt = generation;
        for (int round = 0; round < 16; ++round) {
            errno = 0;
            const int code = mosquitto_loop_read(client->handle, 64);
            if (code != MOSQ_ERR_SUCCESS) {
                const int error = errno;
                if (handleEvents(attempt))
                    lost(code == MOSQ_ERR_CONN_LOST ? "connection lost" : describe(code, error));
                return;
            }
            if (!handleEvents(attempt))
                return;
            if (!pollFor(mosquitto_socket(client->handle), POLLIN, 0ms)) {
                if (flush())
                    armRead();
                return;
            }
        }
        // Still more: let other work run first.
        boost::asio::post(strand, [weak = weak_from_this(), attempt] {
            auto self = weak.lock();
            if (self && attempt == self->generation && self->client)
                self->readable();
        });
    }

    // Handles what the callbacks recorded. False when the connection is gone (or replaced).
    bool handleEvents(std::uint64_t attempt) {
        while (client && attempt == generation && !client->events.empty()) {
            auto events = std::move(client->events);
            client->events.clear();
            for (auto& event : events) {
                if (attempt != generation || !client)
                    return false;
                switch (event.kind) {
                case Event::Kind::connack:
                    if (event.code != 0) {
                        const bool olderBroker =
                            protocol == MQTT_PROTOCOL_V5 &&
                            (event.code == CONNACK_REFUSED_PROTOCOL_VERSION ||
                             event.code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION);
                        const std::string why = protocol == MQTT_PROTOCOL_V5
                                                    ? mosquitto_reason_string(event.code)
                                                    : mosquitto_connack_string(event.code);
                        if (olderBroker)
                            protocol = MQTT_PROTOCOL_V311;
                        lost("refused by the broker: " + why);
                        return false;
                    }
                    connackTimer.cancel();
                    phase = Phase::connected;
                    nextDelay = options.firstRetry;
                    for (const auto& topic : options.subscriptions) {
                        if (protocol == MQTT_PROTOCOL_V5)
                            mosquitto_subscribe_v5(client->handle, nullptr, topic.c_str(), 1,
                                                   MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
                        else
                            mosquitto_subscribe(client->handle, nullptr, topic.c_str(), 1);
                    }
                    if (handlers.connected)
                        handlers.connected();
                    break;
                case Event::Kind::message:
                    if (phase == Phase::connected && handlers.message)
                        handlers.message(event.topic, event.payload, event.retained);
                    break;
                case Event::Kind::acknowledged:
                    acknowledged.push_back(event.code);
                    if (handlers.acknowledged)
                        handlers.acknowledged(event.code);
                    break;
                case Event::Kind::disconnected:
                    lost("connection lost");
                    return false;
                }
            }
        }
        return client && attempt == generation;
    }

    // Lets go of the current connection or attempt.
    void drop() {
        ++generation;
        miscTimer.cancel();
        connackTimer.cancel();
        if (socket) {
            boost::system::error_code ignored;
            socket->cancel(ignored);
            socket->release(); // libmosquitto closes its own socket
            socket.reset();
        }
        reading = false;
        writing = false;
        client.reset();
    }

    void lost(const std::string& reason) {
        if (phase == Phase::stopped || phase == Phase::waiting)
            return;
        drop();
        phase = Phase::waiting;
        // Up to a quarter shorter at random, so that machines that lost the same broker do not
        // all come back at the same moment.
        const auto full = nextDelay;
        std::uniform_int_distribution<std::int64_t> shortening(0, full.count() / 4);
        const auto delay = full - std::chrono::milliseconds(shortening(random));
        nextDelay = std::min<std::chrono::milliseconds>(full * 2, options.longestRetry);
        retryTimer.expires_after(delay);
        retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!ec && self && self->phase == Phase::waiting)
                self->beginAttempt();
        });
        if (handlers.retrying)
            handlers.retrying(reason, delay);
    }
};

MqttConnection::MqttConnection(Strand strand, Options options, Handlers handlers)
    : state_(std::make_shared<State>(std::move(strand), std::move(options), std::move(handlers))) {
    initialiseLibraryOnce();
}

MqttConnection::~MqttConnection() {
    stop();
}

void MqttConnection::start() {
    if (state_->phase == State::Phase::idle)
        state_->beginAttempt();
}

void MqttConnection::reconnectNow() {
    auto& state = *state_;
    switch (state.phase) {
    case State::Phase::waiting:
        state.retryTimer.cancel();
        state.nextDelay = state.options.firstRetry;
        state.beginAttempt();
        break;
    case State::Phase::awaitingConnack:
    case State::Phase::connected:
        state.drop();
        state.nextDelay = state.options.firstRetry;
        state.beginAttempt();
        break;
    case State::Phase::idle:
    case State::Phase::connecting:
    case State::Phase::stopped:
        break;
    }
}

std::optional<int> MqttConnection::publish(const std::string& topic, std::string_view payload,
                                           bool retain, int qos) {
    auto& state = *state_;
    if (state.phase != State::Phase::connected || !state.client)
        return std::nullopt;
    int messageId = 0;
    const int code =
        mosquitto_publish(state.client->handle, &messageId, topic.c_str(),
                          static_cast<int>(payload.size()), payload.data(), qos, retain);
    if (code != MOSQ_ERR_SUCCESS) {
        state.lost(describe(code, errno));
        return std::nullopt;
    }
    if (!state.flush())
        return std::nullopt;
    return messageId;
}

bool MqttConnection::isConnected() const {
    return state_->phase == State::Phase::connected;
}

void MqttConnection::stop() {
    auto& state = *state_;
    if (state.phase == State::Phase::stopped)
        return;
    {
        std::lock_guard lock(state.handover->mutex);
        state.handover->abandoned = true;
    }
    if (state.client && state.phase == State::Phase::connected) {
        mosquitto_disconnect(state.client->handle);
        flushBlocking(std::nullopt, 200ms);
    }
    state.phase = State::Phase::stopped;
    state.retryTimer.cancel();
    state.drop();
}

bool MqttConnection::flushBlocking(std::optional<int> messageId, std::chrono::milliseconds limit) {
    auto& state = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    state.acknowledged.clear();
    while (state.client) {
        auto* handle = state.client->handle;
        const bool acknowledged = !messageId || std::ranges::find(state.acknowledged, *messageId) !=
                                                    state.acknowledged.end();
        if (acknowledged && !mosquitto_want_write(handle))
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        const short events =
            static_cast<short>(POLLIN | (mosquitto_want_write(handle) ? POLLOUT : 0));
        if (!pollFor(mosquitto_socket(handle), events, left))
            continue;
        if (mosquitto_want_write(handle) && mosquitto_loop_write(handle, 64) != MOSQ_ERR_SUCCESS)
            return false;
        if (mosquitto_loop_read(handle, 64) != MOSQ_ERR_SUCCESS)
            return false;
        // Only the acknowledgements matter now; messages that arrive are not acted on.
        for (const auto& event : state.client->events)
            if (event.kind == Event::Kind::acknowledged)
                state.acknowledged.push_back(event.code);
        state.client->events.clear();
    }
    return false;
}

} // namespace orv::mqtt
