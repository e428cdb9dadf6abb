// Strict base64 (the hash and salt texts of the password file, the privileged helper's request
// data): what it accepts is exactly the text the encoder makes of the decoded bytes, and any
// bytes survive encoding and decoding.
#include "OrvaneShared/Base64.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = orv::base64::decode(text)) {
        if (orv::base64::encode(*decoded) != text)
            std::abort(); // a second text for the same bytes
        if (orv::base64::decode<std::string>(text) != std::string(decoded->begin(), decoded->end()))
            std::abort();
    } else if (orv::base64::decode<std::string>(text)) {
        std::abort();
    }
    const auto encoded = orv::base64::encode(std::span<const std::uint8_t>(data, size));
    const auto back = orv::base64::decode(encoded);
    if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size)
        std::abort();
    return 0;
}
