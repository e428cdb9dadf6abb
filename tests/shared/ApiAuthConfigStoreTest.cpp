/*
 * Exercises the API password store against real files in a temporary directory: loading
 * api-auth.json, verifying passwords, saving new records, and the writer and error types behind
 * them. A fixture points ORV_CONFIG_DIR at the temporary directory, so the store's default file is
 * authFile(). A LogCapture collects every line the store reports; tests drain it with take() and
 * compare the lines with the exact message constants. Table-driven tests walk malformed, oversized
 * and non-regular files through three earlier store states. Helpers run a load on another thread
 * with a timeout, or run a save in a forked child under a file-size limit, and a final test checks
 * that concurrent verify and load calls never see a mixed record.
 */
#include "OrvaneShared/ApiAuthConfigStore.hpp"

#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/PasswordHasher.hpp"

#include "../../OrvaneShared/src/FileIO.hpp"
#include "../../OrvaneShared/src/PasswordLength.hpp"
#include "FileContents.hpp"
#include "TemporaryDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace orv;
using orv::test::entryNames;
using orv::test::readFile;
using orv::test::TemporaryDirectory;
using orv::test::writeFile;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// "correct horse" hashed with the salt bytes 0..15; the hash text contains a slash.
const ApiAuthConfig knownProtected{
    true, "V/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=", "AAECAwQFBgcICQoLDA0ODw=="};
// The JSON text the writer produces for knownProtected: the slash in the hash is escaped as \/ and
// the keys appear in the order passwordEnabled, passwordHash, passwordSalt.
const std::string knownProtectedFile =
    R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=",)"
    R"("passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})";

// Log lines the store must emit word for word; each prefix is followed by the message of the
// reason's std::error_code, as the unusable-file test builds them.
const std::string notFoundLine = "api-auth.json not found; API password protection disabled";
const std::string parseFailurePrefix =
    "Failed to parse api-auth.json; API password protection disabled: ";
const std::string keptPreviousPrefix =
    "Failed to parse api-auth.json; keeping the previous API password settings: ";
const std::string refusingPrefix =
    "Failed to parse api-auth.json; refusing every API password until the file is fixed: ";
const std::string loadedEnabledLine = "api-auth.json loaded; API password protection enabled";
const std::string loadedDisabledLine = "api-auth.json loaded; API password protection disabled";
const std::string savedEnabledLine = "api-auth.json saved; API password protection enabled";
const std::string savedDisabledLine = "api-auth.json saved; API password protection disabled";

// Thread-safe sink for the store's log callback, so one test can inspect what several loads and
// saves reported.
class LogCapture {
public:
    std::function<void(std::string_view)> callback() {
        // The lambda captures this, so the LogCapture must outlive every store given the callback,
        // as the fixture member does. The lock matters because loadWithin runs load on another
        // thread.
        return [this](std::string_view line) {
            std::lock_guard guard(mutex_);
            lines_.emplace_back(line);
        };
    }
    // Returns the lines gathered so far and leaves the buffer empty, so each check sees only what
    // happened since the previous take; tests also call it and ignore the result to drop set-up
    // lines.
    std::vector<std::string> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs `body` in a child process whose files may not grow beyond a few bytes, so that the
// write itself fails while everything before it works. Returns what `body` returned.
bool runWithTinyFileSizeLimit(const std::function<bool()>& body) {
    // The child gets a copy of the parent's memory, so body may use locals captured by reference;
    // nothing it changes in memory reaches the parent, only its exit status does.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // get EFBIG instead of being killed
        // Soft and hard limits of 8 bytes: every JSON record is longer than that, so the write
        // fails while opening, creating and reading files still work.
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // True only for a normal exit with status 0; a child killed by a signal, or one whose body
    // returned false, reads as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ApiAuthConfigStoreTest : public ::testing::Test {
protected:
    // Every store built in a test resolves its default file from this variable, so authFile() is
    // where load and save look unless a target path is passed.
    void SetUp() override { ::setenv("ORV_CONFIG_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("ORV_CONFIG_DIR"); }

    std::filesystem::path authFile() const { return dir / "api-auth.json"; }

    // A store holding knownProtected, loaded from the default file.
    void loadKnownProtected(ApiAuthConfigStore& store) {
        writeFile(authFile(), knownProtectedFile);
        store.load();
        // An ASSERT in a void helper returns only from the helper, so the caller keeps running
        // after a failure here, though the test is still marked failed.
        ASSERT_EQ(store.currentConfig(), knownProtected);
        ASSERT_THAT(log.take(), ElementsAre(loadedEnabledLine));
    }

    TemporaryDirectory dir;
    LogCapture log;
};

TEST_F(ApiAuthConfigStoreTest, MissingFileDisablesProtectionAndAcceptsEveryPassword) {
    ApiAuthConfigStore store(log.callback());
    store.load();
    EXPECT_FALSE(store.isProtectionActive());
    EXPECT_EQ(store.currentConfig(), ApiAuthConfig::disabled());
    // With no file, verify accepts any text, the empty string included.
    EXPECT_TRUE(store.verify("anything"));
    EXPECT_TRUE(store.verify(""));
    EXPECT_THAT(log.take(), ElementsAre(notFoundLine));
}

TEST_F(ApiAuthConfigStoreTest, MissingFileAfterAProtectedOneDisablesProtection) {
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    // Removing the file after a protected load shows that a missing file switches protection off
    // instead of keeping the last record, as a parse failure would.
    std::filesystem::remove(authFile());
    store.load();
    EXPECT_FALSE(store.isProtectionActive());
    EXPECT_TRUE(store.verify("anything"));
    EXPECT_THAT(log.take(), ElementsAre(notFoundLine));
}

TEST_F(ApiAuthConfigStoreTest, LoadsAProtectedFileWithEscapedSlashes) {
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    EXPECT_TRUE(store.isProtectionActive());
    EXPECT_TRUE(store.verify("correct horse"));
    // A trailing space is rejected, so verify compares the exact text without trimming.
    EXPECT_FALSE(store.verify("correct horse "));
    EXPECT_FALSE(store.verify(""));
}

// Files that decode but do not switch protection on: the line follows isProtectionActive. A
// disabled record's texts do not matter.
TEST_F(ApiAuthConfigStoreTest, UsableFilesWithoutActiveProtection) {
    struct Case {
        const char* what;
        std::string content;
        ApiAuthConfig expected;
    };
    const std::vector<Case> table = {
        {"disabled with texts",
         R"({"passwordEnabled":false,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=","passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})",
         {false, "V/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=", "AAECAwQFBgcICQoLDA0ODw=="}},
        {"disabled with texts that are no base64",
         R"({"passwordEnabled":false,"passwordHash":"not base64!","passwordSalt":"x"})",
         {false, "not base64!", "x"}},
        {"disabled with an unknown key, pretty printed",
         "{\n  \"passwordSalt\": \"\",\n  \"extra\": [1, 2],\n  \"passwordHash\": \"\",\n"
         "  \"passwordEnabled\": false\n}\n",
         ApiAuthConfig::disabled()},
    };
    // Each case begins from a loaded protected store, so passing shows the file switched
    // protection off, not that it was never on.
    for (const auto& c : table) {
        ApiAuthConfigStore store(log.callback());
        loadKnownProtected(store);
        writeFile(authFile(), c.content);
        store.load();
        EXPECT_EQ(store.currentConfig(), c.expected) << c.what;
        EXPECT_FALSE(store.isProtectionActive()) << c.what;
        EXPECT_TRUE(store.verify("not the password")) << c.what;
        EXPECT_THAT(log.take(), ElementsAre(loadedDisabledLine)) << c.what;
    }
}

// Loads on another thread and waits at most `timeout`; no value when the load did not return
// in time (it is then unblocked by `unblock`, so the test fails instead of hanging).
std::optional<ApiAuthConfigStore::LoadResult> loadWithin(ApiAuthConfigStore& store,
                                                         std::chrono::seconds timeout,
                                                         const std::function<void()>& unblock) {
    // launch::async forces a new thread, and the future's destructor would wait for it. That is
    // why the timeout path unblocks the load and waits for it before returning, rather than
    // leaving it running.
    auto result = std::async(std::launch::async, [&] { return store.load(); });
    if (result.wait_for(timeout) == std::future_status::ready)
        return result.get();
    unblock();
    result.wait();
    return std::nullopt;
}

// Files that cannot be used, the enabled records among them whose hash or salt is not what
// the hasher makes. At the first load (start-up) every password is refused from then on; once
// a record was loaded, a failed reload keeps it; after a missing file protection stays off.
// Every time the line names the reason, and nothing that is not a small regular file is read
// (or waited for).
TEST_F(ApiAuthConfigStoreTest, UnusableFilesKeepWhatIsInForceAndRefuseEveryPasswordAtStart) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::error_code reason;
    };
    auto content = [](std::string text) {
        return [text](const std::filesystem::path& file) { writeFile(file, text); };
    };
    // Converting the enum gives the error_code whose message() the expected log line ends with.
    const std::error_code notRegular = detail::FileReadError::notRegularFile;
    const std::vector<Case> table = {
        {"missing passwordSalt",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk="})"),
         JSONError::missingKey},
        {"passwordEnabled as text",
         content(R"({"passwordEnabled":"true","passwordHash":"","passwordSalt":""})"),
         JSONError::typeMismatch},
        {"null hash", content(R"({"passwordEnabled":true,"passwordHash":null,"passwordSalt":""})"),
         JSONError::nullValue},
        {"empty file (truncated by an in-place rewrite)", content(""), JSONError::invalidJSON},
        {"not JSON", content("passwordEnabled=true"), JSONError::invalidJSON},
        {"truncated", content(R"({"passwordEnabled":true,"passwordHash":"V\/LC8)"),
         JSONError::invalidJSON},
        {"array", content("[true]"), JSONError::typeMismatch},
        {"enabled but empty salt",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=","passwordSalt":""})"),
         ApiAuthConfigError::unusableSalt},
        {"enabled but empty hash and salt",
         content(R"({"passwordEnabled":true,"passwordHash":"","passwordSalt":""})"),
         ApiAuthConfigError::unusableHash},
        {"enabled, hash not base64",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKg!","passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})"),
         ApiAuthConfigError::unusableHash},
        {"enabled, hash of 31 bytes",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKg==","passwordSalt":"AAECAwQFBgcICQoLDA0ODw=="})"),
         ApiAuthConfigError::unusableHash},
        {"enabled, salt of 15 bytes",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=","passwordSalt":"AAECAwQFBgcICQoLDA0O"})"),
         ApiAuthConfigError::unusableSalt},
        {"enabled, salt with white space",
         content(
             R"({"passwordEnabled":true,"passwordHash":"V\/LC8HOXSNUWQZsGKohGZjI8WD6krhZVBKgfe1PGKgk=","passwordSalt":"AAECAwQFBgcICQoLDA0ODw== "})"),
         ApiAuthConfigError::unusableSalt},
        {"valid record padded past 64 KiB",
         content(R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})" +
                 std::string(100 * 1024, ' ')),
         detail::FileReadError::tooLarge},
        {"directory",
         [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
         notRegular},
        {"FIFO without a writer",
         [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         notRegular},
        {"symbolic link to /dev/zero",
         [](const std::filesystem::path& file) {
             // A reader that followed this link would see endless zeros; the store must reject it
             // as not a regular file.
             std::filesystem::create_symlink("/dev/zero", file);
         },
         notRegular},
    };
    // The three states before the unusable file arrives, each with its own LoadResult and log
    // prefix.
    enum class Before { nothing, goodRecord, missingFile };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        for (const Before before : {Before::nothing, Before::goodRecord, Before::missingFile}) {
            SCOPED_TRACE(before == Before::nothing      ? "at start"
                         : before == Before::goodRecord ? "on reload"
                                                        : "after a missing file");
            ApiAuthConfigStore store(log.callback());
            // Clears whatever the previous case left at this path, a directory included, which
            // plain remove would not delete if it had entries.
            std::filesystem::remove_all(authFile());
            if (before == Before::goodRecord)
                loadKnownProtected(store);
            // Clears the good file that loadKnownProtected wrote, so c.make creates its entry on
            // an empty path.
            std::filesystem::remove_all(authFile());
            if (before == Before::missingFile) {
                // Loading with no file gives the missingFile state; its notFound line is discarded
                // so that only the failure line remains to check.
                store.load();
                log.take();
            }
            c.make(authFile());
            // The 20 seconds bound the FIFO case. Opening a FIFO for writing with O_NONBLOCK fails
            // with ENXIO when no reader has it open, so fd >= 0 means a reader was stuck there,
            // and closing the writer gives it end of file.
            const auto result = loadWithin(store, std::chrono::seconds(20), [&] {
                // Lets a reader stuck on the FIFO see its end.
                const int fd = ::open(authFile().c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            });
            ASSERT_TRUE(result.has_value()) << "load blocked";
            const auto lines = log.take();
            // Exactly one line for each failed load: no warning comes before the failure message.
            ASSERT_EQ(lines.size(), 1u);
            switch (before) {
            case Before::nothing:
                // At start the store refuses every password, the right one included, and reports
                // protection as active.
                EXPECT_EQ(*result, ApiAuthConfigStore::LoadResult::refusing);
                EXPECT_TRUE(store.isProtectionActive());
                EXPECT_FALSE(store.verify(""));
                EXPECT_FALSE(store.verify("correct horse"));
                EXPECT_EQ(lines[0], refusingPrefix + c.reason.message());
                break;
            case Before::goodRecord:
                // On reload the earlier record stays in force, unchanged.
                EXPECT_EQ(*result, ApiAuthConfigStore::LoadResult::keptPrevious);
                EXPECT_EQ(store.currentConfig(), knownProtected);
                EXPECT_EQ(lines[0], keptPreviousPrefix + c.reason.message());
                break;
            case Before::missingFile:
                // After a missing file, protection stays off and every password passes, though the
                // failure is still logged.
                EXPECT_EQ(*result, ApiAuthConfigStore::LoadResult::failed);
                EXPECT_FALSE(store.isProtectionActive());
                EXPECT_TRUE(store.verify("anything"));
                EXPECT_EQ(lines[0], parseFailurePrefix + c.reason.message());
                break;
            }
        }
    }
}

// A start with an unusable file refuses every password until something usable comes: a
// protected file, an unprotected one, no file at all, or a save. Another unusable file on a
// reload keeps the refusal.
TEST_F(ApiAuthConfigStoreTest, RefusingEveryPasswordEndsOnlyWithSomethingUsable) {
    // Decodes as a record with protection off.
    const std::string unprotectedFile =
        R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})";
    // Decodes, but is refused at start with unusableHash, which puts the store in its refusing
    // state.
    const std::string failOpenAttempt =
        R"({"passwordEnabled":true,"passwordHash":"","passwordSalt":""})";
    // What each way out of the refusing state must leave: whether protection is active, whether a
    // wrong password passes and whether "correct horse" passes.
    struct Case {
        const char* what;
        std::function<void(ApiAuthConfigStore&)> arrive;
        bool protectionActive;
        bool acceptsAnyPassword;
        bool acceptsTheRightOne; // "correct horse"
    };
    const std::vector<Case> table = {
        {"a protected file",
         [&](ApiAuthConfigStore& store) {
             writeFile(authFile(), knownProtectedFile);
             store.load();
         },
         true, false, true},
        {"an unprotected file",
         [&](ApiAuthConfigStore& store) {
             writeFile(authFile(), unprotectedFile);
             store.load();
         },
         false, true, true},
        {"no file",
         [&](ApiAuthConfigStore& store) {
             std::filesystem::remove(authFile());
             store.load();
         },
         false, true, true},
        {"a saved password",
         [&](ApiAuthConfigStore& store) { ASSERT_TRUE(store.save(true, "correct horse")); }, true,
         false, true},
        {"another unusable file",
         [&](ApiAuthConfigStore& store) {
             writeFile(authFile(), "{");
             // In the refusing state a second unusable file counts as a reload, so the refusal is
             // what is kept.
             EXPECT_EQ(store.load(), ApiAuthConfigStore::LoadResult::keptPrevious);
         },
         true, false, false},
    };
    // Each case starts a fresh store on failOpenAttempt, so its first load refuses before arrive
    // runs.
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        writeFile(authFile(), failOpenAttempt);
        ApiAuthConfigStore store(log.callback());
        ASSERT_EQ(store.load(), ApiAuthConfigStore::LoadResult::refusing);
        ASSERT_TRUE(store.isProtectionActive());
        c.arrive(store);
        // Drops the lines from the first load and from arrive; only the resulting state is
        // checked.
        log.take();
        EXPECT_EQ(store.isProtectionActive(), c.protectionActive);
        EXPECT_EQ(store.verify("not the password"), c.acceptsAnyPassword);
        EXPECT_EQ(store.verify("correct horse"), c.acceptsTheRightOne);
    }
}

// Only a missing file turns a protected store off on reload; a path through a plain file
// counts as missing.
TEST_F(ApiAuthConfigStoreTest, APathThroughAPlainFileIsNotFound) {
    // The path dir/plain/api-auth.json runs through a regular file, which POSIX reports as
    // ENOTDIR. The store treats that as a missing file, not as a parse failure that would keep the
    // record.
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    writeFile(dir / "plain", "x");
    ::setenv("ORV_CONFIG_DIR", (dir / "plain").c_str(), 1);
    EXPECT_EQ(store.load(), ApiAuthConfigStore::LoadResult::notFound);
    EXPECT_FALSE(store.isProtectionActive());
    EXPECT_THAT(log.take(), ElementsAre(notFoundLine));
}

// Only write bits for group or others trigger the warning. Mode 0644 grants read alone and loads
// silently; 0664 adds group write and 0602 adds others write, and each of these logs the warning
// before the loaded line.
TEST_F(ApiAuthConfigStoreTest, AFileOthersMayChangeIsLoadedWithAWarning) {
    struct Case {
        mode_t mode;
        std::vector<std::string> lines;
    };
    const std::vector<Case> table = {
        {0600, {loadedEnabledLine}},
        {0644, {loadedEnabledLine}},
        {0664,
         {"Warning: api-auth.json can be changed by other users (mode 0664)", loadedEnabledLine}},
        {0602,
         {"Warning: api-auth.json can be changed by other users (mode 0602)", loadedEnabledLine}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.mode);
        writeFile(authFile(), knownProtectedFile);
        // The mode_t value is cast straight to std::filesystem::perms, whose bit values match the
        // POSIX permission bits.
        std::filesystem::permissions(authFile(), static_cast<std::filesystem::perms>(c.mode));
        ApiAuthConfigStore store(log.callback());
        EXPECT_EQ(store.load(), ApiAuthConfigStore::LoadResult::loaded);
        EXPECT_EQ(store.currentConfig(), knownProtected);
        EXPECT_EQ(log.take(), c.lines);
    }
}

TEST_F(ApiAuthConfigStoreTest, ThePasswordFileIsWrittenForItsOwnerOnly) {
    // A umask of 0 stops the process mask from clearing group and other bits, so the owner-only
    // mode seen below comes from the code that created the files. The previous mask is restored
    // before the checks.
    const mode_t previous = ::umask(0);
    ApiAuthConfigStore store(log.callback());
    ASSERT_TRUE(store.save(true, "secret"));
    const auto saved = std::filesystem::status(authFile()).permissions();
    ASSERT_TRUE(ApiAuthConfigWriter::write(knownProtected, dir / "written.json"));
    const auto written = std::filesystem::status(dir / "written.json").permissions();
    ::umask(previous);
    EXPECT_EQ(saved, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(written, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ApiAuthConfigStoreTest, SaveWithFourCharactersProtectsAndVerifies) {
    ApiAuthConfigStore store(log.callback());
    // Four characters are accepted here while three are refused in the next test; that is the
    // boundary these tests pin.
    ASSERT_TRUE(store.save(true, "abcd"));
    EXPECT_THAT(log.take(), ElementsAre(savedEnabledLine));
    EXPECT_TRUE(store.isProtectionActive());
    EXPECT_TRUE(store.verify("abcd"));
    EXPECT_FALSE(store.verify("abcde"));
    EXPECT_FALSE(store.verify("ABCD"));
    EXPECT_FALSE(store.verify(""));

    // The default file holds the record: compact, sorted keys, 44/24-character texts, and
    // the password itself appears nowhere.
    const auto content = readFile(authFile());
    // Only the salted hash reaches the disk, never the password text.
    EXPECT_EQ(content.find("abcd"), std::string::npos);
    EXPECT_THAT(content, StartsWith(R"({"passwordEnabled":true,"passwordHash":")"));
    EXPECT_EQ(content.back(), '}');
    // The file must decode to the same record the store holds in memory.
    const auto onDisk = APIJSON::decoder().decode<ApiAuthConfig>(content);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, store.currentConfig());
    // 44 and 24 are the padded base64 lengths of 32 and 16 bytes: 4 × ceil(32/3) = 44 and 4 ×
    // ceil(16/3) = 24.
    EXPECT_EQ(onDisk->passwordHash.size(), 44u);
    EXPECT_EQ(onDisk->passwordSalt.size(), 24u);
    // Re-encoding the decoded record gives the same bytes, so the file is exactly the encoder's
    // output with nothing added.
    EXPECT_EQ(content, *APIJSON::encode(*onDisk));

    // A fresh store (a restarted daemon) reads the same protection.
    ApiAuthConfigStore restarted(log.callback());
    restarted.load();
    EXPECT_TRUE(restarted.verify("abcd"));
    EXPECT_FALSE(restarted.verify("abce"));
    EXPECT_THAT(log.take(), ElementsAre(loadedEnabledLine));
}

TEST_F(ApiAuthConfigStoreTest, SaveTooShortWritesNothingAndKeepsTheRecord) {
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    // Snapshot of the file's bytes; each refused save must leave them unchanged.
    const auto before = readFile(authFile());
    // Three user-perceived characters, however many bytes or code points they take.
    for (const std::string password : {"", "abc",
                                       "e\xcc\x81"
                                       "e\xcc\x81"
                                       "e\xcc\x81",
                                       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"
                                       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"
                                       "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"}) {
        // A refused save returns passwordTooShort, and the in-memory record stays knownProtected.
        const auto result = store.save(true, password);
        ASSERT_FALSE(result) << password;
        EXPECT_EQ(result.error(), ApiAuthSaveError::passwordTooShort) << password;
        EXPECT_EQ(store.currentConfig(), knownProtected);
        EXPECT_EQ(readFile(authFile()), before);
    }
    // Refused saves log nothing at all.
    EXPECT_TRUE(log.take().empty());
    // Nor is anything written to a fresh location.
    ASSERT_FALSE(store.save(true, "abc", dir / "elsewhere" / "api-auth.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST_F(ApiAuthConfigStoreTest, SaveDisabledIgnoresThePassword) {
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    // A disabled save stores an empty hash and salt whatever password is passed, even an empty or
    // one-character one, and verify then accepts anything.
    for (const std::string password : {"", "x", "a long password"}) {
        ASSERT_TRUE(store.save(false, password)) << password;
        EXPECT_EQ(readFile(authFile()),
                  R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})");
        EXPECT_EQ(store.currentConfig(), ApiAuthConfig::disabled());
        EXPECT_TRUE(store.verify("whatever"));
        EXPECT_THAT(log.take(), ElementsAre(savedDisabledLine));
    }
}

TEST_F(ApiAuthConfigStoreTest, EmojiWithSkinToneModifiersCountOnceEach) {
    // Four thumbs-up emoji, each followed by a skin-tone modifier: 8 code points, 32 bytes.
    const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    const std::string password = thumbs + thumbs + thumbs + thumbs;
    ApiAuthConfigStore store(log.callback());
    ASSERT_TRUE(store.save(true, password));
    EXPECT_TRUE(store.verify(password));
    // Three of the four clusters is a different password, so it fails.
    EXPECT_FALSE(store.verify(thumbs + thumbs + thumbs));
}

TEST(PasswordLength, CountsExtendedGraphemeClusters) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t expected;
    };
    // Expected counts are in user-perceived characters: a CRLF pair, a letter with a combining
    // mark, or emoji joined by a modifier or ZWJ each count once.
    const std::vector<Case> table = {
        {"empty", "", 0},
        {"ASCII", "abcd", 4},
        {"CRLF is one", "a\r\nb", 3},
        {"precomposed letters", "caf\xc3\xa9", 4},
        {"combining marks", "cafe\xcc\x81", 4},
        {"skin-tone emoji", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 2},
        {"family emoji joined by ZWJ",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},
        {"two flags", "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 2},
        {"Hangul jamo syllable", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", 1},
        {"CJK", "\xe4\xbd\xa0\xe5\xa5\xbd", 2},
        // Bytes that are not UTF-8 count one each, like the replacement characters a text
        // decoder would put in their place.
        {"lone continuation bytes", "ab\x80\x80", 4},
        {"truncated sequence", "abc\xe2\x82", 5},
        {"overlong encoding",
         "\xc0\xaf"
         "ab",
         4},
    };
    for (const auto& c : table) {
        EXPECT_EQ(detail::graphemeClusterCount(c.text), c.expected) << c.what;
    }
}

TEST_F(ApiAuthConfigStoreTest, SaveCreatesMissingDirectoriesAndKeepsTheDefaultForLoad) {
    ApiAuthConfigStore store(log.callback());
    // An explicit target whose parent directories a and b do not exist yet.
    const auto target = dir / "a" / "b" / "api-auth.json";
    ASSERT_TRUE(store.save(true, "secret", target));
    EXPECT_TRUE(std::filesystem::is_regular_file(target));
    EXPECT_TRUE(store.verify("secret"));
    // A save to another path leaves the default file absent but still switches the in-memory
    // record.
    EXPECT_FALSE(std::filesystem::exists(authFile()));
    EXPECT_THAT(log.take(), ElementsAre(savedEnabledLine));
    // A later load reads the default location again.
    store.load();
    // load reads the default path again, finds nothing and turns protection off, dropping the
    // record saved elsewhere.
    EXPECT_FALSE(store.isProtectionActive());
    EXPECT_THAT(log.take(), ElementsAre(notFoundLine));
}

TEST_F(ApiAuthConfigStoreTest, SaveIntoADirectoryFailsWithWriteFailedAndLeavesNoTrace) {
    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    const auto target = dir / "occupied";
    std::filesystem::create_directory(target);
    // The target is an existing directory, so the write cannot replace it and save fails.
    const auto result = store.save(true, "secret", target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ApiAuthSaveError::writeFailed);
    EXPECT_EQ(store.currentConfig(), knownProtected);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // Only the loaded file and the directory remain, so the failed attempt left no other entry
    // behind.
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("api-auth.json", "occupied"));
    EXPECT_TRUE(log.take().empty());
}

TEST_F(ApiAuthConfigStoreTest, FailedDirectoryCreationPassesTheFileSystemErrorOn) {
    ApiAuthConfigStore store(log.callback());
    writeFile(dir / "plain-file", "x");
    const auto result = store.save(false, "", dir / "plain-file" / "api-auth.json");
    ASSERT_FALSE(result);
    // The error's category is not apiAuthSaveErrorCategory, so the file-system error passes
    // through without being wrapped.
    EXPECT_NE(&result.error().category(), &apiAuthSaveErrorCategory());
    // Creating directories under a plain file may be reported either way, so both codes are
    // accepted.
    EXPECT_TRUE(result.error() == std::errc::not_a_directory ||
                result.error() == std::errc::file_exists)
        << result.error().message();
    EXPECT_EQ(readFile(dir / "plain-file"), "x");
    // The failed save leaves the store's record at the disabled default it started with.
    EXPECT_EQ(store.currentConfig(), ApiAuthConfig::disabled());
    EXPECT_TRUE(log.take().empty());
}

TEST_F(ApiAuthConfigStoreTest, FailedWriteLeavesTheOldFileIntact) {
    writeFile(authFile(), knownProtectedFile);
    // Runs in a child so the file-size limit never applies to the test process. The child loads
    // the protected file, tries a disabled save that cannot be written, and checks that the loaded
    // record is kept.
    const bool failedAsExpected = runWithTinyFileSizeLimit([&] {
        ApiAuthConfigStore store(nullptr);
        store.load();
        const auto result = store.save(false, "");
        return !result && result.error() == ApiAuthSaveError::writeFailed &&
               store.currentConfig() == knownProtected;
    });
    EXPECT_TRUE(failedAsExpected);
    // Back in the parent, the file still holds its original bytes and no other entry remains in
    // the directory.
    EXPECT_EQ(readFile(authFile()), knownProtectedFile);
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("api-auth.json"));
}

TEST(ApiAuthConfigWriter, WritesTheSlashEscapedRecordThatReadsBackUnchanged) {
    TemporaryDirectory dir;
    const auto target = dir / "api-auth.json";
    // The static writer encodes with escaped slashes, byte for byte equal to knownProtectedFile,
    // and decoding gives the record back.
    ASSERT_TRUE(ApiAuthConfigWriter::write(knownProtected, target));
    EXPECT_EQ(readFile(target), knownProtectedFile);
    EXPECT_EQ(APIJSON::decoder().decode<ApiAuthConfig>(readFile(target)), knownProtected);
    // Replacing an existing file works the same way.
    ASSERT_TRUE(ApiAuthConfigWriter::write(ApiAuthConfig::disabled(), target));
    EXPECT_EQ(readFile(target), R"({"passwordEnabled":false,"passwordHash":"","passwordSalt":""})");
    EXPECT_THAT(entryNames(dir.path()), ElementsAre("api-auth.json"));
}

TEST(ApiAuthConfigWriter, PassesTheEncoderErrorOnAndWritesNothing) {
    TemporaryDirectory dir;
    const auto target = dir / "config" / "api-auth.json";
    // The byte \xff cannot appear in UTF-8, so encoding fails with invalidUTF8 and the target is
    // not created.
    const auto result = ApiAuthConfigWriter::write({true, "not UTF-8 \xff", "salt"}, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), JSONError::invalidUTF8);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ApiAuthConfigWriter, MakeConfigHashesWithAFreshSalt) {
    const auto first = ApiAuthConfigWriter::makeConfig(true, "hunter22");
    const auto second = ApiAuthConfigWriter::makeConfig(true, "hunter22");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->isProtectionActive());
    // Two calls with the same password get different salts, so each call draws a fresh salt.
    EXPECT_NE(first->passwordSalt, second->passwordSalt);
    // The hash checks out with PasswordHasher directly, so the writer and the hasher agree on the
    // format.
    EXPECT_TRUE(PasswordHasher::verify("hunter22", first->passwordHash, first->passwordSalt));
    // Disabled with a two-character password yields the disabled record, with no length error.
    EXPECT_EQ(ApiAuthConfigWriter::makeConfig(false, "ab"), ApiAuthConfig::disabled());
}

TEST(ApiAuthConfig, ProtectionNeedsTheFlagAndBothTexts) {
    // Protection needs the flag and a non-empty hash and salt; the texts are not decoded here, so
    // "h" and "s" are enough.
    EXPECT_TRUE((ApiAuthConfig{true, "h", "s"}.isProtectionActive()));
    EXPECT_FALSE((ApiAuthConfig{false, "h", "s"}.isProtectionActive()));
    EXPECT_FALSE((ApiAuthConfig{true, "", "s"}.isProtectionActive()));
    EXPECT_FALSE((ApiAuthConfig{true, "h", ""}.isProtectionActive()));
    // Equality covers the salt as well as the flag and hash.
    EXPECT_NE((ApiAuthConfig{true, "h", "s"}), (ApiAuthConfig{true, "h", "t"}));
}

TEST(ApiAuthSaveError, HasItsOwnCategory) {
    const std::error_code tooShort = ApiAuthSaveError::passwordTooShort;
    // The values are fixed: passwordTooShort is 1 and writeFailed is 3.
    EXPECT_EQ(tooShort.value(), 1);
    EXPECT_EQ(std::error_code(ApiAuthSaveError::writeFailed).value(), 3);
    EXPECT_STREQ(tooShort.category().name(), "orv.ApiAuthSaveError");
    // The same value in the generic category compares unequal, because error_code equality also
    // compares categories.
    EXPECT_NE(tooShort, std::error_code(1, std::generic_category()));
    EXPECT_NE(tooShort, PasswordHasherError::invalidSaltLength);
}

// Request threads verify while the file watcher reloads a changing file: every copy of
// the record is whole, and a wrong password never passes.
TEST_F(ApiAuthConfigStoreTest, VerifyAndLoadRunConcurrently) {
    auto other = ApiAuthConfigWriter::makeConfig(true, "battery staple");
    ASSERT_TRUE(other);
    // Two protected records; after each load the store must hold one of them whole.
    const ApiAuthConfig records[2] = {knownProtected, *other};

    ApiAuthConfigStore store(log.callback());
    loadKnownProtected(store);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> wrongAccepted{0};
    std::vector<std::thread> verifiers;
    for (int t = 0; t < 4; ++t) {
        // Four verifier threads each check a wrong password three times, then compare snapshots
        // until stop is set.
        verifiers.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                if (store.verify("wrong password")) {
                    ++wrongAccepted;
                }
            }
            while (!stop) {
                const auto copy = store.currentConfig();
                // A copy equal to neither record would mean fields from the two records were
                // mixed.
                if (copy != records[0] && copy != records[1]) {
                    ++torn;
                }
                // Both records are protected, so protection must never turn off during a reload.
                if (!store.isProtectionActive()) {
                    ++torn;
                }
            }
        });
    }
    int loads = 0;
    // Forty write-then-load rounds alternate the records; the last round, index 39, writes
    // records[1].
    for (; loads < 40; ++loads) {
        if (!ApiAuthConfigWriter::write(records[loads % 2], authFile())) {
            ADD_FAILURE() << "write failed";
            break;
        }
        store.load();
    }
    stop = true;
    for (auto& thread : verifiers) {
        thread.join();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(wrongAccepted, 0);
    // 39 % 2 = 1, so the final load left records[1] in force.
    EXPECT_EQ(store.currentConfig(), records[1]);
    const auto lines = log.take();
    // Each load of a protected record logs one enabled line, so the count equals the rounds
    // completed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), loadedEnabledLine), loads);
}

} // namespace
