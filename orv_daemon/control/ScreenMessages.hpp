// Shows a message from a client to the person at the screen: a desktop notification in the
// console user's session, through `orv-helper notify --kind message` (urgency normal, no
// actions, closed when the notification server's own time says so; the helper escapes markup
// as it does for every notice and ends as soon as the notice is up).
//
// The messages of one console user are shown one at a time, in the order they came, on the
// service's strand of the services loop; at most `maximumWaiting` wait behind the one being
// shown, more are refused (`busy`). Dry-run mode shows them too: they change nothing on the
// machine.
//
// Log lines: the session bridge's own when the helper cannot be run.
#pragma once

#include "platform/AsyncLock.hpp"
#include "platform/ServicesLoop.hpp"

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

namespace orv {

class FileLogger;
class SessionBridge;

class ScreenMessages {
public:
    static constexpr std::size_t maximumWaiting = 4;

    enum class Outcome {
        shown,
        noNotificationServer, // nothing in the session shows notifications
        failed,               // the helper could not be run, or the server refused the notice
        busy,                 // too many messages of this user wait already
    };

    ScreenMessages(std::shared_ptr<FileLogger> logger,
                   std::shared_ptr<const SessionBridge> sessionBridge,
                   platform::ServicesLoop& loop);

    ScreenMessages(const ScreenMessages&) = delete;
    ScreenMessages& operator=(const ScreenMessages&) = delete;

    // Shows the message once the console user's earlier ones are up.
    boost::asio::awaitable<Outcome> show(std::string title, std::string message);

private:
    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    platform::ServicesLoop::Strand strand_;
    // Strand only: the turns of each console user's messages.
    std::map<uid_t, std::unique_ptr<platform::AsyncLock>> turns_;
};

} // namespace orv
