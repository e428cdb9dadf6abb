#include "ApiAuthSaver.hpp"

#include "FileOperations.hpp"
#include "HelperIdentifiers.hpp"

#include <OrvaneShared/ApiAuthConfig.hpp>

namespace orv::privileged {

ApiAuthSaver::ApiAuthSaver(std::filesystem::path directory) : directory_(std::move(directory)) {}

HelperResult ApiAuthSaver::performSaveApiAuth(std::string_view jsonData) const {
    if (const auto record = ApiAuthRecord::decode(jsonData); !record) {
        return std::unexpected(
            makeHelperError(HelperErrorCode::invalidRequest,
                            "Invalid password record: " + ApiAuthRecord::describe(record.error())));
    }
    if (auto created = files::createDirectories(directory_); !created) {
        return created;
    }
    return files::writeFileAtomically(directory_ / Paths::apiAuthFileName, jsonData, 0600);
}

} // namespace orv::privileged
