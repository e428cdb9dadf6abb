#include "core/LogSinks.hpp"

#include <OrvaneShared/Constants.hpp>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace orv::LogSinks {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// "DEVICE:INODE" in decimal, as systemd writes JOURNAL_STREAM.
std::optional<std::pair<dev_t, ino_t>> parseStream(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = [](std::string_view digits) -> std::optional<unsigned long long> {
        if (digits.empty() || digits.size() > 20) {
            return std::nullopt;
        }
        unsigned long long value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            const unsigned long long next = value * 10 + static_cast<unsigned>(c - '0');
            if (next / 10 != value) {
                return std::nullopt;
            }
            value = next;
        }
        return value;
    };
    const auto device = number(text.substr(0, colon));
    const auto inode = number(text.substr(colon + 1));
    if (!device || !inode) {
        return std::nullopt;
    }
    return std::pair{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// `word` (lower case) as a word of its own: at the start or after a space, and followed by the
// end or by something that is not part of a word ("failed:", "error (", "failed.").
bool hasWord(std::string_view text, std::string_view word) {
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (at > 0 && text[at - 1] != ' ') {
            continue;
        }
        bool same = true;
        for (std::size_t k = 0; k < word.size() && same; ++k) {
            same = asciiLower(text[at + k]) == word[k];
        }
        const std::size_t end = at + word.size();
        if (same && (end == text.size() || !isWordCharacter(text[end]))) {
            return true;
        }
    }
    return false;
}

} // namespace

Surroundings Surroundings::ofThisProcess() {
    Surroundings surroundings;
    surroundings.journalStream = variable(journalStreamVariable);
    const auto invocation = variable(invocationVariable);
    surroundings.runByBootedSystemd = invocation && !invocation->empty() && ::sd_booted() > 0;
    if (struct stat status{}; ::fstat(STDERR_FILENO, &status) == 0) {
        surroundings.standardError = std::pair{status.st_dev, status.st_ino};
    }
    surroundings.standardErrorIsTerminal = ::isatty(STDERR_FILENO) == 1;
    surroundings.standardErrorRequest = variable(standardErrorVariable);
    return surroundings;
}

Choice choose(const Surroundings& surroundings) {
    Choice choice;
    const bool journalStreamSet =
        surroundings.journalStream && !surroundings.journalStream->empty();
    if (journalStreamSet && surroundings.standardError) {
        choice.standardErrorIsJournal =
            parseStream(*surroundings.journalStream) == surroundings.standardError;
    }
    choice.journal = journalStreamSet || surroundings.runByBootedSystemd;
    choice.terminal = !choice.standardErrorIsJournal && surroundings.standardError &&
                      (surroundings.standardErrorIsTerminal ||
                       surroundings.standardErrorRequest == std::string("1"));
    return choice;
}

int journalPriority(std::string_view message) {
    if (message.starts_with("Warning:")) {
        return LOG_WARNING;
    }
    if (hasWord(message, "failed") || hasWord(message, "error")) {
        return LOG_ERR;
    }
    return LOG_INFO;
}

FileLogger::Sink journalSink(bool standardErrorIsJournal) {
    return [standardErrorIsJournal](std::string_view, std::string_view message) {
        const std::string text = "MESSAGE=" + std::string(message);
        const std::string priority = "PRIORITY=" + std::to_string(journalPriority(message));
        const std::string identifier =
            "SYSLOG_IDENTIFIER=" + std::string(LaunchdIdentifiers::daemonBinaryName);
        // sd_journal_sendv sends each field as it is: a message with line feeds stays one entry.
        struct iovec fields[] = {
            {const_cast<char*>(text.data()), text.size()},
            {const_cast<char*>(priority.data()), priority.size()},
            {const_cast<char*>(identifier.data()), identifier.size()},
        };
        const bool sent = ::sd_journal_sendv(fields, 3) >= 0;
        return sent && standardErrorIsJournal;
    };
}

std::vector<FileLogger::Sink> forThisProcess() {
    const Choice choice = choose(Surroundings::ofThisProcess());
    std::vector<FileLogger::Sink> sinks;
    if (choice.journal) {
        sinks.push_back(journalSink(choice.standardErrorIsJournal));
    }
    if (choice.terminal) {
        sinks.push_back(FileLogger::descriptorSink(STDERR_FILENO));
    }
    return sinks;
}

} // namespace orv::LogSinks
