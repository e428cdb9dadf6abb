#include "http/Processors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace orv::http {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<long long> parseInteger(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A quota in CPUs from cgroup v2's "cpu.max" ("max 100000" or "200000 100000").
std::optional<double> parseCpuMax(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    const auto quota = parseInteger(text.substr(0, space));
    const auto period = parseInteger(text.substr(space + 1));
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return std::nullopt; // "max" or nonsense: no limit
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> v1Quota(const fs::path& group) {
    const auto quotaText = readSmallFile(group / "cpu.cfs_quota_us");
    const auto periodText = readSmallFile(group / "cpu.cfs_period_us");
    if (!quotaText || !periodText)
        return std::nullopt;
    const auto quota = parseInteger(*quotaText);
    const auto period = parseInteger(*periodText);
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return std::nullopt; // -1: no limit
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> v2Quota(const fs::path& group) {
    const auto text = readSmallFile(group / "cpu.max");
    if (!text)
        return std::nullopt;
    return parseCpuMax(*text);
}

// The smallest quota from `mount`/`relative` up to `mount` itself.
template <class ReadQuota>
std::optional<double> tightestAlongPath(const fs::path& mount, std::string_view relative,
                                        ReadQuota read) {
    std::optional<double> tightest;
    fs::path group = mount;
    std::vector<fs::path> levels{group};
    for (const auto& part : fs::path(std::string(relative)).relative_path()) {
        if (part.empty() || part == "." || part == "..")
            continue;
        group /= part;
        levels.push_back(group);
    }
    for (const auto& level : levels) {
        if (const auto quota = read(level); quota && (!tightest || *quota < *tightest))
            tightest = quota;
    }
    return tightest;
}

bool listsController(std::string_view controllers, std::string_view name) {
    while (!controllers.empty()) {
        const auto comma = controllers.find(',');
        if (controllers.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::optional<double> cgroupCpuLimit(std::string_view procSelfCgroup, const fs::path& cgroupRoot) {
    std::optional<double> tightest;
    auto consider = [&](std::optional<double> quota) {
        if (quota && (!tightest || *quota < *tightest))
            tightest = quota;
    };
    std::istringstream lines{std::string(procSelfCgroup)};
    for (std::string line; std::getline(lines, line);) {
        // "hierarchy:controllers:path"
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string_view path = std::string_view(line).substr(second + 1);
        if (controllers.empty()) {
            // cgroup v2: mounted at the root, or under "unified" beside v1 hierarchies.
            for (const auto& mount : {cgroupRoot, cgroupRoot / "unified"})
                if (fs::exists(mount / "cgroup.controllers"))
                    consider(tightestAlongPath(mount, path, v2Quota));
        } else if (listsController(controllers, "cpu")) {
            for (const auto& name :
                 {std::string(controllers), std::string("cpu"), std::string("cpu,cpuacct")}) {
                const auto mount = cgroupRoot / name;
                if (fs::exists(mount / "cpu.cfs_quota_us")) {
                    consider(tightestAlongPath(mount, path, v1Quota));
                    break;
                }
            }
        }
    }
    return tightest;
}

unsigned affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned availableProcessors() {
    unsigned count = affinityProcessors();
    if (const auto text = readSmallFile("/proc/self/cgroup")) {
        if (const auto limit = cgroupCpuLimit(*text, "/sys/fs/cgroup"))
            count = std::min(count, static_cast<unsigned>(std::max(1.0, std::ceil(*limit))));
    }
    return std::max(1u, count);
}

} // namespace orv::http
