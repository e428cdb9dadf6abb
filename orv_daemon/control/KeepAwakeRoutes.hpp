// The control-info and keep-awake routes, behind the control password:
//
//   GET  /control/info               200 {"status":true,"battery":{...},"keepAwake":{...},
//                                        "pendingPower":{...} or null,
//                                        "session":{...} or null}
//   POST /control/keepawake          optional JSON body {"duration": SECONDS}
//   POST /control/keepawake/cancel   switches keep-awake off
//
// /control/keepawake: 503 "No active user session" when nobody is logged in at the screen (in
// dry-run mode too); no body, an empty one, {} or a null duration keep awake without a limit;
// 0 switches it off; a positive duration keeps awake that long (any whole number counts: 60,
// 60.0, 6e1); a negative one, or a body that cannot be read as such (not JSON, not an object,
// a duration that is not a whole number) is 400 "Invalid duration" and changes nothing; a
// helper that could not be started (or ended at once) is 500 "Keep awake failed". Every
// success is 200 {"status":true}. Cancel does not look at the console user and always answers
// 200.
//
// "pendingPower" is the power action due first, as GET /control/power/pending lists it, or
// null when none waits. "session" is who is at the screen (see SessionPresence):
// {"user":"ann","locked":false,"idleSeconds":42,"activeSince":"2025-03-01T08:02:11Z"}, with
// null for what the desktop does not tell, or null when nobody is at the screen (always null
// without `presence`).
//
// Log lines: "Keep-awake for {N}s requested from {client}" (or "without a time limit", "off"),
// "Keep-awake rejected: no active user session".
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class BatteryStatus;
class DelayedPowerDispatcher;
class FileLogger;
class KeepAwakeService;
class SessionBridge;
class SessionPresence;

void registerKeepAwakeRoutes(http::Application& app, std::shared_ptr<KeepAwakeService> keepAwake,
                             std::shared_ptr<const SessionBridge> sessionBridge,
                             std::shared_ptr<const BatteryStatus> battery,
                             std::shared_ptr<DelayedPowerDispatcher> powerDispatcher,
                             std::shared_ptr<FileLogger> logger,
                             std::shared_ptr<const SessionPresence> presence = nullptr);

} // namespace orv
