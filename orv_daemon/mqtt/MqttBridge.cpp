#include "mqtt/MqttBridge.hpp"

#include "advertising/MdnsNetworkMetadata.hpp"
#include "control/BatteryStatus.hpp"
#include "control/ControlRequests.hpp"
#include "control/KeepAwakeService.hpp"
#include "control/SessionPresence.hpp"

#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <systemd/sd-id128.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace orv::mqtt {

namespace {

using namespace std::chrono_literals;

// The application id from which the machine's MQTT device id is derived.
constexpr sd_id128_t deviceIdApplication =
    SD_ID128_MAKE(4c, b3, 07, 0f, 3f, 80, 42, 5c, 8e, bd, 88, db, f3, cb, 2e, cf);

constexpr std::string_view recordFileName = "mqtt-bridge.json";
constexpr std::string_view statusFileName = "mqtt-status.json";

std::string isoNow() {
    return KeepAwakeService::isoDateTime(
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Writes `text` to `path` through a temporary file and a rename, with `mode`.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const auto temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<boost::json::object> readJsonObject(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (const auto count = std::fread(buffer, 1, sizeof buffer, file))
        text.append(buffer, count);
    std::fclose(file);
    boost::system::error_code error;
    auto json = boost::json::parse(text, error);
    if (error || !json.is_object())
        return std::nullopt;
    return std::move(json.as_object());
}

std::string stringField(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// What an earlier run published, as its record says.
struct Record {
    MqttSettings broker; // where (host, port, tls, user, password file, CA file, prefixes)
    std::string id;
    std::string deviceName;
    std::int64_t keepAwakeMinutes = 0;
    std::vector<std::string> wakeComponents;

    Topics topics() const { return {broker.prefix, broker.discoveryPrefix, id}; }

    boost::json::object toJSON() const {
        boost::json::array wake;
        for (const auto& component : wakeComponents)
            wake.push_back(boost::json::string(component));
        return {{"host", broker.host},
                {"port", broker.port},
                {"tls", broker.tls},
                {"user", broker.user},
                {"passwordFile", broker.passwordFile.string()},
                {"caFile", broker.caFile.string()},
                {"prefix", broker.prefix},
                {"discoveryPrefix", broker.discoveryPrefix},
                {"id", id},
                {"deviceName", deviceName},
                {"keepAwakeMinutes", keepAwakeMinutes},
                {"wakeComponents", std::move(wake)}};
    }

    static std::optional<Record> fromJSON(const boost::json::object& json) {
        Record record;
        record.broker.host = stringField(json, "host");
        record.id = stringField(json, "id");
        record.broker.prefix = stringField(json, "prefix");
        record.broker.discoveryPrefix = stringField(json, "discoveryPrefix");
        if (record.broker.host.empty() || record.id.empty() || record.broker.prefix.empty() ||
            record.broker.discoveryPrefix.empty())
            return std::nullopt;
        if (const auto* port = json.if_contains("port");
            port && port->is_int64() && port->as_int64() > 0 && port->as_int64() <= 65535)
            record.broker.port = static_cast<std::uint16_t>(port->as_int64());
        if (const auto* tls = json.if_contains("tls"); tls && tls->is_bool())
            record.broker.tls = tls->as_bool();
        record.broker.user = stringField(json, "user");
        record.broker.passwordFile = stringField(json, "passwordFile");
        record.broker.caFile = stringField(json, "caFile");
        record.deviceName = stringField(json, "deviceName");
        if (const auto* minutes = json.if_contains("keepAwakeMinutes");
            minutes && minutes->is_int64() && minutes->as_int64() >= 0 &&
            minutes->as_int64() <= maximumKeepAwakeMinutes)
            record.keepAwakeMinutes = minutes->as_int64();
        if (const auto* wake = json.if_contains("wakeComponents"); wake && wake->is_array())
            for (const auto& component : wake->as_array())
                if (component.is_string())
                    record.wakeComponents.emplace_back(component.as_string());
        return record;
    }

    bool sameBroker(const MqttSettings& other) const {
        return broker.host == other.host && broker.port == other.port && broker.tls == other.tls &&
               broker.user == other.user;
    }
};

boost::json::value onOff(const std::optional<bool>& value) {
    if (!value)
        return nullptr;
    return *value ? "ON" : "OFF";
}

// The command a topic names for this machine, if any.
struct Command {
    std::string name;
    bool ownTopic = false;
};

} // namespace

struct MqttBridge::State : std::enable_shared_from_this<State> {
    std::shared_ptr<FileLogger> logger;
    platform::ServicesLoop::Strand strand;
    MqttSettings settings;
    Services services;
    Identity identity;
    std::filesystem::path stateDirectory;
    Waker waker;
    Timing timing;
    Topics topics;
    std::optional<Record> previous;        // the record found at start
    bool cleanupOnly = false;              // only remove what `previous` says was published
    bool removeRecordWhenDone = false;     // (and its record, when the bridge is off)
    std::shared_ptr<MqttBridge> companion; // the removal from the broker used before
    std::unique_ptr<MqttConnection> connection;
    boost::asio::steady_timer stateTimer;
    boost::asio::steady_timer discoveryTimer;
    boost::asio::steady_timer acknowledgement;
    std::optional<int> awaitedMessage;
    std::optional<int> removalMessage; // the last of the removal, for cleanupOnly
    std::string lastState;
    std::optional<BatteryInfo> battery;
    std::chrono::steady_clock::time_point batteryReadAt;
    std::int64_t keepAwakeMinutes = 0;
    std::string publishedName;
    std::vector<Neighbour> neighbours;
    std::vector<std::string> wakeComponents;    // published now
    std::vector<std::string> removedComponents; // to drop with the next discovery
    std::set<std::string> retainedCommandsLogged;
    std::minstd_rand random{std::random_device{}()};
    std::string statusCondition;
    std::string statusSince;
    bool stopped = false;

    State(std::shared_ptr<FileLogger> l, platform::ServicesLoop& loop, MqttSettings s, Services sv,
          Identity i, std::filesystem::path directory, Waker w, Timing t)
        : logger(std::move(l)), strand(loop.makeStrand()), settings(std::move(s)),
          services(std::move(sv)), identity(std::move(i)), stateDirectory(std::move(directory)),
          waker(std::move(w)),
          timing(t), topics{settings.prefix, settings.discoveryPrefix, identity.id},
          stateTimer(strand), discoveryTimer(strand), acknowledgement(strand) {}

    void log(const std::string& line) const { logger->log(line); }

    void writeStatus(std::string_view condition, const std::string& detail = {}) const {
        boost::json::object status{
            {"state", condition}, {"broker", settings.brokerText()}, {"since", isoNow()}};
        if (!detail.empty())
            status["detail"] = detail;
        writeFileAtomically(stateDirectory / statusFileName, boost::json::serialize(status), 0644);
    }

    void writeRecord() const {
        Record record;
        record.broker = settings;
        record.id = identity.id;
        record.deviceName = publishedName;
        record.keepAwakeMinutes = keepAwakeMinutes;
        record.wakeComponents = wakeComponents;
        writeFileAtomically(stateDirectory / recordFileName,
                            boost::json::serialize(record.toJSON()), 0600);
    }

    void start() {
        std::vector<std::string> subscriptions;
        if (!cleanupOnly) {
            subscriptions = {topics.base() + "/command/#", settings.prefix + "/all/#",
                             topics.homeAssistantStatus()};
            for (const auto& group : settings.groups)
                subscriptions.push_back(settings.prefix + "/group/" + group + "/#");
            if (previous) {
                keepAwakeMinutes = previous->keepAwakeMinutes;
                for (const auto& component : previous->wakeComponents)
                    removedComponents.push_back(component);
            }
        }
        MqttConnection::Options options{
            .settings = settings,
            .clientId = identity.id, // so that a broker ACL can name a machine's topics by %c
            .willTopic = cleanupOnly ? std::string() : topics.availability(),
            .willPayload = "offline",
            .subscriptions = std::move(subscriptions),
        };
        std::weak_ptr<State> weak = weak_from_this();
        MqttConnection::Handlers handlers{
            .connected =
                [weak] {
                    if (auto self = weak.lock())
                        self->connected();
                },
            .retrying =
                [weak](const std::string& reason, std::chrono::milliseconds retryIn) {
                    if (auto self = weak.lock())
                        self->retrying(reason, retryIn);
                },
            .message =
                [weak](const std::string& topic, std::string_view payload, bool retained) {
                    if (auto self = weak.lock())
                        self->message(topic, std::string(payload), retained);
                },
            .acknowledged =
                [weak](int messageId) {
                    if (auto self = weak.lock())
                        self->acknowledged(messageId);
                },
        };
        connection =
            std::make_unique<MqttConnection>(strand, std::move(options), std::move(handlers));
        log("MQTT bridge connecting to " + settings.brokerText() + " as device " + identity.id +
            (cleanupOnly ? " to remove this machine's device" : ""));
        if (!cleanupOnly)
            writeStatus("connecting");
        connection->start();
        if (!cleanupOnly) {
            armStateTimer();
            // Who is at the screen shows at once, not at the next look.
            if (services.presence)
                services.presence->onChange([weak, strand = strand] {
                    boost::asio::post(strand, [weak] {
                        if (auto self = weak.lock(); self && !self->stopped)
                            self->publishState();
                    });
                });
        }
    }

    void retrying(const std::string& reason, std::chrono::milliseconds retryIn) {
        const auto seconds = std::chrono::duration<double>(retryIn).count();
        char delay[32];
        std::snprintf(delay, sizeof delay, "%.1f", seconds);
        log("MQTT bridge: no connection to " + settings.brokerText() + ": " + reason +
            "; next attempt in " + delay + " s");
        if (!cleanupOnly || removeRecordWhenDone)
            writeStatus("retrying", reason);
    }

    void connected() {
        log("MQTT bridge connected to " + settings.brokerText());
        if (cleanupOnly)
            return removePrevious();
        writeStatus("connected");
        // Topics of an earlier run on this broker under other names are cleared.
        if (previous && previous->sameBroker(settings) &&
            previous->topics().discovery() != topics.discovery())
            clearTopics(previous->topics());
        connection->publish(topics.availability(), "online", true);
        publishDiscovery();
        lastState.clear();
        publishState();
    }

    void clearTopics(const Topics& old) {
        connection->publish(old.discovery(), "", true);
        connection->publish(old.availability(), "", true);
        connection->publish(old.state(), "", true);
    }

    // The bridge is off (or moved): what the record says was published goes; once the broker
    // has acknowledged the last of it (QoS 1, in order), the record goes too.
    void removePrevious() {
        clearTopics(previous->topics());
        removalMessage = connection->publish(previous->topics().state(), "", true);
    }

    void acknowledged(int messageId) {
        if (awaitedMessage == messageId)
            acknowledgement.cancel();
        if (!cleanupOnly || stopped || removalMessage != messageId)
            return;
        std::error_code ignored;
        if (removeRecordWhenDone) {
            std::filesystem::remove(stateDirectory / recordFileName, ignored);
            writeStatus("off");
        }
        log("MQTT bridge: removed this machine's device from " + settings.brokerText());
        stopped = true;
        connection->stop();
    }

    void publishDiscovery() {
        const std::string name = identity.computerName();
        if (!publishedName.empty()
                ? publishedName != name
                : (previous && !previous->deviceName.empty() && previous->deviceName != name)) {
            // Renamed: the device goes first, so that no entity keeps the old name.
            connection->publish(topics.discovery(), "", true);
        }
        DeviceDescription device{.id = identity.id,
                                 .name = name,
                                 .version = std::string(AppConstants::version),
                                 .macs = identity.macs(),
                                 .neighbours = neighbours,
                                 .removedComponents = removedComponents};
        if (connection->publish(topics.discovery(),
                                boost::json::serialize(discoveryPayload(device, topics)), false)) {
            publishedName = name;
            removedComponents.clear();
            wakeComponents.clear();
            for (const auto& neighbour : neighbours)
                wakeComponents.push_back(wakeComponentId(neighbour));
            writeRecord();
        }
    }

    std::string currentState() {
        const auto now = std::chrono::steady_clock::now();
        if (!battery || now - batteryReadAt >= timing.batteryInterval) {
            battery =
                services.battery ? services.battery->currentBatteryInfo() : BatteryInfo(false);
            batteryReadAt = now;
        }
        boost::json::object state;
        state["battery"] = battery->available && battery->percent
                               ? boost::json::value(*battery->percent)
                               : boost::json::value(nullptr);
        state["charging"] = onOff(battery->charging);
        state["onAc"] = onOff(battery->onAcPower);
        const auto keepAwake = services.keepAwake->keepAwakeInfo();
        state["keepAwake"] = keepAwake.active ? "ON" : "OFF";
        state["keepAwakeUntil"] = keepAwake.active && keepAwake.expiresAt
                                      ? boost::json::value(*keepAwake.expiresAt)
                                      : boost::json::value(nullptr);
        state["keepAwakeMinutes"] = keepAwakeMinutes;
        const auto next = services.power->firstPending();
        if (next) {
            const auto wire = next->toWire();
            state["nextAction"] = wire.action;
            state["nextActionAt"] = wire.dueAt;
        } else {
            state["nextAction"] = nullptr;
            state["nextActionAt"] = nullptr;
        }
        const auto session =
            services.presence ? services.presence->current() : std::optional<SessionInfo>();
        if (session) {
            state["user"] = session->user;
            state["locked"] = onOff(session->locked);
            state["idleSeconds"] =
                session->idleSeconds
                    ? boost::json::value(reportedIdleSeconds(*session->idleSeconds))
                    : boost::json::value(nullptr);
        } else {
            state["user"] = nullptr;
            state["locked"] = nullptr;
            state["idleSeconds"] = nullptr;
        }
        return boost::json::serialize(state);
    }

    // Publishes the state when it changed since it was last published.
    void publishState() {
        if (!connection || !connection->isConnected())
            return;
        auto state = currentState();
        if (state == lastState)
            return;
        if (connection->publish(topics.state(), state, true))
            lastState = std::move(state);
    }

    void armStateTimer() {
        stateTimer.expires_after(timing.stateInterval);
        stateTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped)
                return;
            if (self->connection->isConnected() && !self->publishedName.empty() &&
                self->identity.computerName() != self->publishedName)
                self->publishDiscovery();
            self->publishState();
            self->armStateTimer();
        });
    }

    void scheduleDiscovery() {
        std::uniform_int_distribution<std::int64_t> spread(0, timing.largestDiscoveryDelay.count());
        discoveryTimer.expires_after(std::chrono::milliseconds(spread(random)));
        discoveryTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->stopped || !self->connection->isConnected())
                return;
            self->publishDiscovery();
            self->lastState.clear();
            self->publishState();
        });
    }

    std::optional<Command> commandOf(const std::string& topic) const {
        const auto after = [&](const std::string& prefix) -> std::optional<std::string> {
            if (topic.size() > prefix.size() && topic.starts_with(prefix))
                return topic.substr(prefix.size());
            return std::nullopt;
        };
        if (auto name = after(topics.base() + "/command/"))
            return Command{*name, true};
        if (auto name = after(settings.prefix + "/all/"))
            return Command{*name, false};
        for (const auto& group : settings.groups)
            if (auto name = after(settings.prefix + "/group/" + group + "/"))
                return Command{*name, false};
        return std::nullopt;
    }

    void message(const std::string& topic, std::string payload, bool retained) {
        if (stopped)
            return;
        if (topic == topics.homeAssistantStatus()) {
            if (payload == "online")
                scheduleDiscovery();
            return;
        }
        auto command = commandOf(topic);
        if (!command)
            return;
        if (retained) {
            if (retainedCommandsLogged.insert(topic).second)
                log("MQTT: ignored the retained message on " + topic +
                    " (commands are carried out when sent, never replayed)");
            return;
        }
        boost::asio::co_spawn(
            strand, runCommand(shared_from_this(), topic, std::move(*command), std::move(payload)),
            platform::reportingFailures);
    }

    static boost::asio::awaitable<void> runCommand(std::shared_ptr<State> self, std::string topic,
                                                   Command command, std::string payload);

    // "PRESS" (Home Assistant's button) and nothing mean "no options".
    static std::string optionsOf(const std::string& payload) {
        return payload == "PRESS" ? std::string() : payload;
    }
};

boost::asio::awaitable<void> MqttBridge::State::runCommand(std::shared_ptr<State> self,
                                                           std::string topic, Command command,
                                                           std::string payload) {
    const std::string client = "[MQTT] " + topic;
    const auto& services = self->services;
    const std::string& name = command.name;
    if (auto action = PowerAction::fromRawValue(name);
        action && *action != PowerAction::hibernate) {
        std::string body = optionsOf(payload);
        auto requesting = requestPowerAction(services.power, services.session, self->logger,
                                             *action, std::move(body), client, services.presence);
        const auto result = co_await std::move(requesting);
        switch (result.kind) {
        case PowerRequestResult::Kind::scheduled:
            services.power->release(result.action.id);
            break;
        case PowerRequestResult::Kind::invalidBody:
            self->log("Power action " + name + " from " + client +
                      " refused: " + std::string(result.error));
            break;
        case PowerRequestResult::Kind::full:
            self->log("Power action " + name + " from " + client +
                      " refused: too many actions wait");
            break;
        case PowerRequestResult::Kind::noActiveUserSession:
        case PowerRequestResult::Kind::inUse: // its line is logged
            break;
        }
    } else if (name.starts_with("media/")) {
        const auto key = MediaKey::fromApiPath(std::string_view(name).substr(6));
        if (!key) {
            self->log("MQTT: unknown command on " + topic);
            co_return;
        }
        auto requesting =
            requestMediaKey(services.media, services.session, self->logger, *key, client);
        co_await std::move(requesting);
    } else if (name == "keepawake") {
        std::expected<KeepAwakeDurationMode, std::error_code> mode =
            std::unexpected(make_error_code(KeepAwakeDurationError::invalidDuration));
        if (payload == "ON" || payload == "on")
            mode = self->keepAwakeMinutes > 0
                       ? KeepAwakeDurationMode::timed(self->keepAwakeMinutes * 60)
                       : KeepAwakeDurationMode::indefinite();
        else if (payload == "OFF" || payload == "off")
            mode = KeepAwakeDurationMode::off();
        else if (const auto body = optionalJsonBody<KeepAwakeDurationRequest>(payload); body)
            mode = KeepAwakeDurationRequest::resolvedMode(*body);
        if (mode && mode->kind() == KeepAwakeDurationMode::Kind::off) {
            auto disabling = requestKeepAwakeOff(services.keepAwake, self->logger, client);
            co_await std::move(disabling);
        } else {
            auto requesting =
                requestKeepAwake(services.keepAwake, services.session, self->logger, mode, client);
            co_await std::move(requesting);
        }
    } else if (name == "keepawake-minutes") {
        double value = -1;
        const auto* end = payload.data() + payload.size();
        const auto [at, error] = std::from_chars(payload.data(), end, value);
        if (error != std::errc() || at != end || value < 0 ||
            value > static_cast<double>(maximumKeepAwakeMinutes)) {
            self->log("Keep-awake duration from " + client + " refused: \"" +
                      payload.substr(0, 32) + "\" is not 0 to " +
                      std::to_string(maximumKeepAwakeMinutes) + " minutes");
        } else {
            self->keepAwakeMinutes = static_cast<std::int64_t>(value);
            self->log("Keep-awake duration set to " + std::to_string(self->keepAwakeMinutes) +
                      " min from " + client);
            self->writeRecord();
        }
    } else if (name == "notify") {
        // Home Assistant's notify entity sends the text itself; an automation may send the
        // API's body with a title.
        boost::system::error_code notJson;
        const auto json = boost::json::parse(payload, notJson);
        auto request =
            !notJson && json.is_object()
                ? readScreenMessage(payload)
                : std::expected<ScreenMessageRequest, std::string>(ScreenMessageRequest(payload));
        if (request)
            if (auto problem = request->problem())
                request = std::unexpected(std::move(*problem));
        if (!services.messages) {
            self->log("Message to the screen from " + client + " refused: no messages here");
            co_return;
        }
        auto requesting = requestScreenMessage(services.messages, services.session, self->logger,
                                               std::move(request), "Message", client);
        const auto result = co_await std::move(requesting);
        if (result.kind == MessageRequestResult::Kind::invalid)
            self->log("Message to the screen from " + client + " refused: " + result.error);
    } else if (name.starts_with("wake/") && command.ownTopic) {
        const auto key = name.substr(5);
        const auto found = std::ranges::find(self->neighbours, key, &Neighbour::key);
        if (found == self->neighbours.end() || !self->waker) {
            self->log("Wake-on-LAN from " + client + " refused: no such machine on this network");
        } else {
            self->log("Wake-on-LAN for " + found->name + " (" + found->mac + ") requested from " +
                      client);
            if (auto problem = self->waker(found->mac))
                self->log("Wake-on-LAN for " + found->name + " failed: " + *problem);
            else
                self->log("Wake-on-LAN for " + found->name + " sent");
        }
    } else {
        self->log("MQTT: unknown command on " + topic);
    }
    self->publishState();
}

std::string MqttBridge::deviceId() {
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(deviceIdApplication, &id) < 0)
        return {};
    char text[SD_ID128_STRING_MAX];
    return sd_id128_to_string(id, text);
}

std::filesystem::path MqttBridge::stateDirectory() {
    const char* value = std::getenv("ORV_STATE_DIR");
    if (value != nullptr && *value != '\0')
        return value;
    return "/var/lib/orvane-server";
}

std::shared_ptr<MqttBridge> MqttBridge::startFromEnvironment(std::shared_ptr<FileLogger> logger,
                                                             platform::ServicesLoop& loop,
                                                             Services services, Waker waker) {
    const auto directory = stateDirectory();
    std::optional<Record> previous;
    if (auto json = readJsonObject(directory / recordFileName))
        previous = Record::fromJSON(*json);
    Identity identity{
        .id = deviceId(),
        .computerName = [] { return MdnsNetworkMetadata::computerName(); },
        .macs =
            [] {
                std::vector<std::string> macs;
                for (const auto& entry : MdnsNetworkMetadata::interfaceEntries())
                    macs.push_back(entry.mac);
                return macs;
            },
    };
    auto settings = MqttSettings::fromEnvironment();
    const auto offStatus = [&](std::string_view condition, const std::string& detail) {
        boost::json::object status{{"state", condition}, {"since", isoNow()}};
        if (!detail.empty())
            status["detail"] = detail;
        writeFileAtomically(directory / statusFileName, boost::json::serialize(status), 0644);
    };
    if (!settings) {
        logger->log("MQTT bridge off: " + settings.error());
        offStatus("refused", settings.error());
        return nullptr;
    }
    if (identity.id.empty()) {
        if (*settings)
            logger->log("MQTT bridge off: this machine has no machine id (/etc/machine-id)");
        return nullptr;
    }
    if (!*settings || (previous && !previous->sameBroker(**settings))) {
        // Off, or moved to another broker: what the last run published on its broker goes.
        std::shared_ptr<MqttBridge> cleanup;
        if (previous) {
            auto broker = previous->broker;
            if (!broker.passwordFile.empty()) {
                if (auto refusal = MqttSettings::checkPasswordFile(broker.passwordFile)) {
                    logger->log("MQTT bridge: cannot remove this machine's device from " +
                                broker.brokerText() + ": " + *refusal);
                    broker.passwordFile.clear();
                } else if (std::ifstream file(broker.passwordFile); file) {
                    std::string line;
                    std::getline(file, line);
                    broker.password = line;
                }
            }
            identity.id = previous->id;
            cleanup = std::make_shared<MqttBridge>(logger, loop, std::move(broker), services,
                                                   identity, directory, nullptr);
            cleanup->state_->previous = previous;
            cleanup->state_->cleanupOnly = true;
            cleanup->state_->removeRecordWhenDone = !*settings;
        }
        if (!*settings) {
            if (cleanup)
                cleanup->start();
            else
                offStatus("off", {});
            return cleanup;
        }
        // Moved to another broker: the new bridge takes the record over (with the wake
        // buttons it no longer publishes); the old broker's copy is cleared beside it.
        auto bridge =
            std::make_shared<MqttBridge>(logger, loop, std::move(**settings), std::move(services),
                                         identity, directory, std::move(waker));
        bridge->state_->keepAwakeMinutes = previous->keepAwakeMinutes;
        bridge->state_->companion = cleanup;
        bridge->start();
        cleanup->start();
        return bridge;
    }
    auto bridge =
        std::make_shared<MqttBridge>(logger, loop, std::move(**settings), std::move(services),
                                     identity, directory, std::move(waker));
    bridge->state_->previous = previous;
    bridge->start();
    return bridge;
}

MqttBridge::MqttBridge(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                       MqttSettings settings, Services services, Identity identity,
                       std::filesystem::path stateDirectory, Waker waker, Timing timing)
    : state_(std::make_shared<State>(std::move(logger), loop, std::move(settings),
                                     std::move(services), std::move(identity),
                                     std::move(stateDirectory), std::move(waker), timing)) {}

MqttBridge::~MqttBridge() {
    stop();
}

void MqttBridge::start() {
    state_->start();
}

void MqttBridge::stop() {
    auto& state = *state_;
    if (state.companion)
        state.companion->stop();
    if (state.stopped)
        return;
    state.stopped = true;
    state.stateTimer.cancel();
    state.discoveryTimer.cancel();
    state.acknowledgement.cancel();
    if (!state.connection)
        return;
    if (!state.cleanupOnly && state.connection->isConnected()) {
        const auto sent = state.connection->publish(state.topics.availability(), "offline", true);
        if (sent)
            state.connection->flushBlocking(sent, state.timing.goingAwayLimit);
    }
    state.connection->stop();
    if (!state.cleanupOnly) {
        state.log("MQTT bridge stopped");
        state.writeStatus("stopped");
    }
}

boost::asio::awaitable<void> MqttBridge::machineGoingAway() {
    return boost::asio::co_spawn(
        state_->strand,
        [](std::shared_ptr<State> self) -> boost::asio::awaitable<void> {
            if (self->stopped || !self->connection || !self->connection->isConnected())
                co_return;
            self->awaitedMessage =
                self->connection->publish(self->topics.availability(), "offline", true);
            if (!self->awaitedMessage)
                co_return;
            self->acknowledgement.expires_after(self->timing.goingAwayLimit);
            boost::system::error_code ignored;
            co_await self->acknowledgement.async_wait(
                boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            self->awaitedMessage.reset();
        }(state_),
        boost::asio::use_awaitable);
}

void MqttBridge::machineStayed() {
    boost::asio::post(state_->strand, [self = state_] {
        if (!self->stopped && self->connection && self->connection->isConnected())
            self->connection->publish(self->topics.availability(), "online", true);
    });
}

void MqttBridge::machineSleeping() {
    boost::asio::post(state_->strand, [self = state_] {
        if (!self->stopped && self->connection && self->connection->isConnected())
            self->connection->publish(self->topics.availability(), "offline", true);
    });
}

void MqttBridge::machineResumed() {
    boost::asio::post(state_->strand, [self = state_] {
        if (self->stopped || !self->connection)
            return;
        self->log("MQTT bridge: the machine woke up; connecting again");
        self->connection->reconnectNow();
    });
}

void MqttBridge::setNeighbours(std::vector<Neighbour> neighbours) {
    boost::asio::post(state_->strand,
                      [self = state_, neighbours = std::move(neighbours)]() mutable {
                          if (self->stopped)
                              return;
                          // This machine's own service is among them: not a neighbour.
                          const auto own = self->identity.macs();
                          std::erase_if(neighbours, [&](const Neighbour& neighbour) {
                              return std::ranges::find(own, neighbour.mac) != own.end();
                          });
                          std::vector<std::string> now;
                          for (const auto& neighbour : neighbours)
                              now.push_back(wakeComponentId(neighbour));
                          for (const auto& component : self->wakeComponents)
                              if (std::ranges::find(now, component) == now.end())
                                  self->removedComponents.push_back(component);
                          self->neighbours = neighbours;
                          if (self->connection && self->connection->isConnected())
                              self->publishDiscovery();
                      });
}

} // namespace orv::mqtt
