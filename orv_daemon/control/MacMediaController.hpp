// Presses a media key in the console user's session through the session bridge (the media
// adapter for the playback keys, `orv-helper mediakey` for the volume keys) and waits for the
// result. In dry-run mode it only logs "[dry-run] would execute: orv-helper mediakey {key}"
// (for every key) and reports success.
//
// The keys of one console user are sent one at a time, in the order they were asked for, on
// the controller's strand of the services loop: a key held down on a phone queues its presses
// instead of starting a process for each at once. At most `maximumWaiting` presses wait behind
// the one being sent; more are refused (`busy`) until the queue drains.
//
// Log lines: "Media key {key} succeeded" / "Media key {key} failed" after the bridge's own.
#pragma once

#include "platform/AsyncLock.hpp"
#include "platform/ServicesLoop.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <map>
#include <memory>

namespace orv {

class FileLogger;
class SessionBridge;

class MacMediaController {
public:
    static constexpr std::size_t maximumWaiting = 8;

    enum class Outcome { sent, failed, busy };

    MacMediaController(std::shared_ptr<FileLogger> logger,
                       std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun,
                       platform::ServicesLoop& loop);

    MacMediaController(const MacMediaController&) = delete;
    MacMediaController& operator=(const MacMediaController&) = delete;

    bool isDryRun() const { return dryRun_; }

    // Sends the key once the console user's earlier keys are done.
    boost::asio::awaitable<Outcome> send(MediaKey key);

private:
    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    const bool dryRun_;
    platform::ServicesLoop::Strand strand_;
    // Strand only: the turns of each console user's keys.
    std::map<uid_t, std::unique_ptr<platform::AsyncLock>> turns_;
};

} // namespace orv
