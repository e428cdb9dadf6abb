#include "ServerRecord.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/KeyPin.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>

namespace orv::client {

namespace {

boost::json::string jsonText(std::string_view text) {
    return boost::json::string(text.data(), text.size());
}

std::error_code fieldError(JSONError error) {
    return make_error_code(error);
}

} // namespace

boost::json::value ServerRecord::toJSON() const {
    boost::json::array list;
    for (const auto& interface : interfaces) {
        boost::json::object entry;
        entry["name"] = jsonText(interface.name);
        entry["mac"] = jsonText(interface.mac);
        entry["wired"] = interface.wired;
        list.push_back(std::move(entry));
    }
    boost::json::object object;
    object["name"] = jsonText(name);
    object["host"] = jsonText(host);
    object["address"] = jsonText(address);
    object["port"] = port;
    object["version"] = jsonText(version);
    object["computerName"] = jsonText(computerName);
    object["interfaces"] = std::move(list);
    object["lastSeen"] = jsonText(lastSeen);
    if (tlsfp.empty())
        object["tlsfp"] = nullptr;
    else
        object["tlsfp"] = jsonText(tlsfp);
    return object;
}

std::expected<ServerRecord, std::error_code>
ServerRecord::fromJSON(const boost::json::value& json) {
    const auto object = JSONField::asObject(json);
    if (!object)
        return std::unexpected(object.error());
    ServerRecord record;
    for (auto [key, field] : {std::pair{"name", &record.name}, std::pair{"host", &record.host},
                              std::pair{"address", &record.address}}) {
        auto text = JSONField::requiredString(**object, key);
        if (!text)
            return std::unexpected(text.error());
        *field = std::move(*text);
    }
    for (auto [key, field] :
         {std::pair{"version", &record.version}, std::pair{"computerName", &record.computerName},
          std::pair{"lastSeen", &record.lastSeen}}) {
        auto text = JSONField::optionalString(**object, key);
        if (!text)
            return std::unexpected(text.error());
        *field = text->value_or("");
    }
    // A pin that does not read as one is no pin: the record is kept, without TLS.
    auto pin = JSONField::optionalString(**object, "tlsfp");
    if (pin && *pin && KeyPin::parse(**pin))
        record.tlsfp = std::move(**pin);
    const auto port = JSONField::requiredInt64(**object, "port");
    if (!port)
        return std::unexpected(port.error());
    if (*port < 1 || *port > std::numeric_limits<std::uint16_t>::max())
        return std::unexpected(fieldError(JSONError::integerOutOfRange));
    record.port = static_cast<std::uint16_t>(*port);

    if (const auto* list = (*object)->if_contains("interfaces"); list && !list->is_null()) {
        if (!list->is_array())
            return std::unexpected(fieldError(JSONError::typeMismatch));
        for (const auto& item : list->get_array()) {
            const auto entry = JSONField::asObject(item);
            if (!entry)
                return std::unexpected(entry.error());
            auto interfaceName = JSONField::requiredString(**entry, "name");
            auto mac = JSONField::requiredString(**entry, "mac");
            auto wired = JSONField::requiredBool(**entry, "wired");
            if (!interfaceName || !mac || !wired)
                return std::unexpected(!interfaceName ? interfaceName.error()
                                       : !mac         ? mac.error()
                                                      : wired.error());
            const auto parsed = parseMacAddress(*mac);
            if (!parsed || record.interfaces.size() == maxInterfaces)
                continue; // nothing could wake it; not a reason to forget the server
            record.interfaces.push_back(
                {std::move(*interfaceName), formatMacAddress(*parsed), *wired});
        }
    }
    return record;
}

ServerRecord ServerRecord::fromAdvertisement(std::string name, std::string host,
                                             std::string address, std::uint16_t port,
                                             const std::map<std::string, std::string>& txt,
                                             std::string lastSeen) {
    ServerRecord record;
    record.name = std::move(name);
    record.host = std::move(host);
    record.address = std::move(address);
    record.port = port;
    record.lastSeen = std::move(lastSeen);
    const auto value = [&txt](const std::string& key) -> std::optional<std::string> {
        const auto found = txt.find(key);
        return found == txt.end() ? std::nullopt : std::optional(found->second);
    };
    record.version = value("version").value_or("");
    record.computerName = value("hostname").value_or("");
    if (const auto pin = value("tlsfp"); pin && KeyPin::parse(*pin))
        record.tlsfp = *pin;

    // The indexes are contiguous from 0 as published, but a record with a gap is read as far as
    // it goes in index order rather than cut short.
    std::map<unsigned long, NetworkInterface> byIndex;
    for (const auto& [key, text] : txt) {
        if (!key.starts_with("mac") || key.size() == 3 || key.size() > 9)
            continue;
        const std::string digits = key.substr(3);
        if (!std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            (digits.size() > 1 && digits[0] == '0'))
            continue;
        const auto mac = parseMacAddress(text);
        if (!mac)
            continue;
        byIndex[std::stoul(digits)] = {value("nic" + digits).value_or(""), formatMacAddress(*mac),
                                       value("wired" + digits) == "1"};
    }
    for (auto& [index, interface] : byIndex) {
        if (record.interfaces.size() == maxInterfaces)
            break;
        record.interfaces.push_back(std::move(interface));
    }
    return record;
}

std::string utcTimestamp(std::int64_t secondsSinceEpoch) {
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string utcTimestampNow() {
    return utcTimestamp(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

} // namespace orv::client
