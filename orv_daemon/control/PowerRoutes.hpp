// The five power routes, all POST and behind the control password:
//
//   /control/shutdown   shutdown        /control/sleep       sleep
//   /control/reboot     reboot          /control/hibernate   sleep (the same as /control/sleep)
//   /control/lock       lock
//
// and the two routes of the actions that wait:
//
//   GET  /control/power/pending   200 {"status":true,"pending":[{"id":3,"action":"reboot",
//                                  "dueAt":"…Z","requestedAt":"…Z","client":"[IPv4]…:port"}]}
//                                  in the order they are due
//   POST /control/power/cancel    {"id":3} cancels that one; no body, {} or a null id cancel
//                                  all: 200 {"status":true,"cancelled":K}. An id that waits no
//                                  more (or never did) is 404 "Not Found"; a body that cannot be
//                                  read as such is 400 "Invalid id". Each action cancelled is
//                                  logged "Cancelled {action} (id N) at the request of {client}".
//
// An optional JSON body {"timeout": seconds, "force": true, "ifIdle": seconds} delays the
// action: no body, an empty one, {}, a null or negative timeout mean at once; any whole number
// counts (30, 30.0, 3e1), beyond the longest delay clamped to it; "force": true carries it out
// when due even while an inhibitor blocks it; "ifIdle": N carries it out only when nobody has
// used the computer for N seconds (see SessionPresence::idleFor): an action due at once that
// finds the computer in use is answered 409 {"status":false,"error":"In use"} and not
// scheduled, a later one is looked at when it falls due (see DelayedPowerDispatcher). A body
// that cannot be read as such (not JSON, not an object, a timeout that is not a whole number)
// is answered 400 "Invalid timeout" ("Invalid force" for a force that is no boolean, "Invalid
// ifIdle" for an ifIdle that is no whole number of 0 or more) and schedules nothing.
// Lock answers 503 "No active user session" when nobody is logged in at the screen (in
// dry-run mode too) and schedules nothing. When too many actions wait already the answer is
// 429 with Retry-After. Otherwise the answer is 200 {"status": true}, and the action runs once
// that answer has been sent and its delay has passed; whether the action itself succeeds only
// reaches the log.
//
// Log lines: "Power action {action} requested from {client}" for every request (followed by
// " (force: no wait for inhibitors)" when forced and " (only if idle for N s)" with ifIdle),
// "Power action lock rejected: no active user session" for a lock with nobody at the screen,
// and "Power action {action} declined for {client}: in use ({why})" for an action due at once
// that finds the computer in use.
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class DelayedPowerDispatcher;
class FileLogger;
class SessionBridge;
class SessionPresence;

// `presence` decides the "only if idle" of an action due at once (none: such an action is
// always declined).
void registerPowerRoutes(http::Application& app, std::shared_ptr<DelayedPowerDispatcher> dispatcher,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger,
                         std::shared_ptr<const SessionPresence> presence = nullptr);

} // namespace orv
