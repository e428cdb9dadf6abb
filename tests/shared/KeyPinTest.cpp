#include "OrvaneShared/KeyPin.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace orv {
namespace {

// A P-256 public key's SubjectPublicKeyInfo; its pin was computed with
// `openssl dgst -sha256 -binary spki.der | base64 | tr '+/' '-_' | tr -d =`.
constexpr std::array<std::uint8_t, 91> spki = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
    0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0xa6, 0x1a, 0xb3, 0xca, 0x50,
    0x3c, 0x9e, 0x16, 0x4d, 0x77, 0x0f, 0x4c, 0x25, 0xf6, 0xc3, 0x78, 0xf1, 0xb0, 0x90, 0xd3, 0x92,
    0x6c, 0x8a, 0x49, 0x58, 0x48, 0xa7, 0x3f, 0xcb, 0xf4, 0xbb, 0x7c, 0xe8, 0xeb, 0xf5, 0x2a, 0xbe,
    0xec, 0x85, 0x76, 0x79, 0x2e, 0x08, 0x83, 0x00, 0xed, 0x25, 0xc1, 0x3d, 0xca, 0x65, 0xfa, 0x3b,
    0x90, 0x13, 0x11, 0x6b, 0x70, 0x60, 0x56, 0x0b, 0x96, 0x75, 0x7b};
constexpr const char* spkiPin = "-V2tT5NHImp1EKl-LFjamWBwZXwT_k0Dzh4JOiCSosw";

TEST(KeyPinTest, IsTheBase64urlOfTheSha256OfTheKeyWithAShortCodeOfItsFirstBytes) {
    const KeyPin pin = KeyPin::ofSubjectPublicKeyInfo(spki);
    EXPECT_EQ(pin.text(), spkiPin);
    EXPECT_EQ(pin.shortCode(), "f95d-ad4f-9347-226a");

    const auto parsed = KeyPin::parse(spkiPin);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, pin);
    EXPECT_EQ(parsed->text(), spkiPin);
}

TEST(KeyPinTest, OnlyTheOneTextOfAPinIsAccepted) {
    const std::string good = spkiPin;
    for (const std::string& text : {
             std::string(), good.substr(0, 42),           // too short
             good + "A",                                  // too long
             good + "=",                                  // padding
             "+" + good.substr(1),                        // standard alphabet, not url
             "/" + good.substr(1),                        //
             good.substr(0, 42) + "x",                    // the two unused bits set
             " " + good.substr(1),                        //
             good.substr(0, 20) + "\n" + good.substr(21), //
         }) {
        EXPECT_FALSE(KeyPin::parse(text).has_value()) << '"' << text << '"';
    }
}

TEST(KeyPinTest, PinsOfDifferentKeysDiffer) {
    std::array<std::uint8_t, 91> other = spki;
    other.back() ^= 1;
    EXPECT_FALSE(KeyPin::ofSubjectPublicKeyInfo(other) == KeyPin::ofSubjectPublicKeyInfo(spki));
}

} // namespace
} // namespace orv
