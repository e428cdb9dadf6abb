#include "platform/linux/LogindSessionWatch.hpp"

#include "platform/ServicesLoop.hpp"
#include "platform/linux/SdBusConnection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace orv::platform {

namespace net = boost::asio;
using namespace std::chrono;

namespace {

constexpr const char* logindName = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* seatInterface = "org.freedesktop.login1.Seat";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// "Reading the seat's active session failed: Unknown object", on one line.
std::string callError(const char* call, const sd_bus_error* error) {
    std::string text = error->message != nullptr ? error->message : error->name;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return std::string(call) + " failed: " + text;
}

// A call that logind may answer later: no answer, or the bus could not reach it in time.
bool mayAnswerLater(const sd_bus_error* error) {
    return sd_bus_error_has_names(error, SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_NO_REPLY, nullptr) != 0;
}

// Reads the session's properties out of GetAll's answer (a{sv}); unknown ones are skipped.
int readSession(sd_bus_message* message, ScreenSession& session) {
    int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &name)) < 0)
            return r;
        const std::string_view key(name);
        const auto text = [&](std::string& into) {
            const char* value = nullptr;
            const int read = sd_bus_message_read(message, "v", "s", &value);
            if (read >= 0)
                into = value;
            return read;
        };
        const auto flag = [&](bool& into) {
            int value = 0;
            const int read = sd_bus_message_read(message, "v", "b", &value);
            into = value != 0;
            return read;
        };
        const auto microseconds = [&](std::uint64_t& into) {
            return sd_bus_message_read(message, "v", "t", &into);
        };
        std::uint64_t usec = 0;
        if (key == "Id") {
            r = text(session.id);
        } else if (key == "Name") {
            r = text(session.user);
        } else if (key == "Class") {
            r = text(session.sessionClass);
        } else if (key == "Type") {
            r = text(session.type);
        } else if (key == "Desktop") {
            r = text(session.desktop);
        } else if (key == "User") {
            std::uint32_t uid = 0;
            const char* path = nullptr;
            r = sd_bus_message_read(message, "v", "(uo)", &uid, &path);
            session.uid = static_cast<uid_t>(uid);
        } else if (key == "LockedHint") {
            r = flag(session.lockedHint);
        } else if (key == "IdleHint") {
            r = flag(session.idleHint);
        } else if (key == "IdleSinceHintMonotonic") {
            r = microseconds(usec);
            session.idleSinceMonotonic = std::chrono::microseconds(usec);
        } else if (key == "Timestamp") {
            r = microseconds(usec);
            session.createdAt = system_clock::time_point(
                duration_cast<system_clock::duration>(std::chrono::microseconds(usec)));
        } else {
            r = sd_bus_message_skip(message, "v");
        }
        if (r < 0)
            return r;
        if ((r = sd_bus_message_exit_container(message)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(message);
}

} // namespace

// Everything below runs on the executor the watch was started on.
struct LogindSessionWatch::State : std::enable_shared_from_this<State> {
    using Descriptor = net::posix::stream_descriptor;

    // One connection to the bus; `close` takes it down at once (never from inside
    // sd_bus_process, whose callbacks only record and ask).
    struct Connection {
        BusPtr bus;
        std::vector<sd_bus_slot*> matches;
        sd_bus_slot* call = nullptr; // the call in flight, if any
        std::optional<Descriptor> socket;
        std::optional<net::steady_timer> deadline;
        bool closed = false;

        ~Connection() { close(); }
        void close() {
            if (std::exchange(closed, true))
                return;
            if (deadline)
                deadline->cancel();
            // The descriptor is sd-bus's: released (its wait ends), never closed here.
            if (socket)
                socket->release();
            if (call != nullptr)
                sd_bus_slot_unref(call);
            for (sd_bus_slot* slot : matches)
                sd_bus_slot_unref(slot);
            bus.reset();
        }
    };

    State(std::string address, std::string seat, milliseconds callTimeout, seconds longestRetry)
        : address(std::move(address)), seatPath(LogindSessionWatch::seatPath(seat)),
          callTimeout(callTimeout), longestRetry(longestRetry) {}

    // -- connection -------------------------------------------------------------------------

    void connect() {
        if (stopped)
            return;
        auto opened = openBus(address);
        if (!opened)
            return lost(opened.error());
        connection = std::make_shared<Connection>();
        connection->bus = std::move(*opened);
        const std::string sessionSignals = std::string("type='signal',sender='") + logindName +
                                           "',interface='" + propertiesInterface +
                                           "',member='PropertiesChanged',path_namespace='" +
                                           managerPath + "/session'";
        const std::string seatSignals = std::string("type='signal',sender='") + logindName +
                                        "',interface='" + propertiesInterface +
                                        "',member='PropertiesChanged',path='" + seatPath + "'";
        const std::string managerSignals = std::string("type='signal',sender='") + logindName +
                                           "',interface='" + managerInterface + "',path='" +
                                           managerPath + "'";
        const std::string ownerSignals =
            std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/"
                        "DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                        "arg0='") +
            logindName + "'";
        const std::pair<const std::string*, sd_bus_message_handler_t> matches[] = {
            {&sessionSignals, onSessionSignal},
            {&seatSignals, onChange},
            {&managerSignals, onManagerSignal},
            {&ownerSignals, onChange},
        };
        for (const auto& [rule, handler] : matches) {
            sd_bus_slot* slot = nullptr;
            // Asynchronous: AddMatch is a call to the bus that must not be waited for.
            const int r = sd_bus_add_match_async(connection->bus.get(), &slot, rule->c_str(),
                                                 handler, nullptr, this);
            if (r < 0)
                return broken(busFailure("Failed to watch logind's signals", r));
            connection->matches.push_back(slot);
        }
        connection->socket.emplace(executor, sd_bus_get_fd(connection->bus.get()));
        connection->deadline.emplace(executor);
        net::co_spawn(
            executor,
            [self = shared_from_this(), current = connection] { return self->drive(current); },
            reportingFailures);
        refresh();
    }

    // Runs sd-bus's work whenever its socket or its deadline says so, until the connection is
    // closed (which ends the wait: the descriptor is released, the timer cancelled) or breaks.
    net::awaitable<void> drive(std::shared_ptr<Connection> current) {
        while (!current->closed) {
            int r = 0;
            while (!current->closed && (r = sd_bus_process(current->bus.get(), nullptr)) > 0) {
            }
            if (current->closed)
                co_return;
            if (r < 0)
                co_return broken(busFailure("The system bus connection failed", r));
            auto waiting = waitForBus(current->bus.get(), *current->socket, *current->deadline);
            if (!co_await std::move(waiting))
                co_return broken("The system bus connection failed");
        }
    }

    // The connection failed: nothing is known until a new one works.
    void broken(const std::string& why) {
        if (connection) {
            connection->close();
            connection.reset();
        }
        lost(why);
    }

    void lost(const std::string& why) {
        refreshing = false;
        again = false;
        publish(LoginState{.known = false, .active = std::nullopt, .problem = why});
        retryLater([](State& state) { state.connect(); });
    }

    // Runs `what` after the current back-off, which then doubles (up to `longestRetry`).
    void retryLater(void (*what)(State&)) {
        retry.emplace(executor);
        retry->expires_after(backoff);
        backoff = std::min<seconds>(backoff * 2, longestRetry);
        retry->async_wait([weak = weak_from_this(), what](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self && !self->stopped)
                what(*self);
        });
    }

    // -- reading the state --------------------------------------------------------------------

    // Reads the seat's active session, then its properties; one read at a time.
    void refresh() {
        if (stopped || !connection || connection->closed)
            return;
        if (refreshing) {
            again = true;
            return;
        }
        refreshing = true;
        again = false;
        call("Get", seatPath.c_str(), onSeat, [](sd_bus_message* message) {
            return sd_bus_message_append(message, "ss", seatInterface, "ActiveSession");
        });
    }

    template <class Append>
    void call(const char* method, const char* path, sd_bus_message_handler_t handler,
              Append append) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(connection->bus.get(), &raw, logindName, path,
                                               propertiesInterface, method);
        if (r >= 0)
            r = sd_bus_message_set_auto_start(raw, 0); // watching never starts logind
        if (r >= 0)
            r = append(raw);
        sd_bus_slot* slot = nullptr;
        if (r >= 0)
            r = sd_bus_call_async(
                connection->bus.get(), &slot, raw, handler, this,
                static_cast<std::uint64_t>(
                    duration_cast<std::chrono::microseconds>(callTimeout).count()));
        sd_bus_message_unref(raw);
        if (r < 0) {
            // Only a connection that is going away refuses to send.
            refreshing = false;
            net::post(executor,
                      [weak = weak_from_this(), why = busFailure("Failed to ask logind", r)] {
                          if (auto self = weak.lock(); self && !self->stopped)
                              self->broken(why);
                      });
            return;
        }
        if (connection->call != nullptr)
            sd_bus_slot_unref(connection->call);
        connection->call = slot;
    }

    // One read is over (`state` learned, or none when it goes on); a change that came meanwhile
    // starts the next.
    void finished(std::optional<LoginState> state) {
        refreshing = false;
        if (state && state->known)
            backoff = seconds(1);
        if (state)
            publish(std::move(*state));
        if (again)
            refresh();
    }

    static int onSeat(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<State*>(userdata);
        self.dropCall();
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            self.unanswered(callError("Reading the seat's active session", error),
                            mayAnswerLater(error));
            return 0;
        }
        const char* id = nullptr;
        const char* path = nullptr;
        if (const int r = sd_bus_message_read(reply, "v", "(so)", &id, &path); r < 0) {
            self.unanswered(busFailure("Unreadable active session of the seat", r), false);
            return 0;
        }
        if (id == nullptr || id[0] == '\0') {
            self.sessionPath.clear();
            self.finished(LoginState{.known = true, .active = std::nullopt});
            return 0;
        }
        self.sessionPath = path;
        self.call("GetAll", self.sessionPath.c_str(), onSession, [](sd_bus_message* message) {
            return sd_bus_message_append(message, "s", sessionInterface);
        });
        return 0;
    }

    static int onSession(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<State*>(userdata);
        self.dropCall();
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            if (sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
                // Gone between the two calls: the seat shows another one by now.
                self.again = true;
                self.finished(std::nullopt);
                return 0;
            }
            self.unanswered(callError("Reading the active session", error), mayAnswerLater(error));
            return 0;
        }
        ScreenSession session;
        if (const int r = readSession(reply, session); r < 0) {
            self.unanswered(busFailure("Unreadable properties of the active session", r), false);
            return 0;
        }
        self.finished(LoginState{.known = true, .active = std::move(session)});
        return 0;
    }

    // The call's slot has done its work (its reply is being handled).
    void dropCall() {
        if (connection && connection->call != nullptr) {
            sd_bus_slot_unref(connection->call);
            connection->call = nullptr;
        }
    }

    // A read that did not work: nothing is known; one that got no answer is tried again later
    // (the others wait for logind's next signal).
    void unanswered(const std::string& why, bool tryAgain) {
        finished(LoginState{.known = false, .active = std::nullopt, .problem = why});
        if (tryAgain)
            retryLater([](State& state) { state.refresh(); });
    }

    static int onChange(sd_bus_message*, void* userdata, sd_bus_error*) {
        static_cast<State*>(userdata)->refresh();
        return 0;
    }

    // Only the session shown matters; other users' sessions change too.
    static int onSessionSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<State*>(userdata);
        const char* path = sd_bus_message_get_path(message);
        if (path != nullptr && path == self.sessionPath)
            self.refresh();
        return 0;
    }

    static int onManagerSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& self = *static_cast<State*>(userdata);
        for (const char* member :
             {"SessionNew", "SessionRemoved", "SeatNew", "SeatRemoved", "PrepareForSleep"}) {
            if (sd_bus_message_is_signal(message, managerInterface, member) > 0) {
                self.refresh();
                break;
            }
        }
        return 0;
    }

    // Hands a state to the listener, outside sd-bus's processing.
    void publish(LoginState state) {
        net::post(executor, [weak = weak_from_this(), state = std::move(state)] {
            auto self = weak.lock();
            if (self && !self->stopped && self->listener)
                self->listener(state);
        });
    }

    void stop() {
        if (std::exchange(stopped, true))
            return;
        // The timer goes now, on the loop: the state may outlive the loop (a route can hold
        // the presence until the application goes), and a timer must not.
        retry.reset();
        if (connection) {
            connection->close();
            connection.reset();
        }
    }

    const std::string address;
    const std::string seatPath;
    const milliseconds callTimeout;
    const seconds longestRetry;
    net::any_io_executor executor;
    Listener listener;
    std::shared_ptr<Connection> connection;
    std::optional<net::steady_timer> retry;
    seconds backoff{1};
    std::string sessionPath; // of the session shown, for its signals
    bool refreshing = false;
    bool again = false;
    bool stopped = false;
};

std::string LogindSessionWatch::seatPath(const std::string& seat) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/seat", seat.c_str(), &path) < 0)
        return "/org/freedesktop/login1/seat/" + seat;
    std::string result(path);
    std::free(path);
    return result;
}

LogindSessionWatch::LogindSessionWatch(std::string busAddress, std::string seat,
                                       milliseconds callTimeout, seconds longestRetry)
    : state_(std::make_shared<State>(std::move(busAddress), std::move(seat), callTimeout,
                                     longestRetry)) {}

LogindSessionWatch::~LogindSessionWatch() {
    state_->stop();
}

void LogindSessionWatch::start(net::any_io_executor executor, Listener listener) {
    state_->executor = executor;
    state_->listener = std::move(listener);
    net::post(executor, [state = state_] { state->connect(); });
}

void LogindSessionWatch::stop() {
    state_->stop();
}

} // namespace orv::platform
