#include "Pairings.hpp"

// The shared library's own file helpers: size-capped reading and atomic replacement.
#include "FileIO.hpp"

#include <OrvaneShared/APIModels.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace orv::client {

namespace {

// Far more than `maxPairings` records take.
constexpr std::size_t maxFileSize = 4 * 1024 * 1024;

std::optional<PairedServer> fromJSON(const boost::json::value& json) {
    auto record = ServerRecord::fromJSON(json);
    if (!record || record->tlsfp.empty())
        return std::nullopt; // no identity: not a pairing
    PairedServer paired{std::move(*record), std::nullopt, {}, {}};
    const auto& object = json.get_object();
    if (const auto* token = object.if_contains("token"); token && token->is_string())
        paired.token = std::string(token->get_string());
    if (const auto* name = object.if_contains("deviceName"); name && name->is_string())
        paired.deviceName = std::string(name->get_string());
    if (const auto* at = object.if_contains("pairedAt"); at && at->is_string())
        paired.pairedAt = std::string(at->get_string());
    return paired;
}

boost::json::value toJSON(const PairedServer& paired) {
    auto json = paired.record.toJSON();
    auto& object = json.get_object();
    if (paired.token)
        object["token"] = *paired.token;
    else
        object["token"] = nullptr;
    object["deviceName"] = paired.deviceName;
    object["pairedAt"] = paired.pairedAt;
    return json;
}

} // namespace

KeyPin PairedServer::pin() const {
    // Records without a valid pin are never loaded or made.
    return *KeyPin::parse(record.tlsfp);
}

std::optional<std::filesystem::path> pairingsFilePath(const EnvironmentLookup& environment) {
    return userFilePath(environment, "XDG_CONFIG_HOME", ".config",
                        std::filesystem::path("orvane") / "paired.json");
}

PairingsContent loadPairings(const std::filesystem::path& file) {
    PairingsContent content;
    const auto list = readServerList(file, maxFileSize, "not a list of paired servers");
    content.problem = list.problem;
    for (const auto& item : list.servers) {
        if (content.servers.size() == maxPairings)
            break;
        if (auto paired = fromJSON(item))
            content.servers.push_back(std::move(*paired));
    }
    return content;
}

std::error_code savePairings(const std::filesystem::path& file,
                             const std::vector<PairedServer>& servers) {
    const auto directory = file.parent_path();
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) {
        if (const auto made = detail::createParentDirectories(file))
            return made;
        // Only this user reads which servers it drives and with what.
        ::chmod(directory.c_str(), 0700);
    }
    boost::json::array list;
    for (const auto& server : servers)
        list.push_back(toJSON(server));
    boost::json::object root;
    root["servers"] = std::move(list);
    std::string bytes = APIJSON::encoder().encodeValue(root);
    bytes += '\n';
    return detail::writeFileAtomically(file, bytes, mode_t{0600});
}

} // namespace orv::client
