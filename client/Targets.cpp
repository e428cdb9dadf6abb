#include "Targets.hpp"

#include "ServerCache.hpp"

#include <OrvaneShared/Constants.hpp>

#include <algorithm>

namespace orv::client {

namespace {

constexpr auto defaultPort = static_cast<std::uint16_t>(AppConstants::port);

template <class T> void addOnce(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

std::string shortCode(const std::string& pin) {
    const auto parsed = KeyPin::parse(pin);
    return parsed ? parsed->shortCode() : std::string("?");
}

// Adds a record to the server of its advertiser, or to a new one.
void addRecord(std::vector<KnownServer>& known, const ServerRecord& record, bool fresh) {
    for (auto& server : known) {
        const bool same = !record.tlsfp.empty()
                              ? server.pin == record.tlsfp
                              : (!server.paired && server.pin.empty() && !server.records.empty() &&
                                 sameAdvertiser(server.records.front(), record));
        if (same) {
            server.records.push_back(record);
            server.fresh.push_back(fresh);
            return;
        }
    }
    known.push_back({std::nullopt, record.tlsfp, {record}, {fresh}});
}

Endpoint placeOf(const ServerRecord& record) {
    return {record.address, record.port};
}

} // namespace

std::vector<KnownServer> knownServers(const std::vector<PairedServer>& paired,
                                      const std::vector<ServerRecord>& remembered,
                                      const std::vector<ServerRecord>& fresh) {
    std::vector<KnownServer> known;
    for (std::size_t i = 0; i < paired.size(); ++i)
        known.push_back({i, paired[i].record.tlsfp, {paired[i].record}, {false}});
    for (const auto& record : fresh)
        addRecord(known, record, true);
    for (const auto& record : remembered) {
        // What the browse saw of an advertiser replaces what was remembered of it.
        const bool seenNow = std::any_of(fresh.begin(), fresh.end(), [&](const auto& f) {
            return sameAdvertiser(f, record) && f.name == record.name;
        });
        if (!seenNow)
            addRecord(known, record, false);
    }
    return known;
}

Resolution resolve(const ServerArgument& argument, const std::vector<KnownServer>& known) {
    for (const bool anyPort : {false, true}) {
        if (anyPort && !argument.port)
            break;
        Resolution resolution;
        for (std::size_t i = 0; i < known.size(); ++i) {
            const bool named = std::any_of(
                known[i].records.begin(), known[i].records.end(),
                [&](const auto& record) { return namesRecord(argument, record, anyPort); });
            if (named)
                resolution.candidates.push_back(i);
        }
        if (resolution.candidates.size() == 1) {
            resolution.kind = Resolution::Kind::one;
            resolution.server = resolution.candidates.front();
            resolution.candidates.clear();
            return resolution;
        }
        if (resolution.candidates.size() > 1) {
            resolution.kind = Resolution::Kind::ambiguous;
            return resolution;
        }
    }
    return {};
}

Outcome ambiguous(const std::vector<KnownServer>& known, const std::vector<std::size_t>& which) {
    std::string text = "matches several servers:";
    for (std::size_t i = 0; i < which.size(); ++i) {
        const auto& server = known[which[i]];
        const auto& record = server.records.front();
        text += (i == 0 ? " " : ", ") + record.name + " (" +
                hostAndPort(record.address, record.port) + ", ";
        if (server.paired)
            text += "paired";
        else if (server.pin.empty())
            text += "no TLS";
        else
            text += "not paired, key " + shortCode(server.pin);
        text += ")";
    }
    text += "; name one by its address, or pair with the one you mean";
    return {ExitCode::failure, std::move(text)};
}

Target pairedTarget(std::size_t pairing, const std::vector<KnownServer>& known,
                    const std::vector<PairedServer>& paired, const TargetOptions& options) {
    const PairedServer& server = paired[pairing];
    Target target;
    target.label = server.record.name;
    target.paired = pairing;
    target.place = placeOf(server.record);
    target.tls = TlsPolicy{server.pin()};
    target.credential = server.token ? server.token : options.password;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i].paired != pairing)
            continue;
        target.server = i;
        for (std::size_t r = 0; r < known[i].records.size(); ++r) {
            if (known[i].fresh[r])
                addOnce(target.alternatives, placeOf(known[i].records[r]));
        }
    }
    return target;
}

Target targetFor(const ServerArgument& argument, const Resolution& resolution,
                 const std::vector<KnownServer>& known, const std::vector<PairedServer>& paired,
                 const TargetOptions& options) {
    Target target;
    target.label = argument.typed;
    const bool address = argument.kind == ServerArgument::Kind::address;
    const auto plain = [&] {
        target.place = {argument.text, argument.port.value_or(defaultPort)};
        target.credential = options.password;
        return target;
    };
    switch (resolution.kind) {
    case Resolution::Kind::ambiguous:
        target.problem = ambiguous(known, resolution.candidates);
        return target;
    case Resolution::Kind::none:
        if (address && options.insecureHttp)
            return plain();
        target.problem = Outcome{
            ExitCode::notFound,
            address ? "not paired and not seen on the network: pair with it (orvane pair " +
                          argument.typed +
                          "), or use --insecure-http for a daemon without TLS on a network you "
                          "trust"
                    : std::string("not found (not paired, not seen on the network)")};
        return target;
    case Resolution::Kind::one:
        break;
    }

    const KnownServer& server = known[resolution.server];
    if (server.paired) {
        const std::string label = target.label;
        target = pairedTarget(*server.paired, known, paired, options);
        target.label = label;
        if (argument.port)
            target.place.second = *argument.port;
        return target;
    }
    if (address && options.insecureHttp)
        return plain();
    target.server = resolution.server;
    if (server.pin.empty()) {
        target.problem = Outcome{ExitCode::failure,
                                 "offers no TLS (an older daemon?): name it by its address with "
                                 "--insecure-http to use plain HTTP"};
        return target;
    }
    // The place seen most recently first.
    std::vector<const ServerRecord*> records;
    for (const auto& record : server.records)
        records.push_back(&record);
    std::stable_sort(records.begin(), records.end(),
                     [](const auto* a, const auto* b) { return a->lastSeen > b->lastSeen; });
    target.place = placeOf(*records.front());
    for (std::size_t r = 1; r < records.size(); ++r)
        addOnce(target.alternatives, placeOf(*records[r]));
    if (argument.port)
        target.place.second = *argument.port;
    target.tls = TlsPolicy{KeyPin::parse(server.pin)};
    return target;
}

std::optional<ServerRecord> provenRecord(const KnownServer& server, const Endpoint& at) {
    for (std::size_t r = 0; r < server.records.size(); ++r) {
        if (server.fresh[r] && placeOf(server.records[r]) == at)
            return server.records[r];
    }
    return std::nullopt;
}

ServerRecord updatedRecord(const ServerRecord& paired, const KnownServer& server,
                           const ServerRecord& seen, const std::string& now) {
    ServerRecord updated = paired;
    updated.address = seen.address;
    updated.port = seen.port;
    updated.lastSeen = now;
    const auto claims = std::count(server.fresh.begin(), server.fresh.end(), true);
    if (claims == 1) {
        updated.name = seen.name;
        updated.host = seen.host;
        updated.version = seen.version;
        updated.computerName = seen.computerName;
        updated.interfaces = seen.interfaces;
    }
    return updated;
}

WakePlan planWake(const std::string& label, const PairedServer& server, bool wireless) {
    WakePlan plan;
    plan.label = label;
    plan.pin = server.pin();
    bool skippedWireless = false;
    for (const auto& interface : server.record.interfaces) {
        if (!interface.wired && !wireless) {
            skippedWireless = true;
            continue;
        }
        if (const auto mac = parseMacAddress(interface.mac))
            addOnce(plan.macs, *mac);
    }
    if (!server.record.address.empty())
        plan.lastAddresses.push_back(server.record.address);
    plan.api = placeOf(server.record);
    if (plan.macs.empty()) {
        plan.problem = Outcome{
            ExitCode::failure,
            skippedWireless
                ? "no wired interface known (only wireless ones; --wireless sends to them too)"
                : "no MAC address known"};
    }
    return plan;
}

} // namespace orv::client
