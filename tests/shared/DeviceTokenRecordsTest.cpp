// Device tokens: their form, the names of devices, and the token file read only as it is
// written.
#include <OrvaneShared/DeviceTokenFile.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>

#include <gtest/gtest.h>

#include <set>

namespace orv {
namespace {

TEST(DeviceTokenRecords, ATokenIsToldFromAPasswordByItsForm) {
    std::set<std::string> made;
    for (int i = 0; i < 100; ++i) {
        const std::string token = makeDeviceToken();
        EXPECT_TRUE(DeviceTokenRecords::looksLikeToken(token)) << token;
        made.insert(token);
        EXPECT_EQ(deviceTokenHash(token).size(), 43u);
        EXPECT_NE(deviceTokenHash(token), token.substr(5));
    }
    EXPECT_EQ(made.size(), 100u);

    const std::string good = "orvt_" + std::string(42, 'x') + "A";
    const std::pair<std::string, bool> cases[] = {
        {good, true},
        {"orvt_" + std::string(42, '-') + "_" + "", false}, // the unused bits are not zero
        {"orvt_" + std::string(42, '-') + "Q", true},
        {good.substr(0, 47), false},
        {good + "A", false},
        {"ORVT_" + good.substr(5), false},
        {"orvt_" + std::string(42, 'x') + "=", false},
        {"orvt_" + std::string(41, 'x') + "+A", false},
        {"correct horse battery staple", false},
        {"", false},
    };
    for (const auto& [text, token] : cases)
        EXPECT_EQ(DeviceTokenRecords::looksLikeToken(text), token) << text;
}

TEST(DeviceTokenRecords, NamesThatAnyTerminalShowsAsTheyAre) {
    const std::pair<std::string, bool> cases[] = {
        {"alice@laptop", true},
        {"B\xC3\xB6rje's phone", true},
        {std::string(64, 'n'), true},
        {std::string(65, 'n'), false},
        {"", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1 \xC2\x9B", false},
        {"rtl \xE2\x80\xAE", false},
        {"isolate \xE2\x81\xA6", false},
        {"not utf-8 \xFF", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(DeviceTokenRecords::isValidName(name), valid) << name;
}

TEST(DeviceTokenRecords, TheFileIsReadOnlyAsItIsWritten) {
    const std::vector<DeviceTokenRecord> records{
        {"alice@laptop", std::string(43, 'A'), "2030-01-02T03:04:05Z", "2030-01-03T00:00:00Z"},
        {"bob", std::string(42, 'B') + "A", "2030-01-04T00:00:00Z", std::nullopt},
    };
    EXPECT_EQ(DeviceTokenRecords::decode(DeviceTokenRecords::encode(records)), records);
    EXPECT_EQ(DeviceTokenRecords::decode(DeviceTokenRecords::encode({})),
              std::vector<DeviceTokenRecord>{});

    const std::string hash(43, 'A');
    const auto entry = [&](const std::string& name, const std::string& h) {
        return R"({"name":")" + name + R"(","hash":")" + h + R"(","created":"t","lastUsed":null})";
    };
    const std::pair<std::string, std::string> broken[] = {
        {"{", "not JSON (incomplete JSON)"},
        {"[]", "no list of tokens"},
        {R"({"tokens":{}})", "no list of tokens"},
        {R"({"tokens":[1]})", "a token is not a JSON object"},
        {R"({"tokens":[{"name":"a","hash":")" + hash + R"("}]})",
         "a token lacks its name, hash or time"},
        {R"({"tokens":[{"name":"a","hash":")" + hash + R"(","created":"t","lastUsed":5}]})",
         "a token lacks its name, hash or time"},
        {R"({"tokens":[)" + entry("a", "short") + "]}", "a token's name or hash is unusable"},
        {R"({"tokens":[)" + entry("", hash) + "]}", "a token's name or hash is unusable"},
        {R"({"tokens":[)" + entry("a", hash) + "," + entry("a", hash) + "]}",
         "two tokens have the same name"},
    };
    for (const auto& [bytes, why] : broken) {
        const auto read = DeviceTokenRecords::decode(bytes);
        ASSERT_FALSE(read.has_value()) << bytes;
        EXPECT_EQ(read.error(), why) << bytes;
    }
    std::string many = R"({"tokens":[)";
    for (std::size_t i = 0; i <= DeviceTokenRecords::maxTokens; ++i)
        many += (i ? "," : "") + entry("d" + std::to_string(i), hash);
    EXPECT_EQ(DeviceTokenRecords::decode(many + "]}").error(), "more tokens than allowed");
}

} // namespace
} // namespace orv
