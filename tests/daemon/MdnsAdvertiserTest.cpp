// MdnsAdvertiser against a scripted publisher: the collision schedule and its log lines, other
// failures, the responder coming and going, TXT updates after network changes, and the
// worker's start and stop.
#include "advertising/MdnsAdvertiser.hpp"
#include "advertising/MdnsEventLoop.hpp"

#include "FileContents.hpp"
#include "ScopedEnvironment.hpp"
#include "TemporaryDirectory.hpp"

#include <OrvaneShared/FileLogger.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::MdnsAdvertiser;
using orv::MdnsEventLoop;
using orv::MdnsPublisher;
using orv::MdnsServiceDescription;
using orv::MdnsNetworkMetadata::TxtRecord;
using Clock = std::chrono::steady_clock;

constexpr auto waitLimit = 20s; // generous: a loaded machine, sanitizer builds
constexpr std::uint16_t port = 5154;
const TxtRecord firstTxt{{"version", "2.0.0"}, {"hostname", "studio"}};

// A pipe whose read end the worker's loop watches, so the test thread can make things happen
// on the worker.
class Trigger {
public:
    Trigger() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe2");
        }
    }
    ~Trigger() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void fire(char what) { [[maybe_unused]] auto ignored = ::write(fds[1], &what, 1); }
    std::unique_ptr<MdnsEventLoop::Watch> watch(MdnsEventLoop& loop,
                                                std::function<void(char)> handle) {
        return loop.watchReadable(fds[0], [fd = fds[0], handle] {
            char what = 0;
            while (::read(fd, &what, 1) == 1) {
                handle(what);
            }
        });
    }

private:
    int fds[2] = {-1, -1};
};

// What the fake publisher was asked, and how it answers. Shared by the test and the worker.
struct FakeNetwork {
    struct Call {
        Clock::time_point at;
        std::string kind; // "publish", "update" or "withdraw"
        MdnsServiceDescription service;
    };
    struct Outcome {
        std::optional<int> failure; // reported through netServiceDidNotPublish
        std::string publishedName;  // reported as published; empty: the requested name
    };

    std::mutex lock;
    std::vector<Call> calls;
    int publishersMade = 0;
    std::function<Outcome(const MdnsServiceDescription&)> outcome = [](const auto&) {
        return Outcome{};
    };
    std::chrono::milliseconds withdrawTakes{0}; // how long withdraw() blocks
    bool withdrawFinished = false;
    TxtRecord currentTxt = firstTxt;
    Trigger availability; // '0': responder gone, '1': back
    Trigger networkChange;

    void record(std::string kind, MdnsServiceDescription service) {
        std::lock_guard guard(lock);
        calls.push_back({Clock::now(), std::move(kind), std::move(service)});
    }
    std::vector<Call> callsOf(const std::string& kind) {
        std::lock_guard guard(lock);
        std::vector<Call> result;
        for (const auto& call : calls) {
            if (call.kind == kind) {
                result.push_back(call);
            }
        }
        return result;
    }
    bool hasWithdrawn() {
        std::lock_guard guard(lock);
        return withdrawFinished;
    }
    void setTxt(TxtRecord txt) {
        std::lock_guard guard(lock);
        currentTxt = std::move(txt);
    }
};

class FakePublisher final : public MdnsPublisher {
public:
    FakePublisher(std::shared_ptr<FakeNetwork> network, MdnsEventLoop& loop, Delegate& delegate)
        : network(std::move(network)), loop(loop), delegate(delegate) {
        watch = this->network->availability.watch(
            loop, [this](char what) { this->delegate.responderAvailabilityChanged(what == '1'); });
    }

    void publish(const MdnsServiceDescription& service) override {
        network->record("publish", service);
        current = service;
        Outcome outcome;
        {
            std::lock_guard guard(network->lock);
            outcome = network->outcome(service);
        }
        report = loop.addTimer(0s, [this, outcome] {
            if (outcome.failure) {
                delegate.netServiceDidNotPublish(*outcome.failure);
            } else {
                delegate.netServiceDidPublish(
                    outcome.publishedName.empty() ? current.name : outcome.publishedName);
            }
        });
    }
    int updateTxtRecord(const TxtRecord& txt) override {
        current.txt = txt;
        network->record("update", current);
        return 0;
    }
    void withdraw() override {
        network->record("withdraw", current);
        std::chrono::milliseconds takes;
        {
            std::lock_guard guard(network->lock);
            takes = network->withdrawTakes;
        }
        std::this_thread::sleep_for(takes);
        std::lock_guard guard(network->lock);
        network->withdrawFinished = true;
    }

private:
    using Outcome = FakeNetwork::Outcome;
    std::shared_ptr<FakeNetwork> network;
    MdnsEventLoop& loop;
    Delegate& delegate;
    MdnsServiceDescription current;
    std::unique_ptr<MdnsEventLoop::Timer> report;
    std::unique_ptr<MdnsEventLoop::Watch> watch;
};

struct FakeChangeMonitor final : orv::NetworkChangeMonitor {
    std::unique_ptr<MdnsEventLoop::Watch> watch;
};

bool advertiserThreadExists() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        auto name = orv::test::readFile(task.path() / "comm");
        if (name == "MdnsAdvertiser\n") {
            return true;
        }
    }
    return false;
}

class MdnsAdvertiserTest : public ::testing::Test {
protected:
    MdnsAdvertiserTest() : disabled("ORV_MDNS_DISABLED", std::nullopt) {}

    std::unique_ptr<MdnsAdvertiser> makeAdvertiser() {
        MdnsAdvertiser::Collaborators collaborators;
        collaborators.makePublisher = [network = network](MdnsEventLoop& loop,
                                                          MdnsPublisher::Delegate& delegate) {
            {
                std::lock_guard guard(network->lock);
                ++network->publishersMade;
            }
            return std::make_unique<FakePublisher>(network, loop, delegate);
        };
        collaborators.txtRecord = [network = network] {
            std::lock_guard guard(network->lock);
            return network->currentTxt;
        };
        collaborators.makeChangeMonitor = [network = network](MdnsEventLoop& loop,
                                                              std::function<void()> changed) {
            auto monitor = std::make_unique<FakeChangeMonitor>();
            monitor->watch = network->networkChange.watch(loop, [changed](char) { changed(); });
            return monitor;
        };
        return std::make_unique<MdnsAdvertiser>(logger, port, collaborators);
    }

    std::vector<std::string> logMessages() { return orv::test::readLogMessages(logs.path()); }

    // Waits until the log holds `count` lines starting with `prefix`.
    bool waitForLog(const std::string& prefix, std::size_t count = 1) {
        const auto deadline = Clock::now() + waitLimit;
        while (Clock::now() < deadline) {
            std::size_t seen = 0;
            for (const auto& message : logMessages()) {
                seen += message.starts_with(prefix) ? 1 : 0;
            }
            if (seen >= count) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    orv::test::ScopedEnvironment disabled;
    orv::test::TemporaryDirectory logs;
    std::shared_ptr<orv::FileLogger> logger = std::make_shared<orv::FileLogger>(logs.path());
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
};

TEST_F(MdnsAdvertiserTest, ServiceNamesAndDelaysOfTheAttempts) {
    struct Case {
        std::int64_t attempt;
        TxtRecord txt;
        std::string name;
        double delay;
    };
    const std::string longName(47, 'x');
    std::string accented;
    for (int i = 0; i < 30; ++i) {
        accented += "\xc3\xa9"; // é: two bytes each
    }
    const Case cases[] = {
        {0, firstTxt, "Orvane Server", 0.0},
        {1, firstTxt, "Orvane Server", 0.5},
        {2, firstTxt, "Orvane Server", 1.0},
        {3, firstTxt, "Orvane Server (studio)", 1.5},
        {4, firstTxt, "Orvane Server (studio)", 2.0},
        {5, {}, "Orvane Server (Mac)", 2.0},
        // A DNS label holds 63 bytes: the computer name is shortened, never a character split.
        {3, {{"hostname", longName + "yz"}}, "Orvane Server (" + longName + ")", 1.5},
        {3, {{"hostname", accented}}, "Orvane Server (" + accented.substr(0, 46) + ")", 1.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = MdnsAdvertiser::serviceName(c.attempt, c.txt);
        EXPECT_EQ(name, c.name);
        EXPECT_LE(name.size(), 63u);
        EXPECT_EQ(MdnsAdvertiser::retryDelay(c.attempt), c.delay);
    }
}

TEST_F(MdnsAdvertiserTest, CollisionOnEveryAttemptFollowsTheScheduleAndGivesUp) {
    network->outcome = [](const auto&) {
        return FakeNetwork::Outcome{MdnsPublisher::nameCollision, ""};
    };
    auto advertiser = makeAdvertiser();
    advertiser->start();
    ASSERT_TRUE(waitForLog("mDNS publish failed")) << ::testing::PrintToString(logMessages());

    struct Step {
        const char* delay;
        const char* name;
        const char* counter;
    };
    const Step schedule[] = {
        {"0.5", "Orvane Server", "2/6"},          {"1.0", "Orvane Server", "3/6"},
        {"1.5", "Orvane Server (studio)", "4/6"}, {"2.0", "Orvane Server (studio)", "5/6"},
        {"2.0", "Orvane Server (studio)", "6/6"},
    };
    std::vector<std::string> expected;
    for (const auto& step : schedule) {
        expected.push_back(std::string("mDNS publish collision (error -72001); retrying in ") +
                           step.delay + "s as '" + step.name + "' (" + step.counter + ")");
    }
    expected.push_back(
        "mDNS publish failed (error -72001, name collision): another Orvane Server instance may "
        "already be advertising on this Mac");
    EXPECT_EQ(logMessages(), expected);

    // Each attempt under the name its line announced, never before its delay was over.
    const auto attempts = network->callsOf("publish");
    ASSERT_EQ(attempts.size(), 6u);
    EXPECT_EQ(attempts[0].service.name, "Orvane Server");
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempts[i].service.name, schedule[i - 1].name);
        const auto delay = std::chrono::duration<double>(std::stod(schedule[i - 1].delay)) - 20ms;
        EXPECT_GE(attempts[i].at - attempts[i - 1].at, delay);
    }
    const MdnsServiceDescription first{"Orvane Server", "_orv._tcp", "local", port, firstTxt};
    EXPECT_EQ(attempts[0].service, first);

    advertiser->stop();
    EXPECT_EQ(logMessages().back(), "mDNS advertising stopped");
    EXPECT_EQ(network->callsOf("withdraw").size(), 1u);
    EXPECT_EQ(network->callsOf("publish").size(), 6u);
}

TEST_F(MdnsAdvertiserTest, OutcomesOtherThanACollisionAreLoggedOnceWithoutRetry) {
    struct Case {
        FakeNetwork::Outcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {{-12, ""}, "mDNS publish failed (error -12)"},
        {{std::nullopt, ""}, "mDNS service published: Orvane Server (_orv._tcp) on port 5154"},
        // The responder chose another name: the line names what is on the network.
        {{std::nullopt, "Orvane Server #2"},
         "mDNS service published: Orvane Server #2 (_orv._tcp) on port 5154"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        network = std::make_shared<FakeNetwork>();
        network->outcome = [outcome = c.outcome](const auto&) { return outcome; };
        orv::test::TemporaryDirectory caseLogs;
        logger = std::make_shared<orv::FileLogger>(caseLogs.path());
        auto advertiser = makeAdvertiser();
        advertiser->start();
        const auto deadline = Clock::now() + waitLimit;
        while (network->callsOf("publish").empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(1200ms); // longer than the first retry delay
        advertiser->stop();
        EXPECT_EQ(network->callsOf("publish").size(), 1u);
        EXPECT_EQ(orv::test::readLogMessages(caseLogs.path()),
                  (std::vector<std::string>{c.line, "mDNS advertising stopped"}));
    }
}

TEST_F(MdnsAdvertiserTest, OnlyTheExactTextOneDisablesAdvertising) {
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    const Case cases[] = {{"1", true}, {"0", false},  {"true", false},
                          {"", false}, {" 1", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        orv::test::ScopedEnvironment value("ORV_MDNS_DISABLED", c.value);
        network = std::make_shared<FakeNetwork>();
        orv::test::TemporaryDirectory caseLogs;
        logger = std::make_shared<orv::FileLogger>(caseLogs.path());
        auto advertiser = makeAdvertiser();
        advertiser->start();
        EXPECT_EQ(advertiserThreadExists(), !c.disabled);
        advertiser->start(); // a second start changes nothing
        advertiser->stop();
        EXPECT_FALSE(advertiserThreadExists());
        const auto messages = orv::test::readLogMessages(caseLogs.path());
        if (c.disabled) {
            // One line per start; stop says nothing.
            const std::string line = "mDNS advertising disabled (ORV_MDNS_DISABLED=1)";
            EXPECT_EQ(messages, (std::vector<std::string>{line, line}));
            EXPECT_EQ(network->publishersMade, 0);
        } else {
            EXPECT_EQ(network->publishersMade, 1);
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.back(), "mDNS advertising stopped");
            EXPECT_EQ(std::count(messages.begin(), messages.end(), "mDNS advertising stopped"), 1);
        }
    }
}

TEST_F(MdnsAdvertiserTest, StopWithoutStartDoesNothing) {
    auto advertiser = makeAdvertiser();
    advertiser->stop();
    advertiser.reset();
    EXPECT_TRUE(logMessages().empty());
    EXPECT_EQ(network->publishersMade, 0);
}

TEST_F(MdnsAdvertiserTest, StopCancelsAPendingRetryAndWithdraws) {
    network->outcome = [](const auto&) {
        return FakeNetwork::Outcome{MdnsPublisher::nameCollision, ""};
    };
    auto advertiser = makeAdvertiser();
    advertiser->start();
    ASSERT_TRUE(waitForLog("mDNS publish collision"));
    advertiser->stop();
    std::this_thread::sleep_for(1s); // past the retry's 0.5 s
    EXPECT_EQ(network->callsOf("publish").size(), 1u);
    EXPECT_EQ(network->callsOf("withdraw").size(), 1u);
    EXPECT_EQ(logMessages().back(), "mDNS advertising stopped");
}

TEST_F(MdnsAdvertiserTest, StopReturnsWithinItsBoundWhenTheWorkerHangs) {
    network->withdrawTakes = 8s;
    auto advertiser = makeAdvertiser();
    advertiser->start();
    ASSERT_TRUE(waitForLog("mDNS service published"));
    const auto before = Clock::now();
    advertiser->stop();
    const auto took = Clock::now() - before;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 7500ms);
    EXPECT_EQ(logMessages().back(), "mDNS advertising stopped");
    EXPECT_FALSE(network->hasWithdrawn());

    // The worker finishes on its own.
    const auto deadline = Clock::now() + waitLimit;
    while (Clock::now() < deadline && (advertiserThreadExists() || !network->hasWithdrawn())) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(network->hasWithdrawn());
    EXPECT_FALSE(advertiserThreadExists());
}

TEST_F(MdnsAdvertiserTest, ResponderComingAndGoingIsLogged) {
    auto advertiser = makeAdvertiser();
    advertiser->start();
    ASSERT_TRUE(waitForLog("mDNS service published"));
    network->availability.fire('0');
    ASSERT_TRUE(waitForLog("mDNS responder not available"));
    network->availability.fire('1');
    ASSERT_TRUE(waitForLog("mDNS responder available again"));
    advertiser->stop();
    const std::vector<std::string> expected{
        "mDNS service published: Orvane Server (_orv._tcp) on port 5154",
        "mDNS responder not available (is avahi-daemon running?); publishing once it is",
        "mDNS responder available again; publishing 'Orvane Server'",
        "mDNS advertising stopped",
    };
    EXPECT_EQ(logMessages(), expected);
}

TEST_F(MdnsAdvertiserTest, NetworkChangesUpdateTheTxtRecordInPlaceOncePerBurst) {
    auto advertiser = makeAdvertiser();
    advertiser->start();
    ASSERT_TRUE(waitForLog("mDNS service published"));

    // Nothing advertised changed: no update, no line.
    network->networkChange.fire('x');
    std::this_thread::sleep_for(MdnsAdvertiser::networkSettleDelay + 700ms);
    EXPECT_TRUE(network->callsOf("update").empty());

    TxtRecord joined = firstTxt;
    joined.insert({{"mac0", "02:00:00:00:00:01"},
                   {"wired0", "1"},
                   {"nic0", "eth0"},
                   {"mac1", "02:00:00:00:00:02"},
                   {"wired1", "0"},
                   {"nic1", "wlan0"}});
    network->setTxt(joined);
    for (int i = 0; i < 3; ++i) {
        network->networkChange.fire('x');
    }
    ASSERT_TRUE(waitForLog("mDNS TXT record updated"));
    std::this_thread::sleep_for(MdnsAdvertiser::networkSettleDelay + 700ms);
    advertiser->stop();

    const auto updates = network->callsOf("update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].service.txt, joined);
    EXPECT_EQ(updates[0].service.name, "Orvane Server");
    EXPECT_EQ(network->callsOf("publish").size(), 1u)
        << "the service must stay, only its record changes";
    const std::vector<std::string> expected{
        "mDNS service published: Orvane Server (_orv._tcp) on port 5154",
        "mDNS TXT record updated for changed network interfaces (interfaces: eth0, wlan0)",
        "mDNS advertising stopped",
    };
    EXPECT_EQ(logMessages(), expected);
}

} // namespace
