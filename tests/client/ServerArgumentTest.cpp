// SERVER arguments: how a typed text is read, and which known servers it designates.
#include "ServerArgument.hpp"
#include "Targets.hpp"

#include <gtest/gtest.h>

namespace {

using orv::client::ExitCode;
using orv::client::matchServers;
using orv::client::parseServerArgument;
using orv::client::ServerArgument;
using orv::client::ServerRecord;
using Kind = ServerArgument::Kind;

TEST(ServerArgumentTest, ReadsAddressesPortsAndNames) {
    struct Case {
        std::string typed;
        Kind kind;
        std::string text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"192.0.2.1", Kind::address, "192.0.2.1", std::nullopt},
        {"192.0.2.1:8191", Kind::address, "192.0.2.1", 8191},
        {"[fe80::1]:5154", Kind::address, "fe80::1", 5154},
        {"[2001:db8::7]", Kind::address, "2001:db8::7", std::nullopt},
        {"fe80::1", Kind::address, "fe80::1", std::nullopt},
        {"desk", Kind::name, "desk", std::nullopt},
        {"desk.local:8080", Kind::name, "desk.local", 8080},
        {"Orvane Server (desk)", Kind::name, "Orvane Server (desk)", std::nullopt},
        // A colon not followed by digits belongs to the name.
        {"Lab: left bench", Kind::name, "Lab: left bench", std::nullopt},
        // Not a dotted quad: a name (which DNS may still know).
        {"192.0.2", Kind::name, "192.0.2", std::nullopt},
        {"1:2:3", Kind::name, "1:2:3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto argument = parseServerArgument(c.typed);
        ASSERT_TRUE(argument.has_value()) << argument.error();
        EXPECT_EQ(argument->kind, c.kind);
        EXPECT_EQ(argument->text, c.text);
        EXPECT_EQ(argument->port, c.port);
        EXPECT_EQ(argument->typed, c.typed);
    }
}

TEST(ServerArgumentTest, RefusesWhatNamesNoServer) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty"},
        {"   ", "empty"},
        {":8080", "empty"},
        {"desk:", "not a port"},
        {"desk:0", "not within 1-65535"},
        {"desk:65536", "not within 1-65535"},
        {"192.0.2.1:123456", "not a port"},
        {"[fe80::1", "missing ']'"},
        {"[desk]:80", "not an IPv6 address"},
        {"[fe80::1]80", "expected ':PORT'"},
        {"[fe80::1]:x", "not a port"},
    };
    for (const auto& [typed, reason] : cases) {
        SCOPED_TRACE(typed);
        const auto argument = parseServerArgument(typed);
        ASSERT_FALSE(argument.has_value());
        EXPECT_NE(argument.error().find(reason), std::string::npos) << argument.error();
    }
}

ServerRecord record(std::string name, std::string host, std::string address, std::uint16_t port,
                    std::string computerName = "") {
    ServerRecord r;
    r.name = std::move(name);
    r.host = std::move(host);
    r.address = std::move(address);
    r.port = port;
    r.computerName = std::move(computerName);
    return r;
}

std::vector<std::string> namesOf(const std::vector<ServerRecord>& records) {
    std::vector<std::string> names;
    for (const auto& r : records)
        names.push_back(r.name + "@" + std::to_string(r.port));
    return names;
}

const std::vector<ServerRecord> known{
    record("Orvane Server", "desk.local", "192.0.2.1", 5154, "Desk"),
    record("Orvane Server (lab)", "lab.local", "192.0.2.7", 5154, "lab"),
    record("Orvane Server (lab-2)", "lab.local", "192.0.2.7", 8080, "lab"),
    record("studio", "loft.local", "192.0.2.9", 5154, "Loft"),
    record("Orvane Server (loft)", "garage.local", "192.0.2.10", 5154, "studio"),
};

// A name is looked for in every form at once: an instance name does not hide a computer name
// of the same text, nor a host name a computer name.
TEST(ServerArgumentTest, NamesMatchInEveryFormAtOnce) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"orvane server", {"Orvane Server@5154"}}, // instance name, any letter case
        {"desk", {"Orvane Server@5154"}},          // host name without .local
        {"DESK.local.", {"Orvane Server@5154"}},   // with .local and the root dot
        {"lab", {"Orvane Server (lab)@5154", "Orvane Server (lab-2)@8080"}},
        {"lab:8080", {"Orvane Server (lab-2)@8080"}}, // the port picks one
        {"lab:9999", {}},
        {"Loft", {"studio@5154"}},
        {"studio", {"studio@5154", "Orvane Server (loft)@5154"}}, // instance and computer name
        {"garage", {"Orvane Server (loft)@5154"}},
        {"192.0.2.7", {"Orvane Server (lab)@5154", "Orvane Server (lab-2)@8080"}},
        {"192.0.2.7:8080", {"Orvane Server (lab-2)@8080"}},
        {"192.0.2.99", {}},
        {"Orvane", {}}, // no prefix matching
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed);
        const auto argument = parseServerArgument(typed);
        ASSERT_TRUE(argument.has_value());
        EXPECT_EQ(namesOf(matchServers(*argument, known)), expected);
    }
}

using orv::KeyPin;
using orv::client::Endpoint;
using orv::client::knownServers;
using orv::client::PairedServer;
using orv::client::Resolution;
using orv::client::resolve;
using orv::client::Target;
using orv::client::targetFor;
using orv::client::TargetOptions;

const std::string deskKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string labKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA";
const std::string evilKey = "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEA";

ServerRecord keyed(ServerRecord r, const std::string& key) {
    r.tlsfp = key;
    return r;
}

// The desk and the lab are paired; the cache remembers what advertisements said, hostile ones
// among them.
struct Network {
    std::vector<PairedServer> paired{
        {keyed(record("Orvane Server", "desk.local", "192.0.2.1", 5154, "desk"), deskKey),
         "orvt_token-of-desk", "me@laptop", "2030-01-01T00:00:00Z"},
        {keyed(record("Orvane Server (lab)", "lab.local", "192.0.2.7", 5154, "lab"), labKey),
         std::nullopt, "me@laptop", "2030-01-01T00:00:00Z"},
    };
    std::vector<ServerRecord> remembered{
        // An impostor under the desk's name, with its own key.
        keyed(record("desk", "evil.local", "192.0.2.66", 5154, "desk"), evilKey),
        // An advertisement that claims the desk's key from elsewhere.
        keyed(record("Orvane Server (mirror)", "mirror.local", "192.0.2.67", 5154), deskKey),
        // Not paired: one with a key, one without TLS.
        keyed(record("Orvane Server (attic)", "attic.local", "192.0.2.30", 8191),
              "CC" + deskKey.substr(2)),
        record("Orvane Server (old)", "old.local", "192.0.2.40", 5154),
    };
};

Target targetOf(const Network& network, const std::string& typed, const TargetOptions& options,
                const std::vector<ServerRecord>& fresh = {}) {
    const auto argument = parseServerArgument(typed);
    EXPECT_TRUE(argument.has_value());
    const auto known = knownServers(network.paired, network.remembered, fresh);
    return targetFor(*argument, resolve(*argument, known), known, network.paired, options);
}

TEST(ServerArgumentTest, AServerIsItsKey) {
    const Network network;
    TargetOptions options;
    options.password = "s3cret";
    struct Case {
        std::string typed;
        std::optional<ExitCode> problem;
        Endpoint place;
        std::optional<std::string> pin; // TLS with this key; none: plain HTTP
        std::optional<std::string> credential;
    };
    const Case cases[] = {
        // The desk by its names: the paired record's place, its key, its token.
        {"Orvane Server", std::nullopt, {"192.0.2.1", 5154}, deskKey, "orvt_token-of-desk"},
        {"desk.local", std::nullopt, {"192.0.2.1", 5154}, deskKey, "orvt_token-of-desk"},
        {"desk", ExitCode::failure, {}, {}, {}}, // the impostor answers to "desk" too
        {"192.0.2.1", std::nullopt, {"192.0.2.1", 5154}, deskKey, "orvt_token-of-desk"},
        {"192.0.2.1:9000", std::nullopt, {"192.0.2.1", 9000}, deskKey, "orvt_token-of-desk"},
        // The name an advertisement of the desk's key gave: still the desk, at its own place.
        {"mirror", std::nullopt, {"192.0.2.1", 5154}, deskKey, "orvt_token-of-desk"},
        // Paired while it had no password: the password, and only over TLS.
        {"lab", std::nullopt, {"192.0.2.7", 5154}, labKey, "s3cret"},
        // Not paired: its advertised key, and nothing to prove who asks.
        {"attic", std::nullopt, {"192.0.2.30", 8191}, "CC" + deskKey.substr(2), std::nullopt},
        {"evil.local", std::nullopt, {"192.0.2.66", 5154}, evilKey, std::nullopt},
        // No TLS, no address: nothing goes.
        {"old", ExitCode::failure, {}, {}, {}},
        {"192.0.2.40", ExitCode::failure, {}, {}, {}},
        {"192.0.2.99", ExitCode::notFound, {}, {}, {}},
        {"nowhere", ExitCode::notFound, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto target = targetOf(network, c.typed, options);
        EXPECT_EQ(target.label, c.typed);
        ASSERT_EQ(target.problem.has_value(), c.problem.has_value())
            << (target.problem ? target.problem->text : "");
        if (c.problem) {
            EXPECT_EQ(target.problem->code, *c.problem) << target.problem->text;
            continue;
        }
        EXPECT_EQ(target.place, c.place);
        ASSERT_TRUE(target.tls.has_value());
        EXPECT_EQ(target.tls->pin, KeyPin::parse(*c.pin));
        EXPECT_EQ(target.credential, c.credential);
    }

    // Plain HTTP only for an address that is not paired, and only when asked for.
    options.insecureHttp = true;
    for (const std::string typed : {"192.0.2.40", "192.0.2.99:8080", "192.0.2.30"}) {
        SCOPED_TRACE(typed);
        const auto target = targetOf(network, typed, options);
        ASSERT_FALSE(target.problem.has_value()) << target.problem->text;
        EXPECT_FALSE(target.tls.has_value());
        EXPECT_EQ(target.credential, "s3cret");
    }
    for (const std::string typed : {"192.0.2.1", "old"}) {
        SCOPED_TRACE(typed);
        const auto target = targetOf(network, typed, options);
        EXPECT_TRUE(target.problem || target.tls) << "plain HTTP for a paired server or a name";
    }
}

TEST(ServerArgumentTest, AnAmbiguousNameSaysWhichServersItMatches) {
    const Network network;
    const auto target = targetOf(network, "desk", {});
    ASSERT_TRUE(target.problem.has_value());
    EXPECT_EQ(target.problem->text,
              "matches several servers: Orvane Server (192.0.2.1:5154, paired), desk "
              "(192.0.2.66:5154, not paired, key 1041-0410-4104-1041); name one by its address, "
              "or pair with the one you mean");
}

// Where the browse saw the paired desk's key advertised is worth a try, and what such an
// advertisement says changes the desk's record only once the desk answered there with its key,
// and only its place when two advertisements claim the key.
TEST(ServerArgumentTest, WhatAnAdvertisementMayChangeOfAPairedServer) {
    const Network network;
    const auto fresh = std::vector<ServerRecord>{
        keyed(record("Orvane Server", "desk.local", "192.0.2.11", 5154, "desk"), deskKey)};
    const auto target = targetOf(network, "192.0.2.1", {}, fresh);
    EXPECT_EQ(target.place, (Endpoint{"192.0.2.1", 5154}));
    EXPECT_EQ(target.alternatives, (std::vector<Endpoint>{{"192.0.2.11", 5154}}))
        << "a remembered claim of the key is no place to try; a fresh one is";

    auto seen = fresh.front();
    seen.interfaces = {{"enp3s0", "02:00:00:00:00:11", true}};
    seen.version = "2.1.0";
    const auto one = knownServers(network.paired, {}, {seen});
    const auto updated =
        orv::client::updatedRecord(network.paired[0].record, one[0], seen, "2030-02-01T00:00:00Z");
    EXPECT_EQ(updated.address, "192.0.2.11");
    EXPECT_EQ(updated.interfaces, seen.interfaces);
    EXPECT_EQ(updated.version, "2.1.0");
    EXPECT_EQ(updated.lastSeen, "2030-02-01T00:00:00Z");
    EXPECT_EQ(updated.tlsfp, deskKey);

    auto rival = seen;
    rival.name = "Orvane Server (poison)";
    rival.interfaces = {{"eth0", "02:00:00:00:00:66", true}};
    const auto two = knownServers(network.paired, {}, {seen, rival});
    const auto careful =
        orv::client::updatedRecord(network.paired[0].record, two[0], seen, "2030-02-01T00:00:00Z");
    EXPECT_EQ(careful.address, "192.0.2.11");
    EXPECT_EQ(careful.interfaces, network.paired[0].record.interfaces);
    EXPECT_EQ(careful.name, "Orvane Server");
    EXPECT_EQ(orv::client::provenRecord(two[0], {"192.0.2.11", 5154})->address, "192.0.2.11");
    EXPECT_FALSE(orv::client::provenRecord(two[0], {"192.0.2.1", 5154}).has_value());
}

} // namespace
