#include "PrivilegedHelper.hpp"

#include <exception>

namespace orv::privileged {

namespace {

template <class Operation>
std::optional<HelperErrorRecord> perform(HelperErrorCode fallback, Operation&& operation) {
    try {
        auto result = operation();
        if (!result) {
            return std::move(result.error());
        }
        return std::nullopt;
    } catch (const std::exception& failure) {
        return makeHelperError(fallback, failure.what());
    } catch (...) {
        return makeHelperError(fallback, "Unknown failure");
    }
}

} // namespace

PrivilegedHelper::PrivilegedHelper(DaemonInstaller& installer, const ApiAuthSaver& saver)
    : installer_(installer), saver_(saver) {}

std::string PrivilegedHelper::handleLine(std::string_view line) {
    auto request = HelperProtocol::decodeRequest(line);
    if (!request) {
        return HelperProtocol::encodeReply(request.error());
    }
    std::optional<HelperErrorRecord> error;
    if (const auto* install = std::get_if<InstallServiceRequest>(&*request)) {
        error = perform(HelperErrorCode::installFailed,
                        [&] { return installer_.performInstall(install->appBundlePath); });
    } else if (std::holds_alternative<UninstallServiceRequest>(*request)) {
        error = perform(HelperErrorCode::uninstallFailed,
                        [&] { return installer_.performUninstall(); });
    } else if (const auto* save = std::get_if<SaveApiAuthRequest>(&*request)) {
        error = perform(HelperErrorCode::saveFailed, [&] {
            return saver_.performSaveApiAuth(save->jsonData, save->keepDeviceTokens);
        });
    } else if (std::holds_alternative<ListDeviceTokensRequest>(*request)) {
        std::vector<DeviceTokenListing> listings;
        error = perform(HelperErrorCode::saveFailed, [&]() -> HelperResult {
            auto listed = saver_.performListDeviceTokens();
            if (!listed) {
                return std::unexpected(std::move(listed.error()));
            }
            listings = std::move(*listed);
            return {};
        });
        if (!error) {
            return HelperProtocol::encodeDeviceTokensReply(listings);
        }
    } else if (const auto* revoke = std::get_if<RevokeDeviceTokenRequest>(&*request)) {
        error = perform(HelperErrorCode::saveFailed,
                        [&] { return saver_.performRevokeDeviceToken(revoke->name); });
    }
    return HelperProtocol::encodeReply(error);
}

} // namespace orv::privileged
