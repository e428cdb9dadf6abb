// What orvane remembers: the record of an advertisement, the cache file's place, its reading
// and atomic writing, and how a browse's news is merged into it.
#include "ServerCache.hpp"

#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace orv::client;

using orv::test::readFile;
using orv::test::TemporaryDirectory;

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ServerRecord server(std::string name, std::string host, std::uint16_t port,
                    std::vector<NetworkInterface> interfaces = {}, std::string lastSeen = "") {
    ServerRecord r;
    r.name = std::move(name);
    r.host = std::move(host);
    r.address = "192.0.2." + std::to_string(port % 200);
    r.port = port;
    r.version = "2.0.0";
    r.interfaces = std::move(interfaces);
    r.lastSeen = std::move(lastSeen);
    return r;
}

TEST(ServerCacheTest, TheAdvertisementGivesTheInterfacesInIndexOrder) {
    const std::map<std::string, std::string> txt{
        {"version", "2.0.0"},
        {"hostname", "Studio"},
        {"mac0", "02:6F:72:76:00:0A"}, // as written by hand: read in lower case
        {"wired0", "1"},
        {"nic0", "enp3s0"},
        {"mac1", "not-a-mac"}, // nothing could wake it: left out
        {"wired1", "1"},
        {"nic1", "tap0"},
        {"mac2", "02:6f:72:76:00:0b"},
        {"wired2", "0"},
        {"nic2", "wlp2s0"},
        {"mac10", "02:6f:72:76:00:0c"}, // after 2, not between 1 and 2
        {"mac03", "02:6f:72:76:00:0d"}, // not an index as published
        {"macx", "02:6f:72:76:00:0e"},
    };
    const auto record = ServerRecord::fromAdvertisement(
        "Orvane Server", "studio.local", "192.0.2.1", 5154, txt, "2030-01-02T03:04:05Z");
    EXPECT_EQ(record.version, "2.0.0");
    EXPECT_EQ(record.computerName, "Studio");
    const std::vector<NetworkInterface> expected{
        {"enp3s0", "02:6f:72:76:00:0a", true},
        {"wlp2s0", "02:6f:72:76:00:0b", false},
        {"", "02:6f:72:76:00:0c", false},
    };
    EXPECT_EQ(record.interfaces, expected);

    const auto bare =
        ServerRecord::fromAdvertisement("Orvane Server", "x.local", "192.0.2.1", 5154, {}, "");
    EXPECT_TRUE(bare.interfaces.empty());
    EXPECT_EQ(bare.version, "");
}

TEST(ServerCacheTest, RecordsSurviveTheirJsonAndRefuseBrokenOnes) {
    const auto record = server("Orvane Server (desk)", "desk.local", 8191,
                               {{"enp3s0", "02:6f:72:76:00:0a", true}}, "2030-01-02T03:04:05Z");
    const auto back = ServerRecord::fromJSON(record.toJSON());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, record);

    const std::pair<const char*, const char*> broken[] = {
        {"no name", R"({"host":"h","address":"192.0.2.1","port":1})"},
        {"port 0", R"({"name":"n","host":"h","address":"192.0.2.1","port":0})"},
        {"port 65536", R"({"name":"n","host":"h","address":"192.0.2.1","port":65536})"},
        {"port as text", R"({"name":"n","host":"h","address":"192.0.2.1","port":"80"})"},
        {"interfaces not a list",
         R"({"name":"n","host":"h","address":"a","port":1,"interfaces":{}})"},
        {"interface without wired",
         R"({"name":"n","host":"h","address":"a","port":1,"interfaces":[{"name":"e","mac":"02:00:00:00:00:01"}]})"},
    };
    for (const auto& [why, json] : broken) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(ServerRecord::fromJSON(*orv::APIJSON::decoder().parse(json)).has_value());
    }
    // A MAC address nobody could use drops the interface, not the server.
    const auto kept = ServerRecord::fromJSON(*orv::APIJSON::decoder().parse(
        R"({"name":"n","host":"h","address":"a","port":1,"interfaces":[{"name":"e","mac":"zz","wired":true}]})"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->interfaces.empty());
}

TEST(ServerCacheTest, TheFileLiesInTheUsersCacheDirectory) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"XDG_CACHE_HOME",
         {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}},
         "/x/cache/orvane/servers.json"},
        {"a relative XDG_CACHE_HOME is not used",
         {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}},
         "/home/u/.cache/orvane/servers.json"},
        {"an empty XDG_CACHE_HOME is not used",
         {{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.cache/orvane/servers.json"},
        {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.cache/orvane/servers.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto environment = [&c](const std::string& name) -> std::optional<std::string> {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(cacheFilePath(environment), c.expected);
    }
    // Without either, the account's home directory.
    const auto fromAccount = cacheFilePath(
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    ASSERT_TRUE(fromAccount.has_value());
    EXPECT_TRUE(fromAccount->string().ends_with("/.cache/orvane/servers.json"));
}

TEST(ServerCacheTest, SavesAtomicallyAndReadsBack) {
    TemporaryDirectory temp;
    const fs::path file = temp.path() / "new" / "orvane" / "servers.json";
    const std::vector<ServerRecord> servers{
        server("Orvane Server", "desk.local", 5154, {{"enp3s0", "02:00:00:00:00:01", true}}),
        server("Orvane Server (lab)", "lab.local", 8080, {}),
    };
    ASSERT_FALSE(saveCache(file, servers)) << "the missing directories are made";
    auto loaded = loadCache(file);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.servers, servers);

    // Replacing leaves one file and no stray temporary ones.
    ASSERT_FALSE(saveCache(file, {servers.front()}));
    EXPECT_EQ(loadCache(file).servers, std::vector<ServerRecord>{servers.front()});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"servers.json"});
    EXPECT_TRUE(readFile(file).starts_with("{\"servers\":[{"));

    // A directory that cannot be written keeps the old file and reports why.
    if (::geteuid() != 0) {
        fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_TRUE(saveCache(file, servers));
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        EXPECT_EQ(loadCache(file).servers, std::vector<ServerRecord>{servers.front()});
    }
    // A regular file where the directory should be.
    writeFile(temp.path() / "blocked", "x");
    EXPECT_TRUE(saveCache(temp.path() / "blocked" / "servers.json", servers));
}

TEST(ServerCacheTest, AnUnusableFileIsAnEmptyCacheThatSaysWhy) {
    TemporaryDirectory temp;
    const fs::path file = temp.path() / "servers.json";
    const std::string good =
        orv::APIJSON::encoder().encodeValue(server("Orvane Server", "desk.local", 5154).toJSON());
    struct Case {
        const char* name;
        std::optional<std::string> content; // no value: no file
        std::size_t servers;
        bool problem;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0, false},
        {"not JSON", std::string("{\"servers\":[{"), 0, true},
        {"not a list", std::string("{\"servers\":{}}"), 0, true},
        {"a bare list", "[" + good + "]", 0, true},
        {"one broken record among good ones",
         "{\"servers\":[" + good + ",{\"name\":1}," + good + "]}", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.content)
            writeFile(file, *c.content);
        const auto loaded = loadCache(file);
        EXPECT_EQ(loaded.servers.size(), c.servers);
        EXPECT_EQ(!loaded.problem.empty(), c.problem) << loaded.problem;
    }
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(loadCache(file).problem.empty()) << "a directory is no cache";
}

// Seconds since the epoch of a record time.
std::int64_t at(const char* text) {
    std::tm parts{};
    ::strptime(text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return static_cast<std::int64_t>(::timegm(&parts));
}

TEST(ServerCacheTest, ABrowseReplacesWhatItSawAgainAndKeepsTheSleepers) {
    const NetworkInterface deskNic{"enp3s0", "02:00:00:00:00:01", true};
    const std::string deskKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    auto keyed = [](ServerRecord record, const std::string& key) {
        record.tlsfp = key;
        return record;
    };
    const std::vector<ServerRecord> remembered{
        keyed(server("Orvane Server", "desk.local", 5154, {deskNic}, "2030-01-01T00:00:00Z"),
              deskKey),
        server("Orvane Server (lab)", "lab.local", 5154, {}, "2030-01-01T00:00:00Z"),
        server("Orvane Server (lab-2)", "lab.local", 8080, {}, "2030-01-01T00:00:00Z"),
        server("Orvane Server (attic)", "attic.local", 5154, {deskNic}, "2030-01-01T00:00:00Z"),
    };
    const std::vector<ServerRecord> seen{
        // The desk renamed itself: the same key, a new host and name.
        keyed(
            server("Orvane Server (desk)", "desk-2.local", 5154, {deskNic}, "2030-02-01T00:00:00Z"),
            deskKey),
        // The lab's daemon at 5154 again; the one at 8080 is asleep.
        server("Orvane Server (lab)", "lab.local", 5154, {}, "2030-02-01T00:00:00Z"),
        server("Orvane Server (new)", "new.local", 5154, {}, "2030-02-01T00:00:00Z"),
        // Somebody else that says it has the attic's MAC address: it replaces nothing.
        server("Orvane Server (attic)", "evil.local", 5154, {deskNic}, "2030-02-01T00:00:00Z"),
    };
    const auto merged = mergeSeen(remembered, seen, at("2030-02-01T00:00:00Z"));
    std::vector<std::string> names;
    for (const auto& r : merged)
        names.push_back(r.name + " " + r.host + " " + r.lastSeen.substr(0, 7));
    const std::vector<std::string> expected{
        "Orvane Server (attic) attic.local 2030-01", "Orvane Server (attic) evil.local 2030-02",
        "Orvane Server (desk) desk-2.local 2030-02", "Orvane Server (lab) lab.local 2030-02",
        "Orvane Server (lab-2) lab.local 2030-01",   "Orvane Server (new) new.local 2030-02",
    };
    EXPECT_EQ(names, expected);
}

TEST(ServerCacheTest, StaysSmallWhateverTheNetworkAdvertises) {
    // Ninety days after its last sighting a record goes; a day less, it stays.
    const auto now = at("2030-06-01T00:00:00Z");
    const std::vector<ServerRecord> old{
        server("gone", "gone.local", 1, {}, "2030-03-02T23:59:59Z"),
        server("kept", "kept.local", 2, {}, "2030-03-03T00:00:00Z"),
        server("never seen", "x.local", 3, {}, ""),
    };
    std::vector<std::string> names;
    for (const auto& r : mergeSeen(old, {}, now))
        names.push_back(r.name);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});

    // 2 000 services in one browse: the 256 seen most recently are kept, the desk seen a minute
    // ago among them.
    std::vector<ServerRecord> flood;
    for (int i = 0; i < 2000; ++i) {
        flood.push_back(server("fake " + std::to_string(i), "fake.local",
                               static_cast<std::uint16_t>(1 + i), {},
                               orv::client::utcTimestamp(now - 2000 + i)));
    }
    const auto merged = mergeSeen(
        {server("Orvane Server", "desk.local", 5154, {}, "2030-05-31T23:59:00Z")}, flood, now);
    ASSERT_EQ(merged.size(), maxRecords);
    for (const auto& record : merged)
        EXPECT_GE(record.lastSeen, orv::client::utcTimestamp(now - 256)) << record.name;
    EXPECT_EQ(std::count_if(merged.begin(), merged.end(),
                            [](const auto& r) { return r.name == "Orvane Server"; }),
              1);

    // However many interfaces an advertisement lists, a record keeps 16.
    std::map<std::string, std::string> txt;
    for (int i = 0; i < 300; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256 + 1);
        txt["mac" + std::to_string(i)] = mac;
    }
    EXPECT_EQ(ServerRecord::fromAdvertisement("n", "h", "a", 1, txt, "").interfaces.size(),
              ServerRecord::maxInterfaces);
}

TEST(ServerCacheTest, AnUnusableFileIsSetAsideAndTheNextBrowseStartsAfresh) {
    TemporaryDirectory temp;
    const fs::path file = temp.path() / "servers.json";
    const fs::path aside = temp.path() / "servers.json.broken";
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"not JSON", "{\"servers\":[{"},
        {"over the size limit", "{\"servers\":[" + std::string(5 * 1024 * 1024, ' ') + "]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(aside);
        writeFile(file, c.content);
        const auto loaded = loadCache(file);
        EXPECT_TRUE(loaded.servers.empty());
        EXPECT_NE(loaded.problem.find("set aside as " + aside.string()), std::string::npos)
            << loaded.problem;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(fs::file_size(aside), c.content.size());
        // The next browse writes a good file in its place.
        ASSERT_FALSE(saveCache(file, {server("Orvane Server", "desk.local", 5154)}));
        EXPECT_EQ(loadCache(file).servers.size(), 1u);
    }
}

} // namespace
