#pragma once

#include "CommandLine.hpp"
#include "platform/Clocks.hpp"

#include <string>

namespace orv::helper {

// `notify ...`: shows a desktop notification through org.freedesktop.Notifications on the
// user's session bus (urgency critical, never expiring by itself, one action "Cancel"),
// prints its ID on standard output at once and waits for what becomes of it:
//   - "Cancel" chosen: the notice is closed, returns 3;
//   - the notice closed (dismissed, closed by the server or by somebody else), or the
//     notification server left the bus: returns 0;
//   - the --timeout passed (on the boot clock: time asleep counts): closes the notice,
//     returns 0;
//   - no session bus, or no notification server on it (nothing was shown): message on
//     standard error, returns 69;
//   - the server refused the notice, or the bus went away while waiting: message on
//     standard error, returns 1.
// With the kind `message` it shows a message instead (urgency normal, no actions, the server's
// own expiry), prints its ID and returns 0 at once; failures are as above.
// SIGTERM and SIGINT keep their default effect: the helper ends at once and its notice stays
// (as with notify-send --wait), so that another `notify --replaces ID` can take it over in
// place. Servers report about a notice to the client that sent it last, so a helper whose
// notice was replaced hears nothing more about it: end it before replacing.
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
