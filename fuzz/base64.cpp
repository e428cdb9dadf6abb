// Strict base64 (the hash and salt texts of the password file): what it accepts decodes to
// bytes whose encoding decodes to the same bytes, and any bytes survive encoding and decoding.
// (A text whose padding bits are not zero, "YR==" for "YQ==", is accepted: the decoder does
// not demand the canonical text.)
#include "CryptoPrimitives.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = orv::detail::base64DecodeStrict(text)) {
        const auto canonical = orv::detail::base64Encode(*decoded);
        if (canonical.size() != text.size() ||
            orv::detail::base64DecodeStrict(canonical) != decoded)
            std::abort();
    }
    const auto encoded = orv::detail::base64Encode(std::span<const std::uint8_t>(data, size));
    const auto back = orv::detail::base64DecodeStrict(encoded);
    if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size)
        std::abort();
    return 0;
}
