// Where the daemon's log lines go besides the dated file (FileLogger's sinks).
//
// - The journal, when systemd runs the daemon (JOURNAL_STREAM is set, or the machine was
//   booted with systemd and INVOCATION_ID names the unit's run): every line is sent with
//   SYSLOG_IDENTIFIER=orv-daemon and a priority read from the message, so that
//   `journalctl -u io.orvane.orvane-server` tells the daemon's story.
// - Standard error, when it is a terminal or ORV_LOG_STDERR is "1" (`make run` sets it): the
//   same lines as the file, time stamp included. Never when standard error is the journal's
//   own stream (JOURNAL_STREAM names it): the journal has the line already.
#pragma once

#include <OrvaneShared/FileLogger.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orv::LogSinks {

inline constexpr const char* standardErrorVariable = "ORV_LOG_STDERR";
inline constexpr const char* journalStreamVariable = "JOURNAL_STREAM";
inline constexpr const char* invocationVariable = "INVOCATION_ID";

// What the choice depends on, read from the process.
struct Surroundings {
    std::optional<std::string> journalStream;             // JOURNAL_STREAM, "DEVICE:INODE"
    bool runByBootedSystemd = false;                      // INVOCATION_ID set and sd_booted()
    std::optional<std::pair<dev_t, ino_t>> standardError; // of descriptor 2, when open
    bool standardErrorIsTerminal = false;
    std::optional<std::string> standardErrorRequest; // ORV_LOG_STDERR

    static Surroundings ofThisProcess();
};

struct Choice {
    bool journal = false;
    bool terminal = false;
    // Standard error is the journal's stream: what reaches the journal reached standard error.
    bool standardErrorIsJournal = false;

    bool operator==(const Choice&) const = default;
};

Choice choose(const Surroundings& surroundings);

// The journal priority of a message (syslog values): LOG_WARNING for a message that begins
// with "Warning:", LOG_ERR for one with the word "failed" or "error" in it (any case, as a
// word of its own: "Failed to start …", "Lock screen failed", "… command error: …"), LOG_INFO
// for the rest.
int journalPriority(std::string_view message);

// The sinks for this process, as chosen from its surroundings.
std::vector<FileLogger::Sink> forThisProcess();

// Sends each message to the journal. Its answer to FileLogger is whether the journal took the
// line and `standardErrorIsJournal`. (The terminal's sink is FileLogger::descriptorSink.)
FileLogger::Sink journalSink(bool standardErrorIsJournal);

} // namespace orv::LogSinks
