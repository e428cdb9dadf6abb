// The error categories of the library: each value's message and each category's name, as
// callers and log lines see them, and the text for a value no table lists.
#include "OrvaneShared/ErrorCategory.hpp"
#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/ApiAuthConfigStore.hpp"
#include "OrvaneShared/PasswordHasher.hpp"
#include "OrvaneShared/PrivilegedHelperClient.hpp"
#include "OrvaneShared/UserSettingsStore.hpp"

#include "../../OrvaneShared/src/FileIO.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orv;

TEST(ErrorCategories, NameAndMessageOfEveryValue) {
    struct Case {
        std::error_code code;
        const char* category;
        const char* message;
    };
    const std::vector<Case> cases{
        {JSONError::invalidJSON, "orv.JSON", "The text is not valid JSON."},
        {JSONError::typeMismatch, "orv.JSON", "A JSON value has the wrong type."},
        {JSONError::missingKey, "orv.JSON", "A required JSON key is missing."},
        {JSONError::nullValue, "orv.JSON", "A required JSON value is null."},
        {JSONError::notAnInteger, "orv.JSON", "A JSON number is not an integer."},
        {JSONError::integerOutOfRange, "orv.JSON",
         "A JSON integer is outside the signed 64-bit range."},
        {JSONError::invalidUTF8, "orv.JSON", "A text is not valid UTF-8."},
        {JSONError::nonFiniteNumber, "orv.JSON", "A number is not finite."},
        {JSONError::duplicateKey, "orv.JSON", "A JSON object holds the same key twice."},
        {JSONError::unknownKey, "orv.JSON", "A JSON object holds a key that is not known."},
        {KeepAwakeDurationError::invalidDuration, "orv.KeepAwakeDurationError",
         "The keep-awake duration is invalid."},
        {ApiAuthSaveError::passwordTooShort, "orv.ApiAuthSaveError",
         "The password must be at least 4 characters long"},
        {ApiAuthSaveError::hashingFailed, "orv.ApiAuthSaveError",
         "The password could not be hashed"},
        {ApiAuthSaveError::writeFailed, "orv.ApiAuthSaveError",
         "The password file could not be written"},
        {PasswordHasherError::invalidSaltLength, "orv.PasswordHasherError",
         "The salt is not 16 bytes long"},
        {PasswordHasherError::derivationFailed, "orv.PasswordHasherError",
         "The password key derivation failed"},
        {UserSettingsStoreError::writeFailed, "orv.UserSettingsStoreError",
         "The user settings file could not be written"},
        {detail::FileReadError::notRegularFile, "orv.FileRead", "Not a regular file"},
        {detail::FileReadError::tooLarge, "orv.FileRead", "File too large"},
        {HelperClientError::noReply, "orv.HelperClientError",
         "The privileged helper closed the connection without answering"},
        {HelperClientError::malformedReply, "orv.HelperClientError",
         "The privileged helper's reply could not be understood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_STREQ(c.code.category().name(), c.category);
        EXPECT_EQ(c.code.message(), c.message);
        EXPECT_TRUE(c.code) << "no value of an error enumeration means success";
    }
}

TEST(ErrorCategories, AValueNoTableListsGetsTheCategorysOwnText) {
    struct Case {
        const std::error_category& category;
        const char* message;
    };
    const std::vector<Case> cases{
        {jsonErrorCategory(), "Unknown JSON error."},
        {keepAwakeDurationErrorCategory(), "Unknown keep-awake duration error."},
        {apiAuthSaveErrorCategory(), "Unknown password file error"},
        {passwordHasherCategory(), "Unknown password hasher error"},
        {userSettingsStoreErrorCategory(), "Unknown user settings error"},
        {detail::fileReadErrorCategory(), "Unreadable file"},
        {helperClientErrorCategory(), "Unknown privileged helper client error"},
    };
    for (const auto& c : cases) {
        for (const int value : {0, 99, -1}) {
            EXPECT_EQ(c.category.message(value), c.message) << c.category.name() << " " << value;
        }
    }
}

TEST(ErrorCategories, EachEnumerationHasOneCategoryOfItsOwn) {
    // Codes compare equal only within one category: the same number in two categories differs.
    EXPECT_EQ(std::error_code(JSONError::invalidJSON).category(), jsonErrorCategory());
    EXPECT_NE(std::error_code(JSONError::invalidJSON),
              std::error_code(ApiAuthSaveError::passwordTooShort));
    EXPECT_NE(std::error_code(PasswordHasherError::invalidSaltLength),
              std::error_code(UserSettingsStoreError::writeFailed));
}

} // namespace
