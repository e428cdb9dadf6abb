#include "ServerCache.hpp"

// The shared library's own file helpers: size-capped reading and atomic replacement.
#include "FileIO.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pwd.h>
#include <tuple>
#include <unistd.h>

namespace orv::client {

namespace {

// More than `maxRecords` records of the largest size an advertisement can give (DNS limits a
// name to 255 bytes, a TXT string to 255, and a record keeps 16 interfaces); a bigger file is
// not ours.
constexpr std::size_t maxCacheSize = 4 * 1024 * 1024;

// The records seen at or after `now` less the maximum age, the most recent `maxRecords` of them,
// sorted for the file.
std::vector<ServerRecord> bounded(std::vector<ServerRecord> records, std::int64_t now) {
    const std::string oldest = utcTimestamp(now - maxAgeSeconds);
    std::erase_if(records, [&oldest](const ServerRecord& r) { return r.lastSeen < oldest; });
    if (records.size() > maxRecords) {
        std::stable_sort(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.lastSeen > b.lastSeen; });
        records.resize(maxRecords);
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.host, a.port) < std::tie(b.name, b.host, b.port);
    });
    return records;
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Renames an unusable file to FILE.broken (replacing an older one); the problem to report, which
// says where it went.
std::string setAsideBrokenFile(const std::filesystem::path& file, const std::string& why) {
    std::filesystem::path aside = file;
    aside += ".broken";
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (error)
        return file.string() + ": " + why + " (and it could not be set aside: " + error.message() +
               ")";
    return file.string() + ": " + why + "; set aside as " + aside.string();
}

} // namespace

bool sameAdvertiser(const ServerRecord& a, const ServerRecord& b) {
    if (!a.tlsfp.empty() || !b.tlsfp.empty())
        return a.tlsfp == b.tlsfp;
    return a.name == b.name && a.host == b.host && a.port == b.port;
}

EnvironmentLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<std::filesystem::path> userFilePath(const EnvironmentLookup& environment,
                                                  const char* xdgVariable, const char* homeFallback,
                                                  const std::filesystem::path& relative) {
    if (const auto xdg = environment(xdgVariable); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / relative;
    std::optional<std::string> home = environment("HOME");
    if (!home || home->empty()) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    }
    if (!home || home->empty())
        return std::nullopt;
    return std::filesystem::path(*home) / homeFallback / relative;
}

std::optional<std::filesystem::path> cacheFilePath(const EnvironmentLookup& environment) {
    return userFilePath(environment, "XDG_CACHE_HOME", ".cache",
                        std::filesystem::path("orvane") / "servers.json");
}

ServerListFile readServerList(const std::filesystem::path& file, std::size_t maxSize,
                              const std::string& notAList) {
    ServerListFile result;
    const auto read = detail::readRegularFile(file, maxSize);
    if (!read) {
        if (read.error() == detail::FileReadError::tooLarge)
            result.problem = setAsideBrokenFile(file, read.error().message());
        else if (read.error() != std::errc::no_such_file_or_directory)
            result.problem = file.string() + ": " + read.error().message();
        return result;
    }
    auto json = APIJSON::decoder().parse(read->content);
    boost::json::value* list = nullptr;
    if (json && json->is_object())
        list = json->get_object().if_contains("servers");
    if (!list || !list->is_array()) {
        result.problem = setAsideBrokenFile(file, notAList);
        return result;
    }
    result.servers = std::move(list->get_array());
    return result;
}

CacheContent loadCache(const std::filesystem::path& file) {
    CacheContent content;
    const auto list = readServerList(file, maxCacheSize, "not a list of servers");
    content.problem = list.problem;
    for (const auto& item : list.servers) {
        if (auto record = ServerRecord::fromJSON(item))
            content.servers.push_back(std::move(*record));
    }
    if (content.servers.size() > maxRecords)
        content.servers = bounded(std::move(content.servers), secondsNow());
    return content;
}

std::error_code saveCache(const std::filesystem::path& file,
                          const std::vector<ServerRecord>& servers) {
    if (const auto error = detail::createParentDirectories(file))
        return error;
    boost::json::array list;
    for (const auto& server : servers)
        list.push_back(server.toJSON());
    boost::json::object root;
    root["servers"] = std::move(list);
    std::string bytes = APIJSON::encoder().encodeValue(root);
    bytes += '\n';
    return detail::writeFileAtomically(file, bytes);
}

std::vector<ServerRecord> mergeSeen(std::vector<ServerRecord> remembered,
                                    const std::vector<ServerRecord>& seen, std::int64_t now) {
    std::erase_if(remembered, [&seen](const ServerRecord& old) {
        return std::any_of(seen.begin(), seen.end(), [&old](const ServerRecord& fresh) {
            return sameAdvertiser(old, fresh);
        });
    });
    remembered.insert(remembered.end(), seen.begin(), seen.end());
    return bounded(std::move(remembered), now);
}

} // namespace orv::client
