#include "MediaKeyCommand.hpp"

#include <cstdio>
#include <string>

namespace orv::helper {

int runMediaKeyCommand(std::string_view key, const char* /*argv0*/) {
    std::fprintf(stderr, "Unsupported media key: %s\n", std::string(key).c_str());
    return 1;
}

} // namespace orv::helper
