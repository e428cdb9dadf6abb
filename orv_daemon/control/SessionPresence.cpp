#include "control/SessionPresence.hpp"

#include "control/WallClock.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace orv {

namespace net = boost::asio;
using namespace std::chrono;

namespace {

bool isGraphical(std::string_view type) {
    return type == "x11" || type == "wayland" || type == "mir";
}

// Who counts as at the screen: not the login screen, not root.
bool countsAsSomebody(const platform::ScreenSession& session) {
    return session.sessionClass != "greeter" && session.uid != 0;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

} // namespace

bool SessionPresence::desktopReportsLock(std::string_view desktop) {
    const std::string name = lowered(desktop);
    // GNOME Shell (also as Ubuntu's session) and KDE Plasma's screen locker set LockedHint.
    for (const std::string_view known : {"gnome", "ubuntu", "kde", "plasma"}) {
        if (name.starts_with(known))
            return true;
    }
    return false;
}

SessionPresence::SessionPresence(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                                 std::shared_ptr<platform::LoginSessionWatch> watch,
                                 std::shared_ptr<const platform::ConsoleUserQuery> console,
                                 std::shared_ptr<const platform::UserAccounts> accounts,
                                 std::shared_ptr<platform::Timekeeper> timekeeper)
    : logger_(std::move(logger)), loop_(loop), strand_(loop.makeStrand()), watch_(std::move(watch)),
      console_(std::move(console)), accounts_(std::move(accounts)),
      timekeeper_(std::move(timekeeper)) {}

SessionPresence::~SessionPresence() {
    if (watch_)
        watch_->stop();
}

void SessionPresence::start() {
    if (std::exchange(started_, true))
        return;
    watch_->start(strand_, [weak = weak_from_this()](const platform::LoginState& state) {
        if (auto self = weak.lock())
            self->update(state);
    });
}

void SessionPresence::stop() {
    loop_.runAndWait([this] {
        if (std::exchange(stopped_, true))
            return;
        watch_->stop();
        for (auto& waiter : waiters_)
            waiter->cancel();
        waiters_.clear();
        listeners_.clear();
    });
}

void SessionPresence::onChange(std::function<void()> changed) {
    net::post(strand_, [weak = weak_from_this(), changed = std::move(changed)]() mutable {
        if (auto self = weak.lock(); self && !self->stopped_)
            self->listeners_.push_back(std::move(changed));
    });
}

void SessionPresence::update(const platform::LoginState& state) {
    if (stopped_)
        return;
    // Only an outage after logind could be asked is worth a line: without a system bus or
    // logind at all (a container, a machine without systemd) the login records are all there
    // is, every time.
    if (!state.known) {
        if (everKnown_ && !std::exchange(outageLogged_, true))
            logger_->log("Cannot follow who is at the screen: " + state.problem);
    } else if (std::exchange(outageLogged_, false)) {
        logger_->log("Following who is at the screen again");
    }

    const auto* before = tracked_.state.active ? &*tracked_.state.active : nullptr;
    if (state.known) {
        const auto& now = state.active;
        if (!now) {
            tracked_.activeSince = {};
        } else if (before == nullptr || before->id != now->id) {
            // A session that was at the screen before the daemon could see anything has been
            // there since it was created; one that comes later, since now.
            tracked_.activeSince = everKnown_ ? floor<seconds>(timekeeper_->now().wall)
                                              : floor<seconds>(now->createdAt);
        }
        if (now && now->lockedHint)
            lockReporters_.insert(now->id);
        tracked_.lockSeen = now && lockReporters_.contains(now->id);
        tracked_.state = state;
        everKnown_ = true;
    } else {
        // What was learned about the session shown stays for when it comes back.
        tracked_.state.known = false;
        tracked_.state.problem = state.problem;
    }
    {
        std::lock_guard guard(publishedLock_);
        published_ = tracked_;
    }
    for (auto& waiter : waiters_)
        waiter->cancel();
    waiters_.clear();
    for (const auto& listener : listeners_)
        listener();
}

std::optional<SessionInfo> SessionPresence::describe(const Snapshot& snapshot) const {
    if (!snapshot.state.known) {
        // The login records still say who is there, without the desktop's hints.
        const auto console = console_->consoleUser();
        if (!console)
            return std::nullopt;
        const auto account = accounts_->account(console->uid);
        return SessionInfo(account ? account->name : std::to_string(console->uid));
    }
    if (!snapshot.state.active || !countsAsSomebody(*snapshot.state.active))
        return std::nullopt;
    const platform::ScreenSession& session = *snapshot.state.active;

    std::optional<bool> locked;
    if (session.lockedHint)
        locked = true;
    else if (snapshot.lockSeen || desktopReportsLock(session.desktop))
        locked = false;

    std::optional<std::int64_t> idleSeconds;
    const bool reportsIdle = session.idleSinceMonotonic > microseconds(0);
    if (isGraphical(session.type) && reportsIdle) {
        if (session.idleHint) {
            const auto idle = timekeeper_->now().monotonic - session.idleSinceMonotonic;
            idleSeconds = std::max<std::int64_t>(0, floor<seconds>(idle).count());
        } else {
            idleSeconds = 0;
        }
    }

    std::optional<std::string> activeSince;
    if (snapshot.activeSince > std::chrono::sys_seconds{})
        activeSince = WallClock::isoDateTime(snapshot.activeSince);
    return SessionInfo(session.user, locked, idleSeconds, std::move(activeSince));
}

std::optional<SessionInfo> SessionPresence::current() const {
    Snapshot snapshot;
    {
        std::lock_guard guard(publishedLock_);
        snapshot = published_;
    }
    return describe(snapshot);
}

SessionPresence::Verdict SessionPresence::idleFor(std::int64_t seconds) const {
    const auto session = current();
    if (!session)
        return {false, "nobody is at the screen"};
    if (!session->idleSeconds)
        return {true,
                session->user + " is at the screen and its desktop does not report idle time"};
    const std::string idle = "idle for " + std::to_string(*session->idleSeconds) + " s";
    if (*session->idleSeconds < seconds)
        return {true, idle + ", not " + std::to_string(seconds) + " s"};
    return {false, idle};
}

net::awaitable<bool> SessionPresence::waitForLock(milliseconds timeout) {
    return net::co_spawn(
        strand_,
        [self = shared_from_this(), timeout]() -> net::awaitable<bool> {
            const auto deadline = steady_clock::now() + timeout;
            for (;;) {
                const auto& active = self->tracked_.state.active;
                if (self->tracked_.state.known && active && active->lockedHint)
                    co_return true;
                if (self->stopped_ || steady_clock::now() >= deadline)
                    co_return false;
                auto waiter = std::make_shared<net::steady_timer>(self->strand_, deadline);
                self->waiters_.push_back(waiter);
                (void)co_await waiter->async_wait(net::as_tuple(net::use_awaitable));
                std::erase(self->waiters_, waiter);
            }
        },
        net::use_awaitable);
}

void SessionPresence::confirmLock(milliseconds timeout) {
    net::co_spawn(
        strand_,
        [self = shared_from_this(), timeout]() -> net::awaitable<void> {
            auto waiting = self->waitForLock(timeout);
            const bool locked = co_await std::move(waiting);
            if (self->stopped_)
                co_return;
            self->logger_->log(locked ? "Screen locked"
                                      : "Lock requested; the desktop does not report its lock "
                                        "state");
        },
        platform::reportingFailures);
}

} // namespace orv
