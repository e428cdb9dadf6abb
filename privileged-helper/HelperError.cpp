#include "HelperError.hpp"

#include <system_error>

namespace orv::privileged {

HelperErrorRecord posixError(int errnoValue, std::string_view subject) {
    std::string description = std::system_category().message(errnoValue);
    if (!subject.empty()) {
        description += ": ";
        description += subject;
    }
    return HelperErrorRecord{std::string(HelperProtocol::posixErrorDomain), errnoValue,
                             std::move(description)};
}

} // namespace orv::privileged
