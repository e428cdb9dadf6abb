// The privileged helper's request line: whatever arrives on its socket either becomes one of
// the three requests or an error record of code invalidRequest, and the reply made from that
// record is one JSON line.
#include "HelperProtocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto request = orv::privileged::parseRequest(line);
    if (request) {
        if (const auto* install = std::get_if<orv::privileged::InstallServiceRequest>(&*request);
            install && install->appBundlePath.empty() &&
            line.find("appBundlePath") == std::string_view::npos)
            std::abort(); // a bundle path out of nowhere
        return 0;
    }
    if (request.error().code !=
        static_cast<std::int64_t>(orv::privileged::HelperErrorCode::invalidRequest))
        std::abort();
    const auto reply = orv::privileged::encodeReply(request.error());
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
        std::abort(); // exactly one line, whatever the description holds
    return 0;
}
