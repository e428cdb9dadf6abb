// Tells the person at the screen about a scheduled power action, and lets them cancel it.
//
// An action due at least `shortestAnnounced` ahead is announced with `orv-helper notify` run
// in the console user's session: a critical desktop notification "Shutdown in 5 minutes —
// requested from 192.168.1.20" with a "Cancel" button, which closes by itself a little after
// the action was due. An action due more than `longestWithoutReminder` ahead is announced
// again `reminderLead` before it is due ("Shutdown in 1 minute — …"), replacing the first
// notice in place: the first helper is ended through its pidfd (its notice stays up), and once
// it has gone a new one takes the notice over with --replaces. When the person chooses Cancel,
// the helper ends with its cancel status and the owner's callback cancels the action.
//
// When the action is cancelled otherwise (the API, the daemon's stop) or is carried out, its
// notice is withdrawn: the helper is ended and a short notice replaces it in place ("Shutdown
// cancelled" for 10 s, "Shutdown now" for 5 s) and then closes by itself. A notice that is no
// longer up (dismissed, closed by its time limit, never shown) is left alone.
//
// When the notice cannot be shown (nobody is logged in at the screen, no notification server,
// the helper fails), one line says so, once per action: "Could not announce shutdown (id 3) at
// the screen: nobody is logged in"; the action goes ahead as scheduled either way. Dry-run mode
// shows notices too: they change nothing on the machine.
//
// Everything happens on the strand it is given (the power dispatcher's); the launcher's
// reports are carried there.
#pragma once

#include "platform/ProcessLauncher.hpp"
#include "platform/Timekeeper.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class FileLogger;
class SessionBridge;

class PowerNotices : public std::enable_shared_from_this<PowerNotices> {
public:
    static constexpr std::chrono::seconds shortestAnnounced{10};
    static constexpr std::chrono::seconds reminderLead{60};
    static constexpr std::chrono::seconds longestWithoutReminder{90};
    // A notice closes by itself this long after its action was due.
    static constexpr std::chrono::seconds closesAfterDue{5};
    // How long the notice that replaces a withdrawn one stays.
    static constexpr std::chrono::seconds cancelledNoticeTime{10};
    static constexpr std::chrono::seconds executingNoticeTime{5};

    struct Announcement {
        std::uint64_t actionId = 0;
        PowerAction action = PowerAction::shutdown;
        std::string client;                  // as log lines name it ("[IPv4]…:port")
        std::int64_t delaySeconds = 0;       // as asked
        std::chrono::nanoseconds deadline{}; // boot clock
    };
    enum class Withdrawal { cancelled, executing };
    // The person at the screen chose Cancel on the notice of this action.
    using CancelledAtScreen = std::function<void(std::uint64_t actionId, PowerAction action)>;

    // "5 minutes", "1 minute", "45 seconds", "2 hours 30 minutes", "3 days 4 hours": a delay
    // as the notice says it, rounded to the unit it ends in.
    static std::string spokenDelay(std::chrono::seconds delay);
    // "192.168.1.20" of "[IPv4]192.168.1.20:52344" (the address without its tag and port).
    static std::string requesterAddress(std::string_view client);

    PowerNotices(std::shared_ptr<FileLogger> logger,
                 std::shared_ptr<const SessionBridge> sessionBridge,
                 std::shared_ptr<platform::Timekeeper> timekeeper,
                 boost::asio::any_io_executor strand, CancelledAtScreen cancelledAtScreen);

    ~PowerNotices();

    PowerNotices(const PowerNotices&) = delete;
    PowerNotices& operator=(const PowerNotices&) = delete;

    // On the strand, for an action just scheduled (and answered).
    void announce(const Announcement& announcement);
    // On the strand: the action's notice goes (nothing when it has none).
    void withdraw(std::uint64_t actionId, Withdrawal why);
    // On the strand (or while nothing runs it): every notice is withdrawn as cancelled, at
    // once, and nothing is announced any more.
    void stop();

private:
    struct Notice;
    enum class Stage { first, reminder, cancelled, executing };

    Notice* find(std::uint64_t actionId);
    void startHelper(Notice& notice, Stage stage);
    void started(std::uint64_t actionId, std::uint64_t run, platform::RunningProcess running);
    void watchOutput(Notice& notice);
    // Reads what the helper has written so far, without waiting; false once its output is
    // closed (its first line, or its end, has come).
    bool readOutput(Notice& notice);
    // readOutput, and the output is closed either way.
    void drainOutput(Notice& notice);
    void ended(std::uint64_t actionId, std::uint64_t run, const platform::ProcessOutcome& outcome);
    void remind(std::uint64_t actionId);
    void couldNotAnnounce(Notice& notice, const std::string& why);
    std::vector<std::string> helperArguments(const Notice& notice, Stage stage) const;

    std::shared_ptr<FileLogger> logger_;
    std::shared_ptr<const SessionBridge> sessionBridge_;
    std::shared_ptr<platform::Timekeeper> timekeeper_;
    boost::asio::any_io_executor strand_;
    CancelledAtScreen cancelledAtScreen_;
    // Strand only.
    std::map<std::uint64_t, std::unique_ptr<Notice>> notices_;
    std::uint64_t lastRun_ = 0;
    bool stopped_ = false;
};

} // namespace orv
