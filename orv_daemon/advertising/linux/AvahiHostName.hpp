// The name under which the machine's mDNS responder (avahi-daemon) answers for this machine,
// such as "studio.local": usually the host name, but "studio-2.local" after another machine
// on the network claimed that name first, or whatever avahi-daemon.conf sets. The advertiser's
// publisher records it whenever its connection to avahi-daemon is running; it is unknown while
// advertising is off or avahi-daemon is not there. Safe to use from any thread.
#pragma once

#include <optional>
#include <string>

namespace orv {

std::optional<std::string> currentAvahiHostName();

// Called by the publisher as its client comes up (the name) or goes away (none).
void setCurrentAvahiHostName(std::optional<std::string> name);

} // namespace orv
