#include "OrvaneShared/PasswordHasher.hpp"

#include "OrvaneShared/Base64.hpp"

#include "../../OrvaneShared/src/CryptoPrimitives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace orv;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string hex(std::span<const std::uint8_t> data) {
    std::string out;
    char buffer[3];
    for (auto b : data) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        out += buffer;
    }
    return out;
}

std::array<std::uint8_t, 16> sequentialSalt() {
    std::array<std::uint8_t, 16> salt{};
    std::iota(salt.begin(), salt.end(), std::uint8_t{0});
    return salt;
}

// Published PBKDF2-HMAC-SHA-256 vectors: RFC 7914 section 11, the widely used
// "password"/"salt" series (RFC 6070's inputs with SHA-256), and the 100000-round example
// from Python's hashlib documentation, which is the iteration count the hasher uses.
struct Pbkdf2Vector {
    std::string password;
    std::string salt;
    std::uint32_t iterations;
    std::string expectedHex;
};

void PrintTo(const Pbkdf2Vector& v, std::ostream* os) {
    *os << v.password << "/" << v.salt << "/c=" << v.iterations;
}

class Pbkdf2VectorTest : public ::testing::TestWithParam<Pbkdf2Vector> {};

TEST_P(Pbkdf2VectorTest, DerivesThePublishedKey) {
    const auto& v = GetParam();
    std::vector<std::uint8_t> out(v.expectedHex.size() / 2);
    ASSERT_TRUE(detail::pbkdf2HmacSha256(bytes(v.password), bytes(v.salt), v.iterations, out));
    EXPECT_EQ(hex(out), v.expectedHex);
}

INSTANTIATE_TEST_SUITE_P(
    PublishedVectors, Pbkdf2VectorTest,
    ::testing::Values(
        Pbkdf2Vector{"passwd", "salt", 1,
                     "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        Pbkdf2Vector{"Password", "NaCl", 80000,
                     "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                     "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        Pbkdf2Vector{"password", "salt", 2,
                     "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        Pbkdf2Vector{"password", "salt", 4096,
                     "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        Pbkdf2Vector{"password", "salt", 100000,
                     "0394a2ede332c9a13eb82e9b24631604c31df978b4e2f0fbd2c549944f9d79a5"}));

TEST(Base64, EncodesAndDecodesEveryTailLength) {
    // RFC 4648 section 10 vectors.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(base64::encode(bytes(plain)), encoded) << plain;
        const auto decoded = base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(*decoded, bytes(plain)) << encoded;
    }
    // Every byte value, including the two characters beyond letters and digits.
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), std::uint8_t{0});
    const auto encoded = base64::encode(all);
    EXPECT_NE(encoded.find('+'), std::string::npos);
    EXPECT_NE(encoded.find('/'), std::string::npos);
    EXPECT_EQ(base64::decode(encoded), all);
}

// base64url without padding: the standard text with "-" and "_" for "+" and "/" and no "=".
TEST(Base64, UrlFormIsTheStandardOneWithoutPaddingOrPlusAndSlash) {
    std::vector<std::uint8_t> all(256);
    std::iota(all.begin(), all.end(), std::uint8_t{0});
    for (const std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto expected = base64::encode(bytes(plain));
        expected.erase(expected.find_last_not_of('=') + 1);
        EXPECT_EQ(base64::url::encode(bytes(plain)), expected) << plain;
    }
    const auto url = base64::url::encode(all);
    auto standard = base64::encode(all);
    standard.erase(standard.find_last_not_of('=') + 1);
    std::replace(standard.begin(), standard.end(), '+', '-');
    std::replace(standard.begin(), standard.end(), '/', '_');
    EXPECT_EQ(url, standard);
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_EQ(base64::url::value(base64::url::alphabet[i]), static_cast<int>(i));
    for (const char c : {'+', '/', '=', ' ', '\0', '\xff'})
        EXPECT_EQ(base64::url::value(c), -1) << int(c);
}

// The privileged helper decodes request data into text with the same decoder.
TEST(Base64, DecodesIntoTextWithTheSameRules) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases{
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},   // length not a multiple of four
        {"Zh==", std::nullopt}, // unused bits set
        {"Zm9=", std::nullopt},
        {"Z===", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt}, // padding in the middle
        {"Zm9 v", std::nullopt},
        {"Zm9-", std::nullopt}, // the URL alphabet is not this one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::decode<std::string>(c.text), c.bytes) << c.text;
    }
    EXPECT_EQ(base64::encode(std::string_view("\x00\xff\x00\xff", 4)), "AP8A/w==");
}

TEST(Base64, RejectsAnythingButCanonicalPaddedText) {
    const std::vector<std::string> invalid = {
        "Zg",        // missing padding
        "Zg=",       // short padding
        "Z===",      // too much padding
        "====",      // padding only
        "=Zg=",      // padding in front
        "Zg==Zg==",  // padding in the middle
        "Z=g=",      // padding between data characters
        "Zm9v\n",    // trailing line break
        "Zm9v\r\n",  // trailing CRLF
        " Zm9v",     // leading space
        "Zm9v YmFy", // inner space
        "Zm9\tv",    // tab
        "Zm-v",      // URL-safe alphabet
        "Zm_v",      // URL-safe alphabet
        "Zm9*",      // other punctuation
        std::string("Zm9\0", 4),
        "Zm9v\xc3\xa9", // non-ASCII
        "Zh==",         // unused bits set: "Zg==" is the text of "f"
        "Zm9=",         // unused bits set: "Zm8=" is the text of "fo"
        "YR==",
    };
    for (const auto& text : invalid) {
        EXPECT_FALSE(base64::decode(text)) << "accepted: " << text;
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const std::vector<std::uint8_t> a = {1, 2, 3, 4};
    EXPECT_TRUE(detail::constantTimeEqual(a, std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(detail::constantTimeEqual(a, std::vector<std::uint8_t>{1, 2, 3, 5}));
    EXPECT_FALSE(detail::constantTimeEqual(a, std::vector<std::uint8_t>{0, 2, 3, 4}));
    EXPECT_FALSE(detail::constantTimeEqual(a, std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(detail::constantTimeEqual(a, std::vector<std::uint8_t>{1, 2, 3, 4, 0}));
    EXPECT_TRUE(detail::constantTimeEqual({}, {}));
}

TEST(PasswordHasher, FreshSaltsDifferAndBothHashesVerify) {
    const auto first = PasswordHasher::hash("hunter22");
    const auto second = PasswordHasher::hash("hunter22");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->hash, second->hash);
    EXPECT_EQ(first->hash.size(), 44u);
    EXPECT_EQ(first->salt.size(), 24u);
    EXPECT_TRUE(PasswordHasher::verify("hunter22", first->hash, first->salt));
    EXPECT_TRUE(PasswordHasher::verify("hunter22", second->hash, second->salt));
    EXPECT_FALSE(PasswordHasher::verify("hunter23", first->hash, first->salt));
    // Hash and salt of different runs do not mix.
    EXPECT_FALSE(PasswordHasher::verify("hunter22", first->hash, second->salt));
}

TEST(PasswordHasher, GivenSaltIsDeterministicAndMatchesReferenceOutput) {
    // Expected texts computed independently (Python hashlib.pbkdf2_hmac, sha256, 100000
    // rounds, salt bytes 0..15) so that iteration count, PRF, UTF-8 input and base64 are
    // all pinned down.
    const auto salt = sequentialSalt();
    const std::vector<std::pair<std::string, std::string>> table = {
        {"correct horse", "V/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk="},
        {"p\xc3\xa4ssw\xc3\xb6rd", "trmn14eaJqetmcWSJJwUWVLKUOyf765hiEQzeYnvalM="}, // pässwörd
    };
    for (const auto& [password, expectedHash] : table) {
        const auto first = PasswordHasher::hash(password, salt);
        const auto again = PasswordHasher::hash(password, salt);
        ASSERT_TRUE(first && again) << password;
        EXPECT_EQ(first->hash, expectedHash) << password;
        EXPECT_EQ(first->salt, "AAECAwQFBgcICQoLDA0ODw==");
        EXPECT_EQ(again->hash, first->hash);
        EXPECT_EQ(again->salt, first->salt);
    }
}

TEST(PasswordHasher, RejectsGivenSaltsOfTheWrongLength) {
    for (std::size_t length : {0u, 1u, 15u, 17u, 32u}) {
        const std::vector<std::uint8_t> salt(length, 0xAB);
        const auto result = PasswordHasher::hash("long enough", salt);
        ASSERT_FALSE(result) << length;
        EXPECT_EQ(result.error(), PasswordHasherError::invalidSaltLength) << length;
        EXPECT_EQ(&result.error().category(), &passwordHasherCategory());
    }
}

TEST(PasswordHasher, EmptyPasswordCanBeHashed) {
    const auto result = PasswordHasher::hash("");
    ASSERT_TRUE(result);
    EXPECT_TRUE(PasswordHasher::verify("", result->hash, result->salt));
    EXPECT_FALSE(PasswordHasher::verify(" ", result->hash, result->salt));
}

class PasswordHasherVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto salt = sequentialSalt();
        auto result = PasswordHasher::hash("correct horse", salt);
        ASSERT_TRUE(result);
        stored = *result;
    }
    static inline PasswordHasher::HashResult stored;
};

TEST_F(PasswordHasherVerify, AcceptsOnlyTheRightPasswordWithWellFormedTexts) {
    ASSERT_TRUE(PasswordHasher::verify("correct horse", stored.hash, stored.salt));

    const auto hashBytes = *base64::decode(stored.hash);
    const auto saltBytes = *base64::decode(stored.salt);
    const std::string hash31 = base64::encode(std::span(hashBytes).first(hashBytes.size() - 1));
    const std::string salt15 = base64::encode(std::span(saltBytes).first(saltBytes.size() - 1));
    auto hashPlus = hashBytes;
    hashPlus.push_back(0);

    struct Case {
        const char* what;
        std::string password, hash, salt;
    };
    const std::vector<Case> table = {
        {"wrong password", "correct horsE", stored.hash, stored.salt},
        {"prefix of the password", "correct hors", stored.hash, stored.salt},
        {"empty password", "", stored.hash, stored.salt},
        {"salt decoding to 15 bytes", "correct horse", stored.hash, salt15},
        {"hash decoding to 31 bytes", "correct horse", hash31, stored.salt},
        {"hash decoding to 33 bytes", "correct horse", base64::encode(hashPlus), stored.salt},
        {"hash with a trailing line break", "correct horse", stored.hash + "\n", stored.salt},
        {"hash with a line break inside", "correct horse",
         stored.hash.substr(0, 20) + "\n" + stored.hash.substr(20), stored.salt},
        {"hash with a space", "correct horse", " " + stored.hash, stored.salt},
        {"salt with a space", "correct horse", stored.hash, stored.salt + " "},
        {"hash without padding", "correct horse", stored.hash.substr(0, 43), stored.salt},
        {"empty hash", "correct horse", "", stored.salt},
        {"empty salt", "correct horse", stored.hash, ""},
        {"hash and salt swapped", "correct horse", stored.salt, stored.hash},
    };
    for (const auto& c : table) {
        EXPECT_FALSE(PasswordHasher::verify(c.password, c.hash, c.salt)) << c.what;
    }
}

TEST_F(PasswordHasherVerify, UnicodeNormalisationFormsAreDifferentPasswords) {
    const std::string precomposed = "caf\xc3\xa9"; // "café" with U+00E9
    const std::string decomposed = "cafe\xcc\x81"; // "cafe" + U+0301
    const auto result = PasswordHasher::hash(precomposed);
    ASSERT_TRUE(result);
    EXPECT_TRUE(PasswordHasher::verify(precomposed, result->hash, result->salt));
    EXPECT_FALSE(PasswordHasher::verify(decomposed, result->hash, result->salt));
}

TEST(PasswordHasherError, HasItsOwnCategoryAndMessages) {
    const std::error_code salt = PasswordHasherError::invalidSaltLength;
    const std::error_code derivation = PasswordHasherError::derivationFailed;
    EXPECT_EQ(salt.value(), 1);
    EXPECT_EQ(derivation.value(), 2);
    EXPECT_STREQ(salt.category().name(), "orv.PasswordHasherError");
    EXPECT_NE(salt.message(), derivation.message());
    EXPECT_NE(salt, std::error_code(1, std::generic_category()));
}

} // namespace
