// What the binary-level tests of the privileged helper share: a namespace with the helper
// running, requests sent by a bare client posing as the settings client, and the replies.
#pragma once

#include "HelperNamespace.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Replies show as JSON in failure messages.
namespace boost::json {
inline void PrintTo(const object& value, std::ostream* out) {
    *out << serialize(value);
}
} // namespace boost::json

namespace orv::test {

inline constexpr const char* helperDomain = "io.orvane.orvane.server.privileged-helper";
inline constexpr const char* socketPath = ORV_HELPER_SOCKET_PATH;

// The whole content of a file; empty when it cannot be read.
inline std::string fileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The reply lines of one conversation, each parsed; a line that is not JSON fails the test.
inline std::vector<boost::json::object> parseReplies(const std::string& output) {
    std::vector<boost::json::object> replies;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "reply without a line feed: " << output.substr(start);
        if (end == std::string::npos) {
            end = output.size();
        }
        boost::system::error_code ec;
        auto value = boost::json::parse(output.substr(start, end - start), ec);
        EXPECT_FALSE(ec) << output.substr(start, end - start);
        if (!ec && value.is_object()) {
            replies.push_back(value.as_object());
        }
        start = end + 1;
    }
    return replies;
}

inline boost::json::object okReply() {
    return {{"ok", true}};
}

inline boost::json::object errorReply(const std::string& domain, std::int64_t code,
                                      const std::string& description) {
    return {{"ok", false},
            {"error", {{"domain", domain}, {"code", code}, {"description", description}}}};
}

inline std::string installRequest(const std::string& bundle) {
    return boost::json::serialize(
               boost::json::object{{"operation", "installService"}, {"appBundlePath", bundle}}) +
           "\n";
}

inline const std::string uninstallRequest = "{\"operation\":\"uninstallService\"}\n";

inline std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                alphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

inline std::string saveRequest(const std::string& bytes) {
    return "{\"operation\":\"saveApiAuth\",\"jsonData\":\"" + base64(bytes) + "\"}\n";
}

// A namespace with the helper started on its own socket.
class PrivilegedHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = HelperNamespace::unavailableReason()) {
            GTEST_SKIP() << *reason;
        }
        freshNamespace();
    }

    // A new namespace with a new helper, for the next case of a table.
    void freshNamespace() {
        ns.reset();
        ns = std::make_unique<HelperNamespace>();
        placed_ = Placed::nothing;
        bundle_.reset();
        ns->startHelper();
    }

    // The built bundle as the package lays it out, in the namespace; its path there.
    std::filesystem::path bundle() {
        if (!bundle_) {
            bundle_ = ns->placeBundle(builtBundle(), "/run/bundles/built");
        }
        return *bundle_;
    }

    // Sends the request lines over one connection from the bare client installed as
    // /usr/bin/orvane-settings, and returns the parsed replies.
    std::vector<boost::json::object> converse(const std::string& requests) {
        useBareClient();
        const auto result = ns->run({"/usr/bin/orvane-settings", socketPath}, requests);
        EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
        return parseReplies(result.output);
    }

    // Runs the real settings client.
    CommandResult settings(const std::vector<std::string>& arguments,
                           const std::string& input = {}) {
        if (placed_ != Placed::settingsClient) {
            ns->placeSettingsClient(builtSettingsClient());
            placed_ = Placed::settingsClient;
        }
        std::vector<std::string> command{"/usr/bin/orvane-settings"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ns->run(command, input);
    }

    void useBareClient() {
        if (placed_ != Placed::bareClient) {
            ns->placeSettingsClient(builtTestClient());
            placed_ = Placed::bareClient;
        }
    }

    std::unique_ptr<HelperNamespace> ns;

private:
    enum class Placed { nothing, bareClient, settingsClient };
    Placed placed_ = Placed::nothing;
    std::optional<std::filesystem::path> bundle_;
};

} // namespace orv::test
