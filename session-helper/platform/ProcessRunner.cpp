#include "platform/ProcessRunner.hpp"

#include "platform/Messages.hpp"

namespace orv::helper {

int runProgram(const std::string& path, const std::vector<std::string>& arguments) {
    const auto status = runChild(path, arguments);
    if (!status) {
        writeMessage("Failed to run " + path + ": " + status.error().message());
        return 1;
    }
    return *status;
}

} // namespace orv::helper
