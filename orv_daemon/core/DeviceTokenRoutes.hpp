// Pairing a device: the one route that gives out device tokens (DeviceTokens.hpp).
//
//   POST /control/tokens  {"name": "alice@laptop"}
//     200 {"status":true,"name":"alice@laptop","token":"orvt_…"}   (Cache-Control: no-store)
//     400 "Invalid name"          the body is no object with a usable name (1 to 64 bytes of
//                                  UTF-8 without control or bidirectional characters)
//     409 "No password is set"    while the control API is open there is nothing to pair with
//     409 "Too many paired devices; revoke one first"
//     500 "The token could not be recorded"
//
// The guard lets the request in only with the password (ControlAuthMiddleware: a device token
// cannot make another, and the password check is throttled), so pairing costs a guess like any
// other password check. The token is in the answer once and nowhere else: not logged, not kept;
// a device of the same name that pairs again gets a new token and its old one ends. Logged:
// "Paired device '{name}' from {client}".
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class ApiAuthConfigStore;
class DeviceTokens;
class FileLogger;

void registerDeviceTokenRoutes(http::Application& app, std::shared_ptr<DeviceTokens> tokens,
                               std::shared_ptr<const ApiAuthConfigStore> store,
                               std::shared_ptr<FileLogger> logger);

} // namespace orv
