#include "Targets.hpp"

#include "HttpExchange.hpp"

#include <OrvaneShared/Constants.hpp>

#include <algorithm>

namespace orv::client {

namespace {

constexpr auto defaultPort = static_cast<std::uint16_t>(AppConstants::port);

template <class T> void addOnce(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

Outcome ambiguous(const std::vector<ServerRecord>& matches) {
    std::string text = "matches several servers:";
    for (std::size_t i = 0; i < matches.size(); ++i) {
        text += (i == 0 ? " " : ", ") + matches[i].name + " (" +
                hostAndPort(matches[i].address, matches[i].port) + ")";
    }
    text += "; name one by its instance name or as ADDRESS:PORT";
    return {ExitCode::failure, std::move(text)};
}

Target fromRecord(const std::string& label, const ServerRecord& record,
                  std::optional<std::uint16_t> port) {
    return {label, record.address, port.value_or(record.port), false, std::nullopt};
}

// The target of a name among `known`, if it finds any server there.
std::optional<Target> byName(const ServerArgument& argument,
                             const std::vector<ServerRecord>& known) {
    auto matches = matchServers(argument, known);
    if (matches.empty() && argument.port) {
        // "desk:8080": the host is known, the port is the user's.
        ServerArgument anyPort = argument;
        anyPort.port.reset();
        matches = matchServers(anyPort, known);
        std::vector<std::string> addresses;
        for (const auto& match : matches)
            addOnce(addresses, match.address);
        if (addresses.size() == 1)
            return fromRecord(argument.typed, matches.front(), argument.port);
    }
    if (matches.size() == 1)
        return fromRecord(argument.typed, matches.front(), argument.port);
    if (matches.size() > 1)
        return Target{argument.typed, {}, 0, false, ambiguous(matches)};
    return std::nullopt;
}

Target byAddress(const ServerArgument& argument, const std::vector<ServerRecord>& seen,
                 const std::vector<ServerRecord>& remembered) {
    Target target{argument.typed, argument.text, argument.port.value_or(defaultPort), false,
                  std::nullopt};
    if (argument.port)
        return target;
    std::vector<ServerRecord> matches = matchServers(argument, seen);
    for (const auto& record : matchServers(argument, remembered)) {
        if (std::none_of(matches.begin(), matches.end(),
                         [&](const auto& m) { return m.port == record.port; }))
            matches.push_back(record);
    }
    const bool defaultAmongThem = std::any_of(matches.begin(), matches.end(),
                                              [](const auto& m) { return m.port == defaultPort; });
    if (matches.size() == 1)
        target.port = matches.front().port;
    else if (matches.size() > 1 && !defaultAmongThem)
        target.problem = ambiguous(matches);
    return target;
}

} // namespace

std::vector<Target> resolveTargets(const std::vector<ServerArgument>& arguments,
                                   const std::vector<ServerRecord>& seen,
                                   const std::vector<ServerRecord>& remembered) {
    std::vector<Target> targets;
    for (const auto& argument : arguments) {
        if (argument.kind == ServerArgument::Kind::address) {
            targets.push_back(byAddress(argument, seen, remembered));
        } else if (auto live = byName(argument, seen)) {
            targets.push_back(std::move(*live));
        } else if (auto known = byName(argument, remembered)) {
            targets.push_back(std::move(*known));
        } else {
            targets.push_back({argument.typed, argument.text, argument.port.value_or(defaultPort),
                               true, std::nullopt});
        }
    }
    return targets;
}

std::vector<Target> allTargets(const std::vector<ServerRecord>& seen) {
    std::vector<Target> targets;
    for (const auto& record : seen)
        targets.push_back(fromRecord(record.name, record, std::nullopt));
    return targets;
}

WakePlan planWake(const std::string& label, const std::vector<ServerRecord>& servers,
                  bool wireless) {
    WakePlan plan;
    plan.label = label;
    bool skippedWireless = false;
    for (const auto& server : servers) {
        for (const auto& interface : server.interfaces) {
            if (!interface.wired && !wireless) {
                skippedWireless = true;
                continue;
            }
            if (const auto mac = parseMacAddress(interface.mac))
                addOnce(plan.macs, *mac);
        }
        if (!server.address.empty()) {
            addOnce(plan.lastAddresses, server.address);
            addOnce(plan.apis, std::pair(server.address, server.port));
        }
    }
    if (plan.macs.empty()) {
        plan.problem = Outcome{
            ExitCode::failure,
            skippedWireless
                ? "no wired interface remembered (only wireless ones; --wireless sends to them too)"
                : "no MAC address remembered"};
    }
    return plan;
}

WakePlan planWake(const ServerArgument& argument, const std::vector<ServerRecord>& remembered,
                  bool wireless) {
    const auto matches = matchServers(argument, remembered);
    if (matches.empty()) {
        WakePlan plan;
        plan.label = argument.typed;
        plan.problem = Outcome{ExitCode::notFound,
                               "not remembered (run 'orvane list' once while it is awake)"};
        return plan;
    }
    return planWake(argument.typed, matches, wireless);
}

} // namespace orv::client
