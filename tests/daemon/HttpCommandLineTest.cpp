// The serve command line, the environment name, the console log level and ".env" loading.
#include "http/DotEnv.hpp"
#include "http/Environment.hpp"
#include "http/Logger.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace orv::test {
namespace {

using http::Environment;

std::expected<Environment, http::CommandLineError> detect(std::vector<const char*> args) {
    args.insert(args.begin(), "orv-daemon");
    return Environment::detect(static_cast<int>(args.size()), args.data());
}

TEST(ServeCommandLine, AcceptedForms) {
    ::unsetenv("ORV_ENV");
    struct Case {
        std::vector<const char*> args;
        std::string env;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::optional<std::string> log;
    };
    const std::vector<Case> cases{
        {{}, "development", {}, {}, {}},
        {{"serve"}, "development", {}, {}, {}},
        {{"serve", "--hostname", "0.0.0.0", "--port", "8080"}, "development", "0.0.0.0", 8080, {}},
        {{"--port", "0", "-H", "localhost"}, "development", "localhost", 0, {}},
        {{"serve", "-p", "65535", "--env", "production", "--log", "debug"},
         "production",
         {},
         65535,
         "debug"},
        {{"-e", "testing", "--log=trace", "--port=1"}, "testing", {}, 1, "trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            ::testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        auto environment = detect(c.args);
        ASSERT_TRUE(environment.has_value()) << environment.error().message;
        EXPECT_EQ(environment->name(), c.env);
        EXPECT_EQ(environment->serveOptions().hostname, c.host);
        EXPECT_EQ(environment->serveOptions().port, c.port);
        EXPECT_EQ(environment->logLevel(), c.log);
    }
}

TEST(ServeCommandLine, MalformedOptionsFailWithAMessage) {
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"--port", "65536"},
             {"--port", "-1"},
             {"--port", "http"},
             {"--port"},
             {"--unknown"},
             {"serve", "serve"},
             {"stop"},
         }) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(args.begin(), args.end())));
        auto environment = detect(args);
        ASSERT_FALSE(environment.has_value());
        EXPECT_NE(environment.error().exitCode, 0);
        EXPECT_FALSE(environment.error().message.empty());
    }
    auto help = detect({"--help"});
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().exitCode, 0);
    EXPECT_NE(help.error().message.find("--hostname"), std::string::npos);
}

TEST(ServeCommandLine, EnvironmentNameFromVariableUnlessGiven) {
    ::setenv("ORV_ENV", "staging", 1);
    EXPECT_EQ(detect({})->name(), "staging");
    EXPECT_EQ(detect({"--env", "production"})->name(), "production");
    ::setenv("ORV_ENV", "", 1);
    EXPECT_EQ(detect({})->name(), "development");
    ::unsetenv("ORV_ENV");
}

TEST(ConsoleLog, BootstrapTakesTheLevelFromTheCommandLine) {
    auto environment = detect({"--log", "WARNING"});
    ASSERT_TRUE(environment.has_value());
    EXPECT_FALSE(http::ConsoleLog::bootstrap(*environment).has_value());
    EXPECT_EQ(http::ConsoleLog::defaultLevel(), http::LogLevel::warning);
    http::Logger logger("test");
    EXPECT_FALSE(logger.isEnabled(http::LogLevel::info));
    EXPECT_TRUE(logger.isEnabled(http::LogLevel::error));

    auto bad = detect({"--log", "verbose"});
    ASSERT_TRUE(bad.has_value());
    auto failure = http::ConsoleLog::bootstrap(*bad);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("verbose"), std::string::npos);
}

TEST(DotEnv, ParsesNamesValuesCommentsAndQuotes) {
    const auto pairs = http::DotEnv::parse("# comment\n"
                                           "\n"
                                           "PLAIN=value\n"
                                           "  SPACED  =  padded value  \n"
                                           "export EXPORTED=1\n"
                                           "DOUBLE=\"a \\\"quoted\\\" #not comment\\n\"\n"
                                           "SINGLE='raw \\n $HOME'\n"
                                           "TRAILING=kept # dropped\n"
                                           "HASH=a#b\n"
                                           "EMPTY=\n"
                                           "EQUALS=a=b\r\n"
                                           "no equals sign\n"
                                           "=nameless\n"
                                           "BAD NAME=x\n"
                                           "UNTERMINATED=\"open\n");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"PLAIN", "value"},
        {"SPACED", "padded value"},
        {"EXPORTED", "1"},
        {"DOUBLE", "a \"quoted\" #not comment\n"},
        {"SINGLE", "raw \\n $HOME"},
        {"TRAILING", "kept"},
        {"HASH", "a#b"},
        {"EMPTY", ""},
        {"EQUALS", "a=b"},
    };
    EXPECT_EQ(pairs, expected);
}

TEST(DotEnv, EnvironmentFileFirstAndSetVariablesAreKept) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("orv-dotenv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".env") << "ORV_T_GENERAL=general\nORV_T_BOTH=general\nORV_T_SET=file\n";
    std::ofstream(dir / ".env.production") << "ORV_T_BOTH=production\n";
    ::unsetenv("ORV_T_GENERAL");
    ::unsetenv("ORV_T_BOTH");
    ::setenv("ORV_T_SET", "process", 1);

    http::DotEnv::loadForEnvironment("production", dir);
    EXPECT_STREQ(std::getenv("ORV_T_GENERAL"), "general");
    EXPECT_STREQ(std::getenv("ORV_T_BOTH"), "production");
    EXPECT_STREQ(std::getenv("ORV_T_SET"), "process");
    // A missing environment file is no error.
    EXPECT_EQ(http::DotEnv::load(dir / ".env.nothing"), 0u);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace orv::test
