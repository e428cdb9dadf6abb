// The device tokens of paired clients, as the file "device-tokens.json" beside the password file
// keeps them. A token is given to a client once, when it pairs with the password; the daemon
// keeps only its SHA-256 with the name of the device, when it was made and when it was last
// used:
//
//   {"tokens":[{"name":"alice@laptop","hash":"<43 characters>","created":"2030-01-02T03:04:05Z",
//               "lastUsed":"2030-01-03T00:00:00Z"}]}
//
// ("lastUsed" is null until the first use.) The file is root's alone (0600) and is written by
// the daemon (a new token, the time of last use) and by the privileged helper (revoking one,
// ending them all when the password changes), each under an exclusive lock on the directory
// (DirectoryLock) while it reads, changes and atomically replaces the file, so that neither
// undoes the other's change.
//
// A token's text is "orvt_" followed by the 256 random bits in base64url without padding
// (43 characters): that form tells it from a password in an "Authorization: Bearer" header.
//
// Header-only (Boost.JSON's headers and POSIX), so that the privileged helper, which links
// nothing of the system, reads and writes the same file the same way.
#pragma once

#include "OrvaneShared/Base64.hpp"
#include "OrvaneShared/Utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orv {

struct DeviceTokenRecord {
    std::string name;
    std::string hash;    // base64url (no padding) of the SHA-256 of the token's text
    std::string created; // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::optional<std::string> lastUsed;

    bool operator==(const DeviceTokenRecord&) const = default;
};

namespace DeviceTokenRecords {

inline constexpr std::string_view fileName = "device-tokens.json";
inline constexpr std::string_view tokenPrefix = "orvt_";
// base64url of 32 bytes, without padding.
inline constexpr std::size_t encodedLength = 43;
inline constexpr std::size_t tokenLength = tokenPrefix.size() + encodedLength;
// Paired devices at most; pairing one more is refused until one is revoked.
inline constexpr std::size_t maxTokens = 64;
inline constexpr std::size_t maxNameLength = 64;
// Far more than maxTokens records take.
inline constexpr std::size_t maxFileSize = 256 * 1024;

namespace detail {

// 43 characters of the base64url alphabet whose last one leaves the two unused bits zero: the
// one text of 32 bytes.
inline bool isEncoded32(std::string_view text) {
    if (text.size() != encodedLength) {
        return false;
    }
    for (const char c : text) {
        if (base64::url::value(c) < 0) {
            return false;
        }
    }
    return (base64::url::value(text.back()) & 3) == 0;
}

inline const boost::json::string* stringMember(const boost::json::object& object,
                                               std::string_view key) {
    const auto* value = object.if_contains(key);
    return value != nullptr ? value->if_string() : nullptr;
}

} // namespace detail

// Whether a credential has the form of a device token (not whether it is one).
inline bool looksLikeToken(std::string_view text) {
    return text.size() == tokenLength && text.starts_with(tokenPrefix) &&
           detail::isEncoded32(text.substr(tokenPrefix.size()));
}

// A device's name: 1 to maxNameLength bytes of UTF-8 without control characters (C0, DEL, C1)
// and without bidirectional controls, so that it can be shown on any terminal as it is.
inline bool isValidName(std::string_view name) {
    if (name.empty() || name.size() > maxNameLength || !utf8::isValid(name)) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        const auto third = i + 2 < name.size() ? static_cast<unsigned char>(name[i + 2]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            return false; // U+0080..U+009F
        }
        if (c == 0xE2 && ((next == 0x80 && third >= 0xAA && third <= 0xAE) ||
                          (next == 0x81 && third >= 0xA6 && third <= 0xA9))) {
            return false; // U+202A..U+202E, U+2066..U+2069
        }
    }
    return true;
}

// The records of the file's bytes; the reason when they are not a token file. Every record
// must be complete and well-formed, and names must differ: a file that is not as this code
// writes it is refused whole rather than half read.
inline std::expected<std::vector<DeviceTokenRecord>, std::string> decode(std::string_view bytes) {
    boost::system::error_code error;
    const boost::json::value json = boost::json::parse(bytes, error);
    if (error) {
        return std::unexpected("not JSON (" + error.message() + ")");
    }
    const auto* object = json.if_object();
    const auto* list = object != nullptr ? object->if_contains("tokens") : nullptr;
    if (list == nullptr || !list->is_array()) {
        return std::unexpected(std::string("no list of tokens"));
    }
    if (list->get_array().size() > maxTokens) {
        return std::unexpected(std::string("more tokens than allowed"));
    }
    std::vector<DeviceTokenRecord> records;
    for (const auto& item : list->get_array()) {
        const auto* entry = item.if_object();
        if (entry == nullptr) {
            return std::unexpected(std::string("a token is not a JSON object"));
        }
        const auto* name = detail::stringMember(*entry, "name");
        const auto* hash = detail::stringMember(*entry, "hash");
        const auto* created = detail::stringMember(*entry, "created");
        const auto* lastUsed = entry->if_contains("lastUsed");
        if (name == nullptr || hash == nullptr || created == nullptr ||
            (lastUsed != nullptr && !lastUsed->is_null() && !lastUsed->is_string())) {
            return std::unexpected(std::string("a token lacks its name, hash or time"));
        }
        if (!isValidName(*name) || !detail::isEncoded32(*hash)) {
            return std::unexpected(std::string("a token's name or hash is unusable"));
        }
        DeviceTokenRecord record{std::string(*name), std::string(*hash), std::string(*created),
                                 std::nullopt};
        if (lastUsed != nullptr && lastUsed->is_string()) {
            record.lastUsed = std::string(lastUsed->get_string());
        }
        const bool repeated = std::any_of(records.begin(), records.end(),
                                          [&](const auto& r) { return r.name == record.name; });
        if (repeated) {
            return std::unexpected(std::string("two tokens have the same name"));
        }
        records.push_back(std::move(record));
    }
    return records;
}

// The file's bytes, a line feed at the end.
inline std::string encode(const std::vector<DeviceTokenRecord>& records) {
    boost::json::array list;
    for (const auto& record : records) {
        boost::json::object entry;
        entry["name"] = record.name;
        entry["hash"] = record.hash;
        entry["created"] = record.created;
        if (record.lastUsed) {
            entry["lastUsed"] = *record.lastUsed;
        } else {
            entry["lastUsed"] = nullptr;
        }
        list.push_back(std::move(entry));
    }
    boost::json::object root;
    root["tokens"] = std::move(list);
    return boost::json::serialize(root) + "\n";
}

// Removes the token of that name; whether there was one.
inline bool revoke(std::vector<DeviceTokenRecord>& records, std::string_view name) {
    return std::erase_if(records, [&](const auto& r) { return r.name == name; }) > 0;
}

} // namespace DeviceTokenRecords

// An exclusive advisory lock (flock) on a directory, held while the token file in it is read,
// changed and replaced; released when the object goes. Blocks while another holds it (each
// holder keeps it for one small read and write).
class DirectoryLock {
public:
    static std::optional<DirectoryLock> acquire(const std::filesystem::path& directory) {
        const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return std::nullopt;
            }
        }
        return DirectoryLock(fd);
    }

    DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectoryLock& operator=(DirectoryLock&&) = delete;
    DirectoryLock(const DirectoryLock&) = delete;
    ~DirectoryLock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

} // namespace orv
