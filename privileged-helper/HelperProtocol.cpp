#include "HelperProtocol.hpp"

#include "Base64.hpp"
#include "Json.hpp"

namespace orv::privileged {

namespace {

std::unexpected<HelperError> invalid(std::string reason) {
    return std::unexpected(
        makeHelperError(HelperErrorCode::invalidRequest, "Invalid request: " + std::move(reason)));
}

const std::string* stringMember(const json::Object& object, std::string_view name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : it->second.string();
}

} // namespace

std::expected<HelperRequest, HelperError> parseRequest(std::string_view line) {
    auto document = json::parse(line);
    if (!document) {
        return invalid("not JSON (" + document.error() + ")");
    }
    const json::Object* object = document->object();
    if (object == nullptr) {
        return invalid("not a JSON object");
    }
    const std::string* operation = stringMember(*object, "operation");
    if (operation == nullptr) {
        return invalid("\"operation\" must be a string");
    }
    if (*operation == "installService") {
        const std::string* path = stringMember(*object, "appBundlePath");
        if (path == nullptr) {
            return invalid("\"appBundlePath\" must be a string");
        }
        return InstallServiceRequest{*path};
    }
    if (*operation == "uninstallService") {
        return UninstallServiceRequest{};
    }
    if (*operation == "saveApiAuth") {
        const std::string* data = stringMember(*object, "jsonData");
        if (data == nullptr) {
            return invalid("\"jsonData\" must be a string");
        }
        auto bytes = base64Decode(*data);
        if (!bytes) {
            return invalid("\"jsonData\" is not valid base64");
        }
        return SaveApiAuthRequest{std::move(*bytes)};
    }
    return std::unexpected(
        makeHelperError(HelperErrorCode::invalidRequest, "Unknown operation: " + *operation));
}

std::string encodeReply(const std::optional<HelperError>& error) {
    if (!error) {
        return "{\"ok\":true}\n";
    }
    return "{\"ok\":false,\"error\":{\"domain\":" + json::quote(error->domain) +
           ",\"code\":" + std::to_string(error->code) +
           ",\"description\":" + json::quote(error->description) + "}}\n";
}

} // namespace orv::privileged
