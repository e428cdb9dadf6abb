// The five power routes, all POST and behind the control password:
//
//   /control/shutdown   shutdown        /control/sleep       sleep
//   /control/reboot     reboot          /control/hibernate   sleep (the same as /control/sleep)
//   /control/lock       lock
//
// An optional JSON body {"timeout": seconds} delays the action; a missing, unreadable or
// ill-typed body, or a negative timeout, means at once. Lock answers 503 "No active user
// session" when nobody is logged in at the screen (in dry-run mode too) and schedules
// nothing. Otherwise the answer is 200 {"status": true}, and the action is handed to the
// dispatcher once that answer has been sent; whether the action itself succeeds only reaches
// the log.
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class DelayedPowerDispatcher;
class SessionBridge;

void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge);

} // namespace orv
