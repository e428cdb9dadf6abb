#pragma once

#include "CommandLine.hpp"
#include "platform/Clocks.hpp"

#include <string>

namespace orv::helper {

// `notify ...`: shows a desktop notification through org.freedesktop.Notifications on the
// user's session bus (urgency critical, never expiring by itself, one action "Cancel"),
// prints its ID on standard output at once and waits for what becomes of it:
//   - "Cancel" chosen:                               the notice is closed, returns 3;
//   - the notice closed (dismissed, expired, closed
//     by the server or by somebody else), or the
//     notification server left the bus:              returns 0;
//   - the --timeout passed (boot clock: time asleep
//     counts), SIGTERM or SIGINT:                   closes the notice, returns 0;
//   - no session bus, or no notification server on
//     it (nothing was shown):                        message on standard error, returns 69;
//   - the server refused the notice, or the bus went
//     away while waiting:                            message on standard error, returns 1.
// With --replaces the notice takes the place of the earlier one with that ID (servers keep
// the ID); a helper still waiting for that ID sees what this one sees.
// Until the notice is shown, SIGTERM and SIGINT end the process at once.
//
// Only the server's own signals count: the action and the closing are taken from the
// connection that answered the notice, never from another client on the bus.
//
// `sessionBusAddress` empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS honoured).
int runNotify(const NotifyRequest& request, Clocks& clocks,
              const std::string& sessionBusAddress = {});

// The body as a server that reads markup in it shows it literally: & < > escaped.
std::string escapeBodyMarkup(std::string_view text);

} // namespace orv::helper
