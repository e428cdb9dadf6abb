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

TEST(ServerArgumentTest, NamesFindServersByTheFirstRuleThatMatches) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"orvane server", {"Orvane Server@5154"}}, // instance name, any letter case
        {"desk", {"Orvane Server@5154"}},          // host name without .local
        {"DESK.local.", {"Orvane Server@5154"}},   // with .local and the root dot
        {"lab", {"Orvane Server (lab)@5154", "Orvane Server (lab-2)@8080"}},
        {"lab:8080", {"Orvane Server (lab-2)@8080"}}, // the port picks one
        {"lab:9999", {}},
        {"Loft", {"studio@5154"}},   // host before computer name
        {"studio", {"studio@5154"}}, // instance before computer name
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

TEST(ServerArgumentTest, TargetsPreferWhatIsSeenThenWhatIsRemembered) {
    // The desk was seen at a new address; the remembered one is older.
    const std::vector<ServerRecord> seen{record("Orvane Server", "desk.local", "192.0.2.21", 5154)};
    std::vector<ServerRecord> remembered = known;
    remembered.push_back(record("Orvane Server (attic)", "attic.local", "192.0.2.30", 8191));
    remembered.push_back(record("Orvane Server (twin-a)", "twin.local", "192.0.2.40", 8001));
    remembered.push_back(record("Orvane Server (twin-b)", "twin.local", "192.0.2.40", 8002));

    struct Case {
        std::string typed;
        std::string host;
        std::uint16_t port;
        bool byDns;
        std::optional<ExitCode> problem;
    };
    const Case cases[] = {
        {"desk", "192.0.2.21", 5154, false, std::nullopt},
        {"Orvane Server (attic)", "192.0.2.30", 8191, false, std::nullopt},
        {"attic:9000", "192.0.2.30", 9000, false, std::nullopt}, // known host, the user's port
        {"lab:8080", "192.0.2.7", 8080, false, std::nullopt},
        {"lab", "", 0, false, ExitCode::failure},                     // two servers on that host
        {"192.0.2.30", "192.0.2.30", 8191, false, std::nullopt},      // the one port known there
        {"192.0.2.7", "192.0.2.7", 5154, false, std::nullopt},        // the default among two
        {"192.0.2.40", "192.0.2.40", 5154, false, ExitCode::failure}, // two, neither default
        {"192.0.2.40:8002", "192.0.2.40", 8002, false, std::nullopt},
        {"192.0.2.77", "192.0.2.77", 5154, false, std::nullopt},
        {"printer.example", "printer.example", 5154, true, std::nullopt},
        {"printer.example:81", "printer.example", 81, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto argument = parseServerArgument(c.typed);
        ASSERT_TRUE(argument.has_value());
        const auto targets = orv::client::resolveTargets({*argument}, seen, remembered);
        ASSERT_EQ(targets.size(), 1u);
        const auto& target = targets.front();
        EXPECT_EQ(target.label, c.typed);
        EXPECT_EQ(target.problem.has_value(), c.problem.has_value());
        if (c.problem) {
            EXPECT_EQ(target.problem->code, *c.problem);
            EXPECT_NE(target.problem->text.find("matches several servers"), std::string::npos);
            continue;
        }
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.port, c.port);
        EXPECT_EQ(target.lookedUpByName, c.byDns);
    }
}

TEST(ServerArgumentTest, AnAmbiguousNameSaysWhichServersItMatches) {
    const auto argument = parseServerArgument("lab");
    const auto targets = orv::client::resolveTargets({*argument}, known, {});
    ASSERT_TRUE(targets.front().problem.has_value());
    EXPECT_EQ(targets.front().problem->text,
              "matches several servers: Orvane Server (lab) (192.0.2.7:5154), Orvane Server "
              "(lab-2) (192.0.2.7:8080); name one by its instance name or as ADDRESS:PORT");
}

} // namespace
