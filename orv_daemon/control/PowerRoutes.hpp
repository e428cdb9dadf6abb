// The five power routes, all POST and behind the control password:
//
//   /control/shutdown   shutdown        /control/sleep       sleep
//   /control/reboot     reboot          /control/hibernate   sleep (the same as /control/sleep)
//   /control/lock       lock
//
// An optional JSON body {"timeout": seconds} delays the action: no body, an empty one, {}, a
// null or negative timeout mean at once; any whole number counts (30, 30.0, 3e1), beyond the
// longest delay clamped to it; a body that cannot be read as such (not JSON, not an object, a
// timeout that is not a whole number) is answered 400 "Invalid timeout" and schedules nothing.
// Lock answers 503 "No active user session" when nobody is logged in at the screen (in
// dry-run mode too) and schedules nothing. When too many actions wait already the answer is
// 429 with Retry-After. Otherwise the answer is 200 {"status": true}, and the action runs once
// that answer has been sent and its delay has passed; whether the action itself succeeds only
// reaches the log.
//
// Log lines: "Power action {action} requested from {client}" for every request, and "Power
// action lock rejected: no active user session" for a lock with nobody at the screen.
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class DelayedPowerDispatcher;
class FileLogger;
class SessionBridge;

void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger);

} // namespace orv
