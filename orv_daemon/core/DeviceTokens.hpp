// The device tokens of paired clients (OrvaneShared/DeviceTokenRecords.hpp): the daemon gives a
// token out once, to a client that showed the password (POST /control/tokens), and from then on
// lets that client's requests through on the token alone.
//
// A token is checked by its SHA-256, compared in constant time with every record in force: no
// key derivation, no throttle, so a flood of wrong passwords never delays a paired device, and
// a wrong token costs nothing but a hash. The daemon keeps no token itself, only the hashes of
// the file "device-tokens.json" beside the password file.
//
// The file is the truth: before each check the daemon looks whether it changed (its inode,
// size and times) and reads it again if so, so a token revoked by `orvane-settings revoke`, or
// ended by a password change, is refused from the next request on; the password-file watcher
// also reloads it when an event names it. A file that cannot be used refuses every token
// (one log line) until it is fixed or removed.
//
// The time of a token's last use is kept in memory and written to the file lazily: at its
// first use, and then when the file's time is an hour or more behind, on the services loop.
//
// Safe for concurrent use: checks come from every I/O thread; the lock guards only the table in
// memory and is not held while the file is written.
#pragma once

#include "platform/ServicesLoop.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace orv {

class FileLogger;

class DeviceTokens : public std::enable_shared_from_this<DeviceTokens> {
public:
    // Written when the last use in memory is this much ahead of the file's.
    static constexpr std::chrono::hours lastUseInterval{1};

    // The tokens of `configDirectory`/device-tokens.json; nothing is read yet.
    DeviceTokens(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                 std::filesystem::path configDirectory);

    DeviceTokens(const DeviceTokens&) = delete;
    DeviceTokens& operator=(const DeviceTokens&) = delete;

    // Reads the file if it changed since the last look (start-up, the watcher).
    void refresh();

    // The name of the device whose token this is, or none. Refreshes first.
    std::optional<std::string> verify(std::string_view token);

    struct Issued {
        std::string name;
        std::string token; // shown to the client once, kept nowhere
    };
    enum class IssueFailure {
        tooMany,     // DeviceTokenRecords::maxTokens are paired already
        notRecorded, // the file could not be read or written
    };
    // A new token for the device `name` (a valid name), recorded in the file; a token of the
    // same name is replaced (a device that pairs again gets a new token, its old one ends).
    // On the services loop.
    boost::asio::awaitable<std::expected<Issued, IssueFailure>> issue(std::string name);

    std::size_t size() const;

private:
    struct Entry {
        std::string name;
        std::string hash;
        std::int64_t lastUsed = 0;                 // seconds since the epoch; 0: never
        std::optional<std::int64_t> lastUseInFile; // what the file says
    };
    struct FileState {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const FileState& other) const;
    };

    std::filesystem::path file() const;
    FileState look() const;
    // Locked: reads the file into the table when `state` differs from what was read last.
    void reloadLocked(const FileState& state);
    void requestLastUseWrite();
    void writeLastUses();

    std::shared_ptr<FileLogger> logger_;
    platform::ServicesLoop::Strand strand_;
    const std::filesystem::path directory_;
    mutable std::mutex mutex_;
    std::optional<FileState> loaded_; // none: never read
    std::vector<Entry> entries_;
    std::string problem_; // why the file in force is refused; empty when it is fine
    std::atomic<bool> writePending_{false};
};

} // namespace orv
