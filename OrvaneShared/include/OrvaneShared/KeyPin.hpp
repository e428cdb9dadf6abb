// The pin of a TLS key: the SHA-256 of its SubjectPublicKeyInfo (DER). A server advertises the
// pin of its machine CA's key (`tlsfp`), and a client that has paired with it remembers that pin
// as the server's identity. Its text is base64url without padding (43 characters); its short
// code, for a person to compare on two screens, is the first 64 bits in lower-case hex, four
// groups of four joined by "-" ("3f2a-91c0-5b7e-d41c").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv {

class KeyPin {
public:
    static constexpr std::size_t textLength = 43;

    // The pin of a key given as its DER-encoded SubjectPublicKeyInfo.
    static KeyPin ofSubjectPublicKeyInfo(std::span<const std::uint8_t> der);
    // The pin whose text is exactly `text` (43 characters of the base64url alphabet, no
    // padding, unused bits zero); anything else is not a pin.
    static std::optional<KeyPin> parse(std::string_view text);

    std::string text() const;
    std::string shortCode() const;
    const std::array<std::uint8_t, 32>& digest() const { return digest_; }

    // Constant time: a pin is compared with what a peer presented.
    bool operator==(const KeyPin& other) const;

private:
    explicit KeyPin(const std::array<std::uint8_t, 32>& digest) : digest_(digest) {}
    std::array<std::uint8_t, 32> digest_;
};

} // namespace orv
