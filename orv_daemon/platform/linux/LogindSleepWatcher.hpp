#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace orv::platform {

// Tells when the machine is about to sleep and when it has woken up: logind's PrepareForSleep
// signal (true before a suspend or hibernation, false after the resume), whoever asked for the
// sleep. The system bus connection is driven by the executor's event loop (its descriptor
// waited on as a stream descriptor, sd-bus's own deadline with a timer); no thread waits. When
// the bus goes away it is connected again every `reconnectInterval`.
class LogindSleepWatcher {
public:
    // `sleeping` true: about to sleep; false: woke up. Called on the executor.
    using Handler = std::function<void(bool sleeping)>;

    // `busAddress` empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else its standard socket).
    LogindSleepWatcher(boost::asio::any_io_executor executor, Handler handler,
                       std::string busAddress = {},
                       std::chrono::milliseconds reconnectInterval = std::chrono::seconds(30));
    // stop().
    ~LogindSleepWatcher();

    LogindSleepWatcher(const LogindSleepWatcher&) = delete;
    LogindSleepWatcher& operator=(const LogindSleepWatcher&) = delete;

    // Starts watching; on the executor.
    void start();
    // Ends the watch; on the executor (or while no thread runs its loop). Idempotent.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace orv::platform
