#include "ServerCache.hpp"

// The shared library's own file helpers: size-capped reading and atomic replacement.
#include "FileIO.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <tuple>
#include <unistd.h>

namespace orv::client {

namespace {

// Far more than any network holds; a bigger file is not ours.
constexpr std::size_t maxCacheSize = 4 * 1024 * 1024;

bool shareMac(const ServerRecord& a, const ServerRecord& b) {
    for (const auto& x : a.interfaces) {
        for (const auto& y : b.interfaces) {
            if (x.mac == y.mac)
                return true;
        }
    }
    return false;
}

bool sameDaemon(const ServerRecord& remembered, const ServerRecord& seen) {
    if (remembered.port != seen.port)
        return false;
    return remembered.host == seen.host || shareMac(remembered, seen);
}

} // namespace

EnvironmentLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<std::filesystem::path> cacheFilePath(const EnvironmentLookup& environment) {
    const std::filesystem::path relative = std::filesystem::path("orvane") / "servers.json";
    if (const auto xdg = environment("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / relative;
    std::optional<std::string> home = environment("HOME");
    if (!home || home->empty()) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
    }
    if (!home || home->empty())
        return std::nullopt;
    return std::filesystem::path(*home) / ".cache" / relative;
}

CacheContent loadCache(const std::filesystem::path& file) {
    CacheContent content;
    const auto read = detail::readRegularFile(file, maxCacheSize);
    if (!read) {
        if (read.error() != std::errc::no_such_file_or_directory)
            content.problem = file.string() + ": " + read.error().message();
        return content;
    }
    const auto json = APIJSON::decoder().parse(read->content);
    const boost::json::value* list = nullptr;
    if (json && json->is_object())
        list = json->get_object().if_contains("servers");
    if (!list || !list->is_array()) {
        content.problem = file.string() + ": not a list of servers";
        return content;
    }
    for (const auto& item : list->get_array()) {
        if (auto record = ServerRecord::fromJSON(item))
            content.servers.push_back(std::move(*record));
    }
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
                                    const std::vector<ServerRecord>& seen) {
    std::erase_if(remembered, [&seen](const ServerRecord& old) {
        return std::any_of(seen.begin(), seen.end(),
                           [&old](const ServerRecord& now) { return sameDaemon(old, now); });
    });
    remembered.insert(remembered.end(), seen.begin(), seen.end());
    std::sort(remembered.begin(), remembered.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.host, a.port) < std::tie(b.name, b.host, b.port);
    });
    return remembered;
}

} // namespace orv::client
