// Presses a media key in the console user's session through the session bridge (the media
// adapter for the playback keys, `orv-helper mediakey` for the volume keys) and waits for the
// result. In dry-run mode it only logs "[dry-run] would execute: orv-helper mediakey {key}"
// (for every key) and reports success.
//
// Log lines: "Media key {key} succeeded" / "Media key {key} failed" after the bridge's own.
#pragma once

#include <OrvaneShared/APIModels.hpp>

#include <memory>

namespace orv {

class FileLogger;
class SessionBridge;

class MacMediaController {
public:
    MacMediaController(std::shared_ptr<FileLogger> logger,
                       std::shared_ptr<const SessionBridge> sessionBridge, bool dryRun);

    MacMediaController(const MacMediaController&) = delete;
    MacMediaController& operator=(const MacMediaController&) = delete;

    bool isDryRun() const { return dryRun_; }

    // True when the key was sent. Blocks while the adapter or the helper runs: not for the
    // services loop.
    bool send(MediaKey key) const;

private:
    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    const bool dryRun_;
};

} // namespace orv
