// The route of messages to the person at the screen, POST and behind the control password:
//
//   POST /control/notify   {"title": "Backup", "message": "Shutting down at 22:00"}
//
// "message" is required, "title" optional (without it the title is "Message from {address}",
// the sender's address). Both are plain text, shown as written (markup in them is escaped),
// each not empty, not only white space and without control characters (the message may hold
// line breaks and tabs), the title at most 100 characters, the message at most 1000
// (characters are Unicode code points). Anything else is answered 400 with what is wrong:
//   "Invalid body: expected a JSON object with \"message\" and optionally \"title\""
//   "Invalid body: unknown key \"x\"", "Invalid body: \"message\" given twice"
//   "Missing message", "Invalid message: not text", "Invalid message: longer than 1000
//   characters", "Invalid message: empty", "Invalid message: control characters",
//   "Invalid title: ..." likewise.
// Nobody at the screen: 503 "No active user session" (in dry-run mode too). Too many messages
// of that user waiting already (see ScreenMessages): 429 with Retry-After. No notification
// server in the user's session: 503 "No notification server at the screen". The helper failing
// otherwise: 500 "Message could not be shown". Shown: 200 {"status":true}.
//
// Log lines: "Message to the screen requested from {client}" for every request, then
// "Message rejected: no active user session", "Message shown for client {client}",
// "Message refused for client {client}: too many messages waiting", or "Message could not be
// shown for client {client}: {why}". The texts themselves are not logged.
#pragma once

#include <memory>

namespace orv::http {
class Application;
}

namespace orv {

class FileLogger;
class ScreenMessages;
class SessionBridge;

void registerMessageRoutes(http::Application& app, std::shared_ptr<ScreenMessages> messages,
                           std::shared_ptr<const SessionBridge> sessionBridge,
                           std::shared_ptr<FileLogger> logger);

} // namespace orv
