#include "control/ScreenMessages.hpp"

#include "control/SessionBridge.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace orv {

namespace net = boost::asio;

ScreenMessages::ScreenMessages(std::shared_ptr<FileLogger> logger,
                               std::shared_ptr<const SessionBridge> sessionBridge,
                               platform::ServicesLoop& loop)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)),
      strand_(loop.makeStrand()) {}

net::awaitable<ScreenMessages::Outcome> ScreenMessages::show(std::string title,
                                                             std::string message) {
    const auto uid = sessionBridge_->consoleUserID().value_or(0);
    auto showing = net::co_spawn(
        strand_,
        [this, uid, title = std::move(title),
         message = std::move(message)]() -> net::awaitable<Outcome> {
            auto& turns = turns_[uid];
            if (!turns)
                turns = std::make_unique<platform::AsyncLock>(strand_);
            if (turns->isHeld() && turns->waiting() >= maximumWaiting)
                co_return Outcome::busy;
            auto turn = co_await turns->acquire();
            std::vector<std::string> arguments{std::string(HelperVerbs::notify),
                                               std::string(NotifyOptions::kind),
                                               std::string(NotifyKinds::message),
                                               std::string(NotifyOptions::title),
                                               title,
                                               std::string(NotifyOptions::body),
                                               message};
            auto running = sessionBridge_->helperExitStatus(std::move(arguments));
            const auto status = co_await std::move(running);
            if (status == HelperExitStatus::success)
                co_return Outcome::shown;
            if (status == HelperExitStatus::notifyUnavailable)
                co_return Outcome::noNotificationServer;
            co_return Outcome::failed;
        },
        net::use_awaitable);
    co_return co_await std::move(showing);
}

} // namespace orv
