// orvane's command line as a shell meets it: wrong usage, the bash completion run by bash
// (commands, options, keep-awake words, media keys, and the remembered servers' names quoted for
// the shell), and the commands and exit statuses of the help, the completion and the manual page
// agreeing.
#include "ServerCache.hpp"

#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ORVANE_PATH
#error "ORVANE_PATH must name the built orvane"
#endif
#ifndef ORVANE_COMPLETION
#error "ORVANE_COMPLETION must name the completion script"
#endif
#ifndef ORVANE_MAN_PAGE
#error "ORVANE_MAN_PAGE must name the manual page"
#endif

namespace {

namespace fs = std::filesystem;
using namespace orv::client;

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/bin/bash", X_OK) != 0)
            GTEST_SKIP() << "no bash";
        fs::create_directories(directory / "bin");
        fs::create_symlink(ORVANE_PATH, directory / "bin" / "orvane");
        std::vector<ServerRecord> remembered;
        for (const char* name : {"Orvane Server", "Orvane Server (lab)", "desk's [old] one"}) {
            ServerRecord record;
            record.name = name;
            record.host = "x.local";
            record.address = "192.0.2.1";
            record.port = static_cast<std::uint16_t>(5154 + remembered.size());
            remembered.push_back(record);
        }
        ASSERT_FALSE(saveCache(directory / "cache" / "orvane" / "servers.json", remembered));
    }

    // Runs a program with a small environment: PATH with orvane, the test's cache. Its
    // standard output, line by line, without empty lines.
    std::vector<std::string> run(std::vector<std::string> arguments) {
        std::vector<std::string> environment{"PATH=" + (directory / "bin").string() +
                                                 ":/usr/bin:/bin",
                                             "XDG_CACHE_HOME=" + (directory / "cache").string()};
        const auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> result;
            for (auto& text : strings)
                result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        int fds[2];
        if (::pipe(fds) != 0)
            return {};
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string output;
        std::array<char, 4096> buffer{};
        for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;)
            output.append(buffer.data(), static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    // The candidates bash offers for the words of a command line, the last being the word
    // completed (as typed, quoting and all).
    std::vector<std::string> complete(const std::vector<std::string>& words) {
        const std::string script =
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); "
            "COMP_CWORD=$(($# - 1)); _orvane; printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::vector<std::string> arguments{"/bin/bash", "-c", script, "completion",
                                           ORVANE_COMPLETION};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return run(arguments);
    }

    orv::test::TemporaryDirectory scratch{"orvane-completion"};
    const fs::path& directory = scratch.path();
};

TEST_F(CommandLineTest, OffersWhatFitsTheWordBeingTyped) {
    using List = std::vector<std::string>;
    const std::pair<List, List> cases[] = {
        {{"orvane", "s"}, {"status", "sleep", "shutdown", "say"}},
        {{"orvane", "p"}, {"pair", "pending"}},
        {{"orvane", "pair", "--"}, {"--code", "--name", "--timeout", "--password-file", "--help"}},
        {{"orvane", "--i"}, {"--insecure-http"}},
        {{"orvane", "--timeout", "5", "re"}, {"reboot"}},
        {{"orvane", "sleep", "Orv"}, {"Orvane\\ Server", "Orvane\\ Server\\ \\(lab\\)"}},
        {{"orvane", "sleep", "Orvane\\ Server\\ \\("}, {"Orvane\\ Server\\ \\(lab\\)"}},
        {{"orvane", "sleep", "\"Orvane Server ("}, {"Orvane\\ Server\\ \\(lab\\)"}},
        {{"orvane", "status", "desk"}, {"desk\\'s\\ \\[old\\]\\ one"}},
        {{"orvane", "sleep", "--d"}, {"--delay"}},
        {{"orvane", "sleep", "--i"}, {"--insecure-http", "--if-idle"}},
        {{"orvane", "say", "--t"}, {"--timeout", "--title"}},
        {{"orvane", "shutdown", "--if-idle", ""}, {}},
        {{"orvane", "say", "--title", "Backup", "desk"}, {"desk\\'s\\ \\[old\\]\\ one"}},
        {{"orvane", "wake", "--w"}, {"--wait", "--wait-limit", "--wireless"}},
        {{"orvane", "media", "desk", "volume-"}, {"volume-up", "volume-down"}},
        {{"orvane", "keepawake", "desk", "f"}, {"forever"}},
        {{"orvane", "list", "--r"}, {"--remembered"}},
        {{"orvane", "lock", "--delay", ""}, {}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        EXPECT_EQ(complete(words), expected);
    }
}

// Every command of `orvane --help` is completed and has its entry in the manual page, whose
// exit statuses are the ones the help names; the page formats without a warning.
TEST_F(CommandLineTest, TheHelpTheCompletionAndTheManualPageAgree) {
    const auto lines = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"});
        return run(arguments);
    };
    std::set<std::string> helpCommands;
    bool inSubcommands = false;
    std::string footer;
    for (const auto& line : lines({ORVANE_PATH, "--help"})) {
        if (line == "Subcommands:") {
            inSubcommands = true;
        } else if (inSubcommands && line.starts_with("  ")) {
            helpCommands.insert(line.substr(2, line.find(' ', 2) - 2));
        } else if (line.starts_with("Exit status:")) {
            footer = line;
        }
    }
    ASSERT_FALSE(helpCommands.empty());

    std::set<std::string> completed;
    for (const auto& candidate : complete({"orvane", ""})) {
        if (!candidate.starts_with("-"))
            completed.insert(candidate);
    }
    EXPECT_EQ(completed, helpCommands);

    std::ifstream in(ORVANE_MAN_PAGE);
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    const auto section = [&page](const std::string& name) {
        const auto start = page.find("\n.SH " + name + "\n");
        const auto end = page.find("\n.SH ", start + 1);
        return start == std::string::npos ? std::string() : page.substr(start, end - start);
    };
    const std::string commands = section("COMMANDS");
    for (const auto& command : helpCommands) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(commands.find("\n.B " + command + "\n") != std::string::npos ||
                    commands.find(" " + command + " ") != std::string::npos ||
                    commands.find(" " + command + "\n") != std::string::npos);
    }
    const std::string statuses = section("EXIT STATUS");
    for (int code = 0; code <= 9; ++code) {
        SCOPED_TRACE(code);
        EXPECT_NE(statuses.find("\n.B " + std::to_string(code) + "\n"), std::string::npos);
        EXPECT_NE(footer.find(std::to_string(code) + " "), std::string::npos) << footer;
    }
    EXPECT_EQ(statuses.find("\n.B 10\n"), std::string::npos);

    if (::access("/usr/bin/groff", X_OK) == 0) {
        EXPECT_EQ(lines({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", ORVANE_MAN_PAGE}),
                  std::vector<std::string>{});
    }

    // Each command's options, as its own --help lists them, are completed after it, stand in
    // its synopsis and are described under OPTIONS; the completion offers nothing else but the
    // options every command takes.
    const std::set<std::string> everywhere{"--timeout", "--password-file", "--insecure-http",
                                           "--help"};
    const std::string synopsis = section("SYNOPSIS");
    const std::string described = section("OPTIONS");
    const auto roff = [](const std::string& option) {
        std::string escaped;
        for (const char c : option)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return escaped;
    };
    for (const auto& command : helpCommands) {
        SCOPED_TRACE(command);
        std::set<std::string> options;
        bool inOptions = false;
        for (const auto& line : lines({ORVANE_PATH, command, "--help"})) {
            if (line == "Options:") {
                inOptions = true;
            } else if (inOptions && line.starts_with("  ")) {
                const auto start = line.find("--");
                options.insert(line.substr(start, line.find(' ', start) - start));
            } else {
                inOptions = false;
            }
        }
        options.erase("--help");
        std::set<std::string> completed;
        for (const auto& candidate : complete({"orvane", command, "--"}))
            completed.insert(candidate);
        // The synopsis lines of this command: the blocks between .br that name it.
        std::string blocks;
        for (std::size_t start = 0; start < synopsis.size();) {
            auto end = synopsis.find("\n.br\n", start);
            if (end == std::string::npos)
                end = synopsis.size();
            const std::string block = synopsis.substr(start, end - start);
            for (const auto& form : {"\n.B " + command + "\n", "\n.BR " + command + " ",
                                     "| " + command + " ", "| " + command + "\n"}) {
                if (block.find(form) != std::string::npos) {
                    blocks += block;
                    break;
                }
            }
            start = end + 1;
        }
        EXPECT_FALSE(blocks.empty()) << "no synopsis line";
        for (const auto& option : options) {
            SCOPED_TRACE(option);
            EXPECT_TRUE(completed.contains(option));
            EXPECT_NE(blocks.find(roff(option)), std::string::npos) << "not in the synopsis";
            EXPECT_NE(described.find(roff(option)), std::string::npos) << "not under OPTIONS";
        }
        for (const auto& option : completed) {
            EXPECT_TRUE(options.contains(option) || everywhere.contains(option))
                << option << " is completed but not an option of " << command;
        }
    }
}

// Each of these is refused before orvane looks at the network.
TEST_F(CommandLineTest, WrongUsageSaysWhatIsWrongAndExitsWithTwo) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "A subcommand is required"},
        {{"sleep"}, "orvane: name at least one SERVER, or --all"},
        {{"sleep", "--all", "desk"}, "orvane: --all drives every paired server: name no SERVER"},
        {{"wake", "desk", "--all"}, "orvane: --all wakes every paired server: name no SERVER"},
        {{"pair"}, "orvane: pair takes one SERVER"},
        {{"pair", "desk", "lab"}, "orvane: pair takes one SERVER"},
        {{"pair", "desk", "--name", "a\tb"}, "orvane: --name: 1 to 64 characters"},
        {{"unpair"}, "orvane: name at least one SERVER"},
        {{"status", "desk:0"}, "orvane: port 0 is not within 1-65535"},
        {{"media", "desk", "loud"},
         "orvane: 'loud' is no media key: play, pause, stop, next, "
         "previous, volume-up, volume-down, mute"},
        // A lone word without --all is the server: what must follow it is missing, whatever
        // the word looks like.
        {{"media", "desk"}, "orvane: the KEY is missing: name it after the SERVER: play, "},
        {{"keepawake", "nca"}, "orvane: the duration is missing: name SECONDS"},
        {{"keepawake", "192.168.1.5"}, "orvane: the duration is missing"},
        {{"keepawake"}, "orvane: name at least one SERVER, or --all, then SECONDS, forever"},
        {{"media"}, "orvane: name at least one SERVER, or --all, then the KEY (play, "},
        {{"keepawake", "--all"}, "orvane: name SECONDS, forever or off"},
        // After other servers, or with --all, the last word is the duration or the KEY.
        {{"keepawake", "desk", "soon"}, "orvane: 'soon' is not a number of seconds"},
        {{"keepawake", "--all", "soon"}, "orvane: 'soon' is not a number of seconds"},
        {{"media", "desk", "lab"}, "orvane: 'lab' is no media key"},
        {{"keepawake", "60"}, "orvane: name at least one SERVER, or --all"},
        {{"sleep", "desk", "--delay", "1x"}, "orvane: --delay: '1x' is not a number of seconds"},
        {{"sleep", "desk", "--if-idle", "-5"},
         "orvane: --if-idle: '-5' is not a number of seconds"},
        {{"say", "desk"}, "orvane: the TEXT is missing: name it after the SERVER"},
        {{"say"}, "orvane: name at least one SERVER, or --all, then the TEXT of the message"},
        {{"say", "--all"}, "orvane: name the TEXT of the message"},
        {{"say", "desk", std::string(1001, 'x')},
         "orvane: Invalid message: longer than 1000 characters"},
        {{"say", "desk", "hi", "--title", ""}, "orvane: Invalid title: empty"},
        {{"say", "desk", "   "}, "orvane: Invalid message: empty"},
        {{"cancel", "7"}, "orvane: an ID names an action of one server: name exactly one SERVER"},
        {{"cancel", "desk", "lab", "7"},
         "orvane: an ID names an action of one server: name exactly one SERVER"},
        {{"cancel", "--all", "7"},
         "orvane: an ID names an action of one server: name exactly one SERVER"},
        {{"pending"}, "orvane: name at least one SERVER, or --all"},
        {{"--timeout", "0", "list"}, "orvane: --timeout: at least 1 second"},
        {{"wake", "desk", "--wait", "--wait-limit", "0"},
         "orvane: --wait-limit: at least 1 second"},
        {{"sleep", "127.0.0.1:9", "--password-file", "/nonexistent/password"},
         "orvane: cannot read the password file /nonexistent/password: No such file or directory"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        std::vector<std::string> command{"/bin/sh", "-c", "\"$@\" 2>&1; echo \"exit $?\"", "sh",
                                         ORVANE_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto lines = run(command);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "exit 2");
        std::string output;
        for (const auto& line : lines)
            output += line + "\n";
        EXPECT_NE(output.find(message), std::string::npos) << output;
    }
    const auto version = run({ORVANE_PATH, "--version"});
    EXPECT_EQ(version, std::vector<std::string>{"orvane (Orvane Server) 2.0.0"});
}

} // namespace
