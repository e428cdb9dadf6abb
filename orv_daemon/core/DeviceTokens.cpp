#include "core/DeviceTokens.hpp"

#include <OrvaneShared/DeviceTokenFile.hpp>
#include <OrvaneShared/FileLogger.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>

namespace orv {

namespace {

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string timestamp(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::optional<std::int64_t> parseTimestamp(const std::string& text) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&parts));
}

// Compares every byte whatever the first difference; the texts have one fixed length.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool DeviceTokens::FileState::operator==(const FileState& other) const {
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && sameTime(modified, other.modified) &&
           sameTime(changed, other.changed);
}

DeviceTokens::DeviceTokens(std::shared_ptr<FileLogger> logger, platform::ServicesLoop& loop,
                           std::filesystem::path configDirectory)
    : logger_(std::move(logger)), strand_(loop.makeStrand()),
      directory_(std::move(configDirectory)) {}

std::filesystem::path DeviceTokens::file() const {
    return DeviceTokenFile::in(directory_);
}

DeviceTokens::FileState DeviceTokens::look() const {
    struct stat status {};
    FileState state;
    if (::stat(file().c_str(), &status) != 0)
        return state; // missing, or cannot be looked at: read below, which says why
    state.present = true;
    state.device = status.st_dev;
    state.inode = status.st_ino;
    state.size = status.st_size;
    state.modified = status.st_mtim;
    state.changed = status.st_ctim;
    return state;
}

void DeviceTokens::refresh() {
    const auto state = look();
    std::lock_guard lock(mutex_);
    reloadLocked(state);
}

void DeviceTokens::reloadLocked(const FileState& state) {
    if (loaded_ && *loaded_ == state)
        return;
    loaded_ = state;
    auto records = DeviceTokenFile::read(file());
    if (!records) {
        // Fails closed: no token is accepted while the file cannot be read.
        entries_.clear();
        if (problem_ != records.error()) {
            problem_ = records.error();
            logger_->log("Failed to read " + std::string(DeviceTokenRecords::fileName) +
                         "; refusing every device token until the file is fixed: " + problem_);
        }
        return;
    }
    if (!problem_.empty()) {
        problem_.clear();
        logger_->log("Device tokens readable again (" + std::to_string(records->size()) + ")");
    }
    std::vector<Entry> entries;
    for (auto& record : *records) {
        Entry entry{std::move(record.name), std::move(record.hash), 0, std::nullopt};
        if (record.lastUsed)
            entry.lastUseInFile = parseTimestamp(*record.lastUsed);
        // What was used since the last write stays known.
        for (const auto& old : entries_) {
            if (old.hash == entry.hash)
                entry.lastUsed = old.lastUsed;
        }
        entries.push_back(std::move(entry));
    }
    entries_ = std::move(entries);
}

std::optional<std::string> DeviceTokens::verify(std::string_view token) {
    const std::string hash = deviceTokenHash(token);
    const auto state = look();
    std::optional<std::string> name;
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        reloadLocked(state);
        Entry* found = nullptr;
        for (auto& entry : entries_) {
            if (sameText(entry.hash, hash))
                found = &entry;
        }
        if (found) {
            name = found->name;
            found->lastUsed = secondsNow();
            const auto interval =
                std::chrono::duration_cast<std::chrono::seconds>(lastUseInterval).count();
            write = !found->lastUseInFile || found->lastUsed - *found->lastUseInFile >= interval;
        }
    }
    if (write)
        requestLastUseWrite();
    return name;
}

void DeviceTokens::requestLastUseWrite() {
    if (writePending_.exchange(true))
        return;
    boost::asio::post(strand_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->writePending_ = false;
            self->writeLastUses();
        }
    });
}

void DeviceTokens::writeLastUses() {
    std::vector<std::pair<std::string, std::int64_t>> used;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry.lastUsed != 0 && entry.lastUsed != entry.lastUseInFile.value_or(0))
                used.emplace_back(entry.hash, entry.lastUsed);
        }
    }
    if (used.empty())
        return;
    // Only tokens that are still in the file: a revoked one is not brought back.
    const auto written =
        DeviceTokenFile::modify(directory_, [&used](std::vector<DeviceTokenRecord>& records) {
            bool changed = false;
            for (auto& record : records) {
                for (const auto& [hash, seconds] : used) {
                    if (record.hash == hash) {
                        record.lastUsed = timestamp(seconds);
                        changed = true;
                    }
                }
            }
            return changed;
        });
    if (!written) {
        logger_->log("Failed to record the last use of device tokens: " + written.error());
        return;
    }
    refresh();
}

boost::asio::awaitable<std::expected<DeviceTokens::Issued, DeviceTokens::IssueFailure>>
DeviceTokens::issue(std::string name) {
    return boost::asio::co_spawn(
        strand_,
        [self = shared_from_this(),
         name = std::move(name)]() -> boost::asio::awaitable<std::expected<Issued, IssueFailure>> {
            Issued issued{name, makeDeviceToken()};
            bool tooMany = false;
            const auto written = DeviceTokenFile::modify(
                self->directory_, [&](std::vector<DeviceTokenRecord>& records) {
                    DeviceTokenRecords::revoke(records, name);
                    if (records.size() >= DeviceTokenRecords::maxTokens) {
                        tooMany = true;
                        return false;
                    }
                    records.push_back({name, deviceTokenHash(issued.token), timestamp(secondsNow()),
                                       std::nullopt});
                    return true;
                });
            if (!written) {
                self->logger_->log("Failed to record a device token: " + written.error());
                co_return std::unexpected(IssueFailure::notRecorded);
            }
            if (tooMany)
                co_return std::unexpected(IssueFailure::tooMany);
            self->refresh();
            co_return issued;
        },
        boost::asio::use_awaitable);
}

std::size_t DeviceTokens::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace orv
