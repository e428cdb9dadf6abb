#include "control/MacMediaController.hpp"

#include "control/SessionBridge.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace orv {

namespace net = boost::asio;

MacMediaController::MacMediaController(std::shared_ptr<FileLogger> logger,
                                       std::shared_ptr<const SessionBridge> sessionBridge,
                                       bool dryRun, platform::ServicesLoop& loop)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)), dryRun_(dryRun),
      strand_(loop.makeStrand()) {}

net::awaitable<MacMediaController::Outcome> MacMediaController::send(MediaKey key) {
    const std::string name(key.rawValue());
    if (dryRun_) {
        logger_->log("[dry-run] would execute: orv-helper mediakey " + name);
        co_return Outcome::sent;
    }
    const auto uid = sessionBridge_->consoleUserID().value_or(0);
    auto sending = net::co_spawn(
        strand_,
        [this, key, name, uid]() -> net::awaitable<Outcome> {
            auto& turns = turns_[uid];
            if (!turns)
                turns = std::make_unique<platform::AsyncLock>(strand_);
            if (turns->isHeld() && turns->waiting() >= maximumWaiting)
                co_return Outcome::busy;
            auto turn = co_await turns->acquire();
            auto sending = sessionBridge_->sendMediaKey(key);
            const bool sent = co_await std::move(sending);
            logger_->log("Media key " + name + (sent ? " succeeded" : " failed"));
            co_return sent ? Outcome::sent : Outcome::failed;
        },
        net::use_awaitable);
    co_return co_await std::move(sending);
}

} // namespace orv
