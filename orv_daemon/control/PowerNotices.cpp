#include "control/PowerNotices.hpp"

#include "control/SessionBridge.hpp"
#include "platform/ServicesLoop.hpp"

#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace orv {

namespace net = boost::asio;
using namespace std::chrono;

namespace {

using Descriptor = net::posix::stream_descriptor;

// What a helper may print before its ID counts as unreadable.
constexpr std::size_t longestOutput = 32;

std::string counted(std::int64_t count, std::string_view unit) {
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

std::string titleWord(PowerAction action) {
    switch (action) {
    case PowerAction::shutdown:
        return "Shutdown";
    case PowerAction::reboot:
        return "Reboot";
    case PowerAction::sleep:
    case PowerAction::hibernate:
        return "Sleep";
    case PowerAction::lock:
        return "Lock";
    }
    return "Power action";
}

std::string whatCancelKeeps(PowerAction action) {
    switch (action) {
    case PowerAction::shutdown:
        return "Choose Cancel to keep the computer on.";
    case PowerAction::reboot:
        return "Choose Cancel to keep the computer running.";
    case PowerAction::sleep:
    case PowerAction::hibernate:
        return "Choose Cancel to keep the computer awake.";
    case PowerAction::lock:
        return "Choose Cancel to keep the screen unlocked.";
    }
    return "Choose Cancel to stop it.";
}

// The notice's ID from the helper's first line: a plain decimal number of 32 bits, not 0.
std::optional<std::uint32_t> noticeIdOf(std::string_view printed) {
    const auto end = printed.find('\n');
    if (end == std::string_view::npos || end == 0 || end > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : printed.substr(0, end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

} // namespace

struct PowerNotices::Notice {
    Announcement announced;
    std::string from;
    // The helper that shows the notice now (0 while none runs) and what it shows.
    std::uint64_t run = 0;
    std::unique_ptr<platform::ProcessWatch> signals;
    std::shared_ptr<Descriptor> output;
    std::string printed;
    // The server's ID of the notice, once a helper has printed it.
    std::optional<std::uint32_t> noticeId;
    // What comes once the running helper has gone: the reminder, or the withdrawal.
    std::optional<Stage> then;
    std::shared_ptr<platform::Alarm> reminder;
    bool failureLogged = false;
};

std::string PowerNotices::spokenDelay(seconds delay) {
    if (delay < seconds(0))
        delay = seconds(0);
    if (delay < minutes(1))
        return counted(delay.count(), "second");
    const auto totalMinutes = (delay.count() + 30) / 60;
    if (totalMinutes < 60)
        return counted(totalMinutes, "minute");
    if (totalMinutes < 48 * 60) {
        const auto rest = totalMinutes % 60;
        return counted(totalMinutes / 60, "hour") +
               (rest != 0 ? " " + counted(rest, "minute") : "");
    }
    const auto totalHours = (totalMinutes + 30) / 60;
    const auto rest = totalHours % 24;
    return counted(totalHours / 24, "day") + (rest != 0 ? " " + counted(rest, "hour") : "");
}

std::string PowerNotices::requesterAddress(std::string_view client) {
    for (const std::string_view tag : {"[IPv4]", "[IPv6]"}) {
        if (client.starts_with(tag)) {
            client.remove_prefix(tag.size());
            if (const auto colon = client.rfind(':'); colon != std::string_view::npos)
                client = client.substr(0, colon);
            break;
        }
    }
    return std::string(client);
}

PowerNotices::PowerNotices(std::shared_ptr<FileLogger> logger,
                           std::shared_ptr<const SessionBridge> sessionBridge,
                           std::shared_ptr<platform::Timekeeper> timekeeper,
                           boost::asio::any_io_executor strand, CancelledAtScreen cancelledAtScreen)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)),
      timekeeper_(std::move(timekeeper)), strand_(std::move(strand)),
      cancelledAtScreen_(std::move(cancelledAtScreen)) {}

PowerNotices::~PowerNotices() = default;

PowerNotices::Notice* PowerNotices::find(std::uint64_t actionId) {
    const auto found = notices_.find(actionId);
    return found == notices_.end() ? nullptr : found->second.get();
}

void PowerNotices::announce(const Announcement& announcement) {
    if (stopped_ || seconds(announcement.delaySeconds) < shortestAnnounced)
        return;
    auto owned = std::make_unique<Notice>();
    Notice& notice = *owned;
    notice.announced = announcement;
    notice.from = requesterAddress(announcement.client);
    notices_[announcement.actionId] = std::move(owned);

    if (seconds(announcement.delaySeconds) > longestWithoutReminder) {
        notice.reminder = timekeeper_->makeAlarm(strand_);
        net::co_spawn(
            strand_,
            [weak = weak_from_this(), alarm = notice.reminder, id = announcement.actionId,
             at = announcement.deadline - reminderLead]() -> net::awaitable<void> {
                auto waiting = alarm->waitUntil(at);
                if (!co_await std::move(waiting))
                    co_return;
                if (auto self = weak.lock())
                    self->remind(id);
            },
            platform::reportingFailures);
    }
    if (!sessionBridge_->consoleUserID())
        return couldNotAnnounce(notice, "nobody is logged in");
    startHelper(notice, Stage::first);
}

std::vector<std::string> PowerNotices::helperArguments(const Notice& notice, Stage stage) const {
    const PowerAction action = notice.announced.action;
    const std::string name(action.rawValue() == "hibernate" ? "sleep" : action.rawValue());
    const auto untilDue = ceil<seconds>(notice.announced.deadline - timekeeper_->now().boot);
    std::string title;
    std::string body;
    seconds timeLimit{};
    switch (stage) {
    case Stage::first:
    case Stage::reminder: {
        const auto left = stage == Stage::first ? seconds(notice.announced.delaySeconds)
                                                : std::max(untilDue, seconds(0));
        title = titleWord(action) + " in " + spokenDelay(left) + " — requested from " + notice.from;
        body = whatCancelKeeps(action);
        timeLimit = std::max(untilDue, seconds(0)) + closesAfterDue;
        break;
    }
    case Stage::cancelled:
        title = titleWord(action) + " cancelled";
        body = "The " + name + " requested from " + notice.from + " will not happen.";
        timeLimit = cancelledNoticeTime;
        break;
    case Stage::executing:
        title = titleWord(action) + " now";
        body = "Requested from " + notice.from + ".";
        timeLimit = executingNoticeTime;
        break;
    }
    std::vector<std::string> arguments{std::string(HelperVerbs::notify),
                                       std::string(NotifyOptions::title),
                                       title,
                                       std::string(NotifyOptions::body),
                                       body,
                                       std::string(NotifyOptions::timeout),
                                       std::to_string(timeLimit.count())};
    if (stage != Stage::first && notice.noticeId) {
        arguments.push_back(std::string(NotifyOptions::replaces));
        arguments.push_back(std::to_string(*notice.noticeId));
    }
    return arguments;
}

void PowerNotices::startHelper(Notice& notice, Stage stage) {
    const auto arguments = helperArguments(notice, stage);
    if (stage == Stage::cancelled || stage == Stage::executing) {
        // Nothing more is learned from it: it closes its notice by itself.
        sessionBridge_->startHelper(arguments, nullptr, [](const platform::ProcessOutcome&) {});
        return;
    }
    const auto run = ++lastRun_;
    const auto id = notice.announced.actionId;
    const std::weak_ptr<PowerNotices> weak = weak_from_this();
    const auto strand = strand_;
    const bool starting = sessionBridge_->startHelper(
        arguments,
        [weak, strand, id, run](platform::RunningProcess running) {
            net::post(strand, [weak, id, run, running = std::move(running)]() mutable {
                if (auto self = weak.lock())
                    self->started(id, run, std::move(running));
            });
        },
        [weak, strand, id, run](platform::ProcessOutcome outcome) {
            net::post(strand, [weak, id, run, outcome = std::move(outcome)] {
                if (auto self = weak.lock())
                    self->ended(id, run, outcome);
            });
        });
    if (!starting)
        return couldNotAnnounce(notice, "the helper could not be started");
    notice.run = run;
    notice.printed.clear();
}

void PowerNotices::started(std::uint64_t actionId, std::uint64_t run,
                           platform::RunningProcess running) {
    Notice* notice = find(actionId);
    if (notice == nullptr || notice->run != run) {
        if (running.signals) // nobody waits for it any more
            running.signals->sendSignal(SIGTERM);
        return;
    }
    notice->signals = std::move(running.signals);
    if (running.standardOutput.isOpen()) {
        const int fd = running.standardOutput.release();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        notice->output = std::make_shared<Descriptor>(strand_, fd);
        watchOutput(*notice);
    }
    if (notice->then && notice->signals) // withdrawn (or due for its reminder) meanwhile
        notice->signals->sendSignal(SIGTERM);
}

// The output is read here, not by the reactor: whatever has arrived can then be read at any
// moment (when the helper has ended, when the daemon stops) without losing a part of it to a
// read whose handler has not run yet.
void PowerNotices::watchOutput(Notice& notice) {
    notice.output->async_wait(
        Descriptor::wait_read,
        [weak = weak_from_this(), output = notice.output, actionId = notice.announced.actionId,
         run = notice.run](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || ec)
                return;
            Notice* notice = self->find(actionId);
            if (notice == nullptr || notice->run != run || notice->output != output)
                return;
            if (self->readOutput(*notice))
                self->watchOutput(*notice);
        });
}

bool PowerNotices::readOutput(Notice& notice) {
    std::array<char, longestOutput> chunk{};
    for (;;) {
        const ssize_t count = ::read(notice.output->native_handle(), chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true; // more may come
        if (count > 0)
            notice.printed.append(chunk.data(), static_cast<std::size_t>(count));
        const bool line = notice.printed.find('\n') != std::string::npos;
        if (line && !notice.noticeId)
            notice.noticeId = noticeIdOf(notice.printed);
        if (count <= 0 || line || notice.printed.size() >= longestOutput) {
            boost::system::error_code ignored;
            notice.output->close(ignored);
            notice.output.reset();
            return false;
        }
    }
}

void PowerNotices::drainOutput(Notice& notice) {
    if (notice.output)
        readOutput(notice);
    if (notice.output) {
        boost::system::error_code ignored;
        notice.output->close(ignored);
        notice.output.reset();
    }
}

void PowerNotices::ended(std::uint64_t actionId, std::uint64_t run,
                         const platform::ProcessOutcome& outcome) {
    Notice* notice = find(actionId);
    if (notice == nullptr || notice->run != run)
        return;
    // A helper that has ended has written all it will.
    drainOutput(*notice);
    notice->run = 0;
    notice->signals.reset();
    const bool stillUp = outcome && outcome->signalled; // ended by us: its notice stays up

    if (outcome && !outcome->signalled) {
        switch (outcome->status) {
        case HelperExitStatus::success: // dismissed, or closed by its time limit
            break;
        case HelperExitStatus::notifyCancelled: {
            // The helper closed its notice. Unless the action is being withdrawn already (it runs,
            // or was cancelled otherwise), the person's choice cancels it.
            const bool withdrawing = notice->then && *notice->then != Stage::reminder;
            const PowerAction action = notice->announced.action;
            if (notice->reminder)
                notice->reminder->cancel();
            notices_.erase(actionId);
            if (!withdrawing && cancelledAtScreen_)
                cancelledAtScreen_(actionId, action);
            return;
        }
        case HelperExitStatus::notifyUnavailable:
            couldNotAnnounce(*notice, "no notification server");
            break;
        default:
            couldNotAnnounce(*notice, "orv-helper notify failed with status " +
                                          std::to_string(outcome->status));
        }
    } else if (!outcome) {
        couldNotAnnounce(*notice, "orv-helper could not be started: " + outcome.error().message());
    }

    const auto then = std::exchange(notice->then, std::nullopt);
    if (!then)
        return;
    if (*then == Stage::reminder) {
        if (!sessionBridge_->consoleUserID())
            return couldNotAnnounce(*notice, "nobody is logged in");
        return startHelper(*notice, Stage::reminder);
    }
    if (stillUp && notice->noticeId)
        startHelper(*notice, *then);
    notices_.erase(actionId);
}

void PowerNotices::remind(std::uint64_t actionId) {
    Notice* notice = find(actionId);
    if (notice == nullptr || notice->then)
        return;
    if (notice->run != 0) {
        // The helper of the first notice goes first: the server reports to whoever sent a notice
        // last, so the reminder's helper must be the one that sends it last.
        notice->then = Stage::reminder;
        if (notice->signals)
            notice->signals->sendSignal(SIGTERM);
        return;
    }
    if (!sessionBridge_->consoleUserID())
        return couldNotAnnounce(*notice, "nobody is logged in");
    startHelper(*notice, Stage::reminder);
}

void PowerNotices::withdraw(std::uint64_t actionId, Withdrawal why) {
    Notice* notice = find(actionId);
    if (notice == nullptr)
        return;
    if (notice->reminder)
        notice->reminder->cancel();
    if (notice->run == 0) {
        notices_.erase(actionId); // nothing of it is up
        return;
    }
    notice->then = why == Withdrawal::cancelled ? Stage::cancelled : Stage::executing;
    if (notice->signals)
        notice->signals->sendSignal(SIGTERM);
}

void PowerNotices::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // Nothing runs the strand any more once the daemon has stopped: each notice is replaced at
    // once, without waiting for its helper to go.
    for (auto& [id, notice] : notices_) {
        if (notice->reminder)
            notice->reminder->cancel();
        if (notice->run == 0)
            continue;
        drainOutput(*notice); // what the helper printed so far: its notice's ID, if shown
        if (notice->signals)
            notice->signals->sendSignal(SIGTERM);
        if (notice->noticeId)
            startHelper(*notice, Stage::cancelled);
    }
    notices_.clear();
}

void PowerNotices::couldNotAnnounce(Notice& notice, const std::string& why) {
    if (std::exchange(notice.failureLogged, true))
        return;
    logger_->log("Could not announce " + std::string(notice.announced.action.rawValue()) + " (id " +
                 std::to_string(notice.announced.actionId) + ") at the screen: " + why);
}

} // namespace orv
