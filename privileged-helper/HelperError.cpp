#include "HelperError.hpp"

#include "HelperIdentifiers.hpp"

#include <system_error>

namespace orv::privileged {

HelperError makeHelperError(HelperErrorCode code, std::string description) {
    return HelperError{std::string(PrivilegedHelperIdentifiers::label),
                       static_cast<std::int64_t>(code), std::move(description)};
}

HelperError posixError(int errnoValue, std::string_view subject) {
    std::string description = std::system_category().message(errnoValue);
    if (!subject.empty()) {
        description += ": ";
        description += subject;
    }
    return HelperError{std::string(posixErrorDomain), errnoValue, std::move(description)};
}

} // namespace orv::privileged
