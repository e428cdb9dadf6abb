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
        error = perform(HelperErrorCode::saveFailed,
                        [&] { return saver_.performSaveApiAuth(save->jsonData); });
    }
    return HelperProtocol::encodeReply(error);
}

} // namespace orv::privileged
