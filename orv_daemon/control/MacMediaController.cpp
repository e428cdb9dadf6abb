#include "control/MacMediaController.hpp"

#include "control/SessionBridge.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <string>

namespace orv {

MacMediaController::MacMediaController(std::shared_ptr<FileLogger> logger,
                                       std::shared_ptr<const SessionBridge> sessionBridge,
                                       bool dryRun)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)), dryRun_(dryRun) {}

bool MacMediaController::send(MediaKey key) const {
    const std::string name(key.rawValue());
    if (dryRun_) {
        logger_->log("[dry-run] would execute: orv-helper mediakey " + name);
        return true;
    }
    const bool sent = sessionBridge_->sendMediaKey(key);
    logger_->log("Media key " + name + (sent ? " succeeded" : " failed"));
    return sent;
}

} // namespace orv
