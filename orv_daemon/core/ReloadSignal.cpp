#include "core/ReloadSignal.hpp"

#include <OrvaneShared/Constants.hpp>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <string>

namespace orv {

struct ReloadSignal::State : std::enable_shared_from_this<ReloadSignal::State> {
    State(platform::SerialQueue::Executor executor, std::function<void()> onSignal)
        : signals(executor), onSignal(std::move(onSignal)) {}

    void wait() {
        signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
            if (ec || self->stopped)
                return;
            self->onSignal();
            self->wait();
        });
    }

    boost::asio::basic_signal_set<platform::SerialQueue::Executor> signals;
    std::function<void()> onSignal;
    bool stopped = false;
};

ReloadSignal::ReloadSignal(platform::ServicesLoop& loop, std::function<void()> onSignal)
    : queue_(std::string(LaunchdIdentifiers::daemonLabel) + ".reload-signal", loop),
      state_(std::make_shared<State>(queue_.executor(), std::move(onSignal))) {
    queue_.sync([state = state_] {
        boost::system::error_code ec;
        state->signals.add(SIGHUP, ec);
        if (!ec)
            state->wait();
    });
}

ReloadSignal::~ReloadSignal() {
    stop();
}

void ReloadSignal::stop() {
    queue_.sync([state = state_] {
        if (state->stopped)
            return;
        state->stopped = true;
        boost::system::error_code ignored;
        state->signals.cancel(ignored);
        state->signals.clear(ignored); // restores the default action, which would end us
        std::signal(SIGHUP, SIG_IGN);
    });
}

} // namespace orv
