// Which sinks the daemon's log gets besides its file, and the journal priority of a message.
#include "core/LogSinks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <syslog.h>

namespace orv {
namespace {

using LogSinks::Choice;
using LogSinks::Surroundings;

TEST(LogSinks, JournalUnderSystemdTerminalInTheForegroundNeverTwice) {
    const std::pair<dev_t, ino_t> standardError{64768, 123456};
    struct Case {
        std::string name;
        Surroundings surroundings;
        Choice expected; // journal, terminal, standard error is the journal
    };
    // In order: JOURNAL_STREAM, run by booted systemd, standard error, a terminal,
    // ORV_LOG_STDERR.
    const std::vector<Case> cases = {
        {"plain background process", {{}, false, standardError, false, {}}, {false, false, false}},
        {"a terminal", {{}, false, standardError, true, {}}, {false, true, false}},
        {"asked for, into a pipe", {{}, false, standardError, false, "1"}, {false, true, false}},
        {"asked for with another text",
         {{}, false, standardError, false, "yes"},
         {false, false, false}},
        {"no standard error at all", {{}, false, std::nullopt, false, "1"}, {false, false, false}},
        {"a service whose standard error is the journal",
         {"64768:123456", true, standardError, false, {}},
         {true, false, true}},
        {"... where ORV_LOG_STDERR=1 still adds no second copy",
         {"64768:123456", true, standardError, false, "1"},
         {true, false, true}},
        {"JOURNAL_STREAM alone is enough for the journal",
         {"64768:123456", false, standardError, false, {}},
         {true, false, true}},
        {"JOURNAL_STREAM of another stream: standard error is not the journal",
         {"64768:999", false, standardError, true, {}},
         {true, true, false}},
        {"malformed JOURNAL_STREAM",
         {"64768-123456", false, standardError, true, {}},
         {true, true, false}},
        {"empty JOURNAL_STREAM counts as unset",
         {"", false, standardError, false, {}},
         {false, false, false}},
        {"a unit whose output goes elsewhere",
         {{}, true, standardError, false, {}},
         {true, false, false}},
        {"a unit run in a terminal (systemd-run --pty)",
         {{}, true, standardError, true, {}},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogSinks::choose(c.surroundings), c.expected);
    }
}

TEST(LogSinks, PriorityComesFromTheMessage) {
    struct Case {
        std::string message;
        int priority;
    };
    const std::vector<Case> cases = {
        {"Warning: could not create all daemon directories; logging may fall back to stderr",
         LOG_WARNING},
        {"Warning: api-auth.json can be changed by other users (mode 0666)", LOG_WARNING},
        {"Failed to start HTTP server: Address already in use", LOG_ERR},
        {"Failed to parse api-auth.json; keeping the previous API password settings: x", LOG_ERR},
        {"Lock screen failed", LOG_ERR},
        {"shutdown command failed with status 1", LOG_ERR},
        {"reboot command error: No such file or directory", LOG_ERR},
        {"mDNS publish failed (error -65537)", LOG_ERR},
        {"Media key play failed for client [IPv4]10.0.0.2:5000", LOG_ERR},
        {"Background task failed: out of memory", LOG_ERR},
        {"Error reading something", LOG_ERR},
        {"Orvane Server daemon starting (version 2.0.0)", LOG_INFO},
        {"HTTP server listening on 0.0.0.0:5154", LOG_INFO},
        {"Keep-awake enabled (pid 42)", LOG_INFO},
        {"[dry-run] would execute: /sbin/shutdown -h now", LOG_INFO},
        // Only whole words count, and only the exact "Warning:" at the start.
        {"mDNS publish collision (error -72001)", LOG_INFO},
        {"Scheduling reboot in 30s (errors are logged)", LOG_INFO},
        {"Request from failedhost.local", LOG_INFO},
        {"Note: Warning: quoted", LOG_INFO},
        {"warning: lower case", LOG_INFO},
        {"", LOG_INFO},
        // A warning about a failure is a warning.
        {"Warning: cleanup failed", LOG_WARNING},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogSinks::journalPriority(c.message), c.priority) << c.message;
    }
}

} // namespace
} // namespace orv
