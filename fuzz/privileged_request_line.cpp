// The privileged helper's request line: whatever arrives on its socket either becomes one of
// the requests, which the client's encoding of it gives back unchanged, or an error
// record of code invalidRequest, whose reply is one JSON line that reads back as that record.
#include <OrvaneShared/HelperProtocol.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto request = HelperProtocol::decodeRequest(line);
    if (request) {
        if (const auto* install = std::get_if<InstallServiceRequest>(&*request);
            install && install->appBundlePath.empty() &&
            line.find("appBundlePath") == std::string_view::npos)
            std::abort(); // a bundle path out of nowhere
        const std::string encoded = HelperProtocol::encodeRequest(*request);
        if (encoded.find('\n') != encoded.size() - 1)
            std::abort();
        const auto again =
            HelperProtocol::decodeRequest(std::string_view(encoded).substr(0, encoded.size() - 1));
        if (!again || *again != *request)
            std::abort(); // the client's line means something else to the helper
        return 0;
    }
    if (request.error().code != static_cast<std::int64_t>(HelperErrorCode::invalidRequest))
        std::abort();
    const auto reply = HelperProtocol::encodeReply(request.error());
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
        std::abort(); // exactly one line, whatever the description holds
    const auto read =
        HelperProtocol::decodeReply(std::string_view(reply).substr(0, reply.size() - 1));
    if (!read || read->error != request.error())
        std::abort();
    return 0;
}
