// The eight media routes, all POST and behind the control password; the body is not read:
//
//   /control/media/play  /pause  /stop  /next  /previous  /volume-up  /volume-down  /mute
//
// 200 {"status":true} once the key was sent, 500 "Media key command failed" when it was not,
// 503 "No active user session" when nobody is logged in at the screen (in dry-run mode too;
// nothing is started then), 429 with Retry-After when too many keys of the console user wait
// already (see MacMediaController). Log lines, {client} being the peer as
// "[IPv4]192.168.1.20:52344":
//   "Media key {key} requested from {client}", then
//   "Media key {key} rejected: no active user session", or the controller's lines and
//   "Media key {key} succeeded for client {client}" / "Media key {key} failed for client {client}"
//   / "Media key {key} refused for client {client}: too many keys waiting".
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace orv::http {
class Application;
}

namespace orv {

class FileLogger;
class MacMediaController;
class SessionBridge;

// "[IPv4]" or "[IPv6]" followed by the numeric address, ":" and the port; "unknown" without a
// peer address.
std::string mediaClientDescription(const std::optional<boost::asio::ip::tcp::endpoint>& peer);

void registerMediaRoutes(http::Application& app, std::shared_ptr<MacMediaController> controller,
                         std::shared_ptr<const SessionBridge> sessionBridge,
                         std::shared_ptr<FileLogger> logger);

} // namespace orv
