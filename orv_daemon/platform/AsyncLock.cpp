#include "platform/AsyncLock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv::platform {

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
    if (!held_) {
        held_ = true;
        co_return Guard(this);
    }
    auto waiter = std::make_shared<boost::asio::steady_timer>(
        strand_, boost::asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
    // Ends when handOn cancels it: the turn is then ours (held_ stayed true for us).
    (void)co_await waiter->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Guard(this);
}

void AsyncLock::handOn() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->cancel();
}

} // namespace orv::platform
