#include "Orvane.hpp"

#include "HttpExchange.hpp"
#include "Password.hpp"
#include "Requests.hpp"
#include "ServerArgument.hpp"
#include "ServerCache.hpp"
#include "ServerTable.hpp"
#include "ServiceBrowser.hpp"
#include "Targets.hpp"
#include "WakeOnLan.hpp"

#include <OrvaneShared/Constants.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace orv::client {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* exitStatusText =
    "Exit status: 0 success, 1 failure, 2 wrong usage, 3 a server did not answer, "
    "4 password missing or wrong (401), 5 too many wrong passwords (429), "
    "6 unavailable, e.g. nobody at the screen (503), 7 server not found, "
    "8 declined because somebody uses the computer (--if-idle, 409). "
    "With several servers, the status of the first line that is not a success.";

void warn(const std::string& text) {
    std::cerr << "orvane: " << text << '\n';
}

int fail(ExitCode code, const std::string& text) {
    warn(text);
    return static_cast<int>(code);
}

// The remembered servers of this user, and the one way to add what a browse saw.
class Memory {
public:
    Memory() : path_(cacheFilePath(processEnvironment())) {
        if (!path_)
            return;
        auto content = loadCache(*path_);
        servers_ = std::move(content.servers);
        if (!content.problem.empty())
            warn("ignoring the remembered servers: " + content.problem);
    }

    const std::vector<ServerRecord>& servers() const { return servers_; }

    void remember(const std::vector<ServerRecord>& seen) {
        if (seen.empty())
            return;
        servers_ = mergeSeen(std::move(servers_), seen);
        if (!path_) {
            warn("cannot remember the servers: no home directory and no XDG_CACHE_HOME");
        } else if (const auto error = saveCache(*path_, servers_)) {
            warn("cannot remember the servers in " + path_->string() + ": " + error.message());
        }
    }

private:
    std::optional<std::filesystem::path> path_;
    std::vector<ServerRecord> servers_;
};

struct Options {
    std::string timeoutText = "3";
    std::optional<std::string> passwordFile;
    std::vector<std::string> servers; // the positional arguments of the command
    bool all = false;
    bool json = false;
    bool remembered = false;
    bool namesOnly = false;
    std::optional<std::string> delayText;
    std::optional<std::string> ifIdleText;
    std::optional<std::string> title;
    bool wait = false;
    std::string waitLimitText = "120";
    bool wireless = false;

    std::chrono::milliseconds timeout{3s};
};

// The SERVER arguments, or --all (`allMeans` says what it means for the command) instead.
std::expected<std::vector<ServerArgument>, std::string>
parseArguments(const std::vector<std::string>& texts, bool all, const std::string& allMeans) {
    if (all && !texts.empty())
        return std::unexpected("--all " + allMeans + ": name no SERVER");
    if (!all && texts.empty())
        return std::unexpected(std::string("name at least one SERVER, or --all"));
    std::vector<ServerArgument> arguments;
    for (const auto& text : texts) {
        auto argument = parseServerArgument(text);
        if (!argument)
            return std::unexpected(argument.error());
        arguments.push_back(std::move(*argument));
    }
    return arguments;
}

std::expected<std::chrono::milliseconds, std::string> positiveSeconds(const std::string& text,
                                                                      const char* option) {
    const auto seconds = parseSeconds(text);
    if (!seconds)
        return std::unexpected(std::string(option) + ": " + seconds.error());
    if (*seconds < 1)
        return std::unexpected(std::string(option) + ": at least 1 second");
    return std::chrono::milliseconds(std::chrono::seconds(*seconds));
}

std::string secondsText(std::chrono::milliseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}

// ---------------------------------------------------------------------------------------------
// orvane list

int listServers(const Options& options) {
    Memory memory;
    std::vector<ServerRecord> servers;
    if (options.remembered) {
        servers = memory.servers();
    } else {
        auto seen = browseServers(options.timeout);
        if (!seen)
            return fail(ExitCode::failure, seen.error());
        memory.remember(*seen);
        servers = std::move(*seen);
    }
    if (options.json) {
        std::cout << formatServerJson(servers);
    } else if (options.namesOnly) {
        for (const auto& server : servers)
            std::cout << printable(server.name) << '\n';
    } else if (servers.empty()) {
        warn(options.remembered ? std::string("no servers remembered")
                                : "no servers found within " + secondsText(options.timeout));
    } else {
        std::cout << formatServerTable(servers);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// orvane status|info|lock|sleep|shutdown|reboot|keepawake|media

int drive(const Command& command, const std::vector<std::string>& serverTexts,
          const Options& options) {
    const auto arguments = parseArguments(serverTexts, options.all, "drives every server found");
    if (!arguments)
        return fail(ExitCode::usage, arguments.error());

    const auto requests = command.requests();
    std::optional<std::string> password;
    if (std::any_of(requests.begin(), requests.end(),
                    [](const auto& r) { return r.needsPassword; })) {
        auto loaded = loadPassword(options.passwordFile, processEnvironment());
        if (!loaded)
            return fail(ExitCode::usage, loaded.error());
        password = std::move(*loaded);
    }

    Memory memory;
    std::vector<ServerRecord> seen;
    const bool anyName = std::any_of(arguments->begin(), arguments->end(), [](const auto& a) {
        return a.kind == ServerArgument::Kind::name;
    });
    if (options.all || anyName) {
        auto browsed = browseServers(options.timeout);
        if (browsed) {
            seen = std::move(*browsed);
            memory.remember(seen);
        } else if (options.all) {
            return fail(ExitCode::failure, browsed.error());
        } else {
            warn(browsed.error() + "; using the remembered servers");
        }
    }
    const auto targets =
        options.all ? allTargets(seen) : resolveTargets(*arguments, seen, memory.servers());
    if (targets.empty())
        return fail(ExitCode::notFound, "no servers found within " + secondsText(options.timeout));

    std::vector<HttpJob> jobs;
    for (const auto& target : targets) {
        if (!target.problem)
            jobs.push_back({target.host, target.port, requests, password});
    }
    HttpTimeouts timeouts;
    timeouts.connect = options.timeout;
    const auto results = runHttpJobs(jobs, timeouts);

    std::vector<Outcome> outcomes;
    auto result = results.begin();
    for (const auto& target : targets) {
        Outcome outcome;
        if (target.problem) {
            outcome = *target.problem;
        } else if (result->answers.empty() && result->lookupFailed) {
            outcome = {ExitCode::notFound,
                       "not found (not seen on the network, not remembered, and no such host)"};
        } else if (result->answers.empty()) {
            outcome = {ExitCode::noAnswer, "no answer from " +
                                               hostAndPort(target.host, target.port) + " (" +
                                               result->noAnswer + ")"};
        } else {
            outcome = interpretAnswers(command, result->answers, password.has_value());
        }
        if (!target.problem)
            ++result;
        std::cout << resultLine(target.label, outcome) << '\n';
        outcomes.push_back(std::move(outcome));
    }
    return static_cast<int>(overallExitCode(outcomes));
}

// ---------------------------------------------------------------------------------------------
// orvane wake

std::string listText(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Asks every plan's servers whether they are up, once a second, until each answered or the
// limit passed; the time each took (no value: no answer).
std::vector<std::optional<std::chrono::seconds>> waitUntilUp(const std::vector<WakePlan>& plans,
                                                             std::chrono::milliseconds limit) {
    std::vector<std::optional<std::chrono::seconds>> upAfter(plans.size());
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto start = Clock::now();
    const auto pendingCount = [&] {
        std::size_t count = 0;
        for (std::size_t i = 0; i < plans.size(); ++i)
            count += !plans[i].problem && !upAfter[i];
        return count;
    };
    if (!terminal)
        std::cerr << "orvane: waiting up to " << secondsText(limit) << " for " << pendingCount()
                  << " server(s) to answer" << std::endl;
    HttpTimeouts timeouts{1s, 2s};
    const Command status(Command::Kind::status);
    const std::vector<ApiRequest> probe{status.requests().front()};
    while (pendingCount() > 0 && Clock::now() - start < limit) {
        const auto round = Clock::now();
        std::vector<HttpJob> jobs;
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (plans[i].problem || upAfter[i])
                continue;
            for (const auto& [address, port] : plans[i].apis) {
                jobs.push_back({address, port, probe, std::nullopt});
                owners.push_back(i);
            }
        }
        const auto results = runHttpJobs(jobs, timeouts);
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
        for (std::size_t j = 0; j < results.size(); ++j) {
            if (!upAfter[owners[j]] && !results[j].answers.empty() &&
                results[j].answers.front().status == 200)
                upAfter[owners[j]] = elapsed;
        }
        if (terminal)
            std::cerr << "\rorvane: waiting for " << pendingCount()
                      << " server(s) to answer: " << elapsed.count() << " s " << std::flush;
        std::this_thread::sleep_until(round + 1s);
    }
    if (terminal)
        std::cerr << "\r\033[K" << std::flush;
    return upAfter;
}

int wake(const std::vector<std::string>& serverTexts, const Options& options) {
    const auto arguments =
        parseArguments(serverTexts, options.all, "wakes every server remembered");
    if (!arguments)
        return fail(ExitCode::usage, arguments.error());
    std::chrono::milliseconds waitLimit{};
    if (options.wait) {
        const auto limit = positiveSeconds(options.waitLimitText, "--wait-limit");
        if (!limit)
            return fail(ExitCode::usage, limit.error());
        waitLimit = *limit;
    }

    const Memory memory;
    std::vector<WakePlan> plans;
    if (options.all) {
        for (const auto& server : memory.servers())
            plans.push_back(planWake(server.name, {server}, options.wireless));
        if (plans.empty())
            return fail(ExitCode::notFound,
                        "no servers remembered (run 'orvane list' once while they are awake)");
    } else {
        for (const auto& argument : *arguments)
            plans.push_back(planWake(argument, memory.servers(), options.wireless));
    }

    const auto broadcasts = broadcastAddresses(localIPv4Addresses());
    std::vector<Outcome> outcomes;
    for (auto& plan : plans) {
        if (plan.problem) {
            outcomes.push_back(*plan.problem);
            continue;
        }
        std::vector<std::string> destinations = broadcasts;
        for (const auto& address : plan.lastAddresses) {
            if (std::find(destinations.begin(), destinations.end(), address) == destinations.end())
                destinations.push_back(address);
        }
        const auto report = sendMagicPackets(plan.macs, destinations);
        std::vector<std::string> macs;
        for (const auto& mac : plan.macs)
            macs.push_back(formatMacAddress(mac));
        Outcome outcome{ExitCode::success, "magic packets for " + listText(macs) + " sent to " +
                                               listText(destinations)};
        if (report.packetsSent == 0) {
            outcome = {ExitCode::failure,
                       "could not send magic packets: " + listText(report.problems)};
            plan.problem = outcome; // nothing to wait for
        } else if (!report.problems.empty()) {
            outcome.text += " (not sent: " + listText(report.problems) + ")";
        }
        outcomes.push_back(std::move(outcome));
    }

    if (options.wait) {
        const auto upAfter = waitUntilUp(plans, waitLimit);
        for (std::size_t i = 0; i < plans.size(); ++i) {
            if (plans[i].problem)
                continue;
            if (upAfter[i]) {
                outcomes[i].text += "; up after " + std::to_string(upAfter[i]->count()) + " s";
            } else {
                outcomes[i].code = ExitCode::noAnswer;
                outcomes[i].text += "; no answer within " + secondsText(waitLimit);
            }
        }
    }
    for (std::size_t i = 0; i < plans.size(); ++i)
        std::cout << resultLine(plans[i].label, outcomes[i]) << '\n';
    return static_cast<int>(overallExitCode(outcomes));
}

// ---------------------------------------------------------------------------------------------
// The command line.

CLI::App* addServerCommand(CLI::App& app, const std::string& name, const std::string& description,
                           Options& options,
                           const std::string& positional =
                               "Servers: instance names, host names, addresses or ADDRESS:PORT") {
    CLI::App* command = app.add_subcommand(name, description);
    command->fallthrough();
    command->add_option("SERVER", options.servers, positional)->type_name("");
    command->add_flag("--all", options.all, "Every server found on the network");
    return command;
}

} // namespace

int runOrvane(int argc, char** argv) {
    Options options;
    CLI::App app{"Find, drive and wake Orvane servers on the local network.", "orvane"};
    app.set_version_flag("--version", AppConstants::versionText("orvane"));
    app.add_option("--timeout", options.timeoutText,
                   "Seconds to browse the network and to wait for a server to accept a "
                   "connection (default 3)")
        ->type_name("S");
    app.add_option("--password-file", options.passwordFile,
                   "Read the API password from the first line of this file ('-': standard "
                   "input); otherwise it comes from ORVANE_PASSWORD")
        ->type_name("FILE");
    app.require_subcommand(1);
    app.footer(exitStatusText);

    CLI::App* list =
        app.add_subcommand("list", "Find the servers on the network and remember them");
    list->fallthrough();
    list->add_flag("--json", options.json, "JSON instead of a table");
    list->add_flag("--names", options.namesOnly, "Only the instance names, one per line");
    list->add_flag("--remembered", options.remembered,
                   "The servers remembered from earlier lists instead of browsing");

    struct Driven {
        CLI::App* command;
        Command what;
    };
    std::vector<Driven> driven{
        {addServerCommand(app, "status",
                          "Whether each server answers, its version, and who is at the screen",
                          options),
         Command(Command::Kind::status)},
        {addServerCommand(app, "info",
                          "Battery and keep-awake state, the power action due next, and who is "
                          "at the screen",
                          options),
         Command(Command::Kind::info)},
    };
    for (const auto& [name, action, description] :
         {std::tuple{"lock", PowerAction::lock, "Lock the screen"},
          std::tuple{"sleep", PowerAction::sleep, "Put the computer to sleep"},
          std::tuple{"shutdown", PowerAction::shutdown, "Shut the computer down"},
          std::tuple{"reboot", PowerAction::reboot, "Restart the computer"}}) {
        CLI::App* command = addServerCommand(app, name, description, options);
        command
            ->add_option("--delay", options.delayText,
                         "Do it after this many seconds (90, 90s, 15m, 2h, 1d)")
            ->type_name("S");
        command
            ->add_option("--if-idle", options.ifIdleText,
                         "Only if nobody has used the computer for this long (90, 15m, 2h) "
                         "when it is due; otherwise it is declined")
            ->type_name("S");
        Command what(Command::Kind::power);
        what.action = action;
        driven.push_back({command, what});
    }
    driven.push_back({addServerCommand(app, "keepawake",
                                       "Keep the computer awake for SECONDS (90, 15m, 2h, ...), "
                                       "forever, or switch it off",
                                       options,
                                       "Servers (instance names, host names, addresses or "
                                       "ADDRESS:PORT), then SECONDS, forever or off"),
                      Command(Command::Kind::keepAwake)});
    std::string keys;
    for (const MediaKey key : MediaKey::allCases)
        keys += (keys.empty() ? "" : ", ") + std::string(key.rawValue());
    driven.push_back({addServerCommand(app, "media", "Press a media key: " + keys, options,
                                       "Servers (instance names, host names, addresses or "
                                       "ADDRESS:PORT), then the KEY"),
                      Command(Command::Kind::media)});

    CLI::App* sayCommand =
        addServerCommand(app, "say", "Show a message to the person at the screen", options,
                         "Servers (instance names, host names, addresses or "
                         "ADDRESS:PORT), then the TEXT");
    sayCommand
        ->add_option("--title", options.title,
                     "The message's title (default: \"Message from\" and this computer's "
                     "address)")
        ->type_name("TEXT");
    driven.push_back({sayCommand, Command(Command::Kind::say)});

    driven.push_back({addServerCommand(app, "pending",
                                       "The power actions that wait for their time (or for an "
                                       "upgrade to end), with their IDs",
                                       options),
                      Command(Command::Kind::pending)});
    driven.push_back(
        {addServerCommand(app, "cancel", "Cancel the pending power action with ID, or all of them",
                          options,
                          "Servers (instance names, host names, addresses or "
                          "ADDRESS:PORT), then optionally the ID of one action "
                          "(as orvane pending shows it)"),
         Command(Command::Kind::cancel)});

    CLI::App* wakeCommand = addServerCommand(
        app, "wake", "Wake sleeping servers with Wake-on-LAN (their remembered MAC addresses)",
        options);
    wakeCommand->add_flag("--wait", options.wait,
                          "Then wait until each server answers, showing how long it has been");
    wakeCommand
        ->add_option("--wait-limit", options.waitLimitText,
                     "How long --wait waits, in seconds (default 120)")
        ->type_name("S");
    wakeCommand->add_flag("--wireless", options.wireless,
                          "Also send to wireless interfaces (few wake from Wi-Fi)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : static_cast<int>(ExitCode::usage);
    }

    const auto timeout = positiveSeconds(options.timeoutText, "--timeout");
    if (!timeout)
        return fail(ExitCode::usage, timeout.error());
    options.timeout = *timeout;

    if (list->parsed())
        return listServers(options);
    if (wakeCommand->parsed())
        return wake(options.servers, options);

    for (auto& [command, what] : driven) {
        if (!command->parsed())
            continue;
        std::vector<std::string> servers = options.servers;
        if (what.kind == Command::Kind::say) {
            // The last word is the TEXT, after the servers.
            if (servers.empty())
                return fail(ExitCode::usage,
                            std::string("name ") +
                                (options.all ? "" : "at least one SERVER, or --all, then ") +
                                "the TEXT of the message");
            if (servers.size() == 1 && !options.all)
                return fail(ExitCode::usage, "the TEXT is missing: name it after the SERVER");
            std::string text = servers.back();
            servers.pop_back();
            if (const auto problem = messageProblem(text, options.title))
                return fail(ExitCode::usage, *problem);
            what.messageText = std::move(text);
            what.messageTitle = options.title;
        }
        if (what.kind == Command::Kind::keepAwake || what.kind == Command::Kind::media) {
            // The last word is the KEY or the duration, after the servers.
            const bool media = what.kind == Command::Kind::media;
            const std::string wanted =
                media ? "the KEY (" + keys + ")" : std::string("SECONDS, forever or off");
            if (servers.empty()) {
                const std::string before =
                    options.all ? "" : "at least one SERVER, or --all, then ";
                return fail(ExitCode::usage, "name " + before + wanted);
            }
            const std::string last = servers.back();
            servers.pop_back();
            // A single word that is neither, without --all, is a SERVER: what follows it is
            // missing, whatever the word looks like.
            const bool missing = servers.empty() && !options.all;
            if (media) {
                what.mediaKey = MediaKey::fromRawValue(last);
                if (!what.mediaKey)
                    return fail(ExitCode::usage,
                                missing ? "the KEY is missing: name it after the SERVER: " + keys
                                        : "'" + last + "' is no media key: " + keys);
            } else {
                const auto mode = parseKeepAwake(last);
                if (!mode)
                    return fail(ExitCode::usage, missing ? "the duration is missing: name "
                                                           "SECONDS (like 90, 15m or 2h), forever "
                                                           "or off after the SERVER"
                                                         : mode.error());
                what.keepAwake = *mode;
            }
        }
        if (what.kind == Command::Kind::cancel && !servers.empty()) {
            // A last word of digits is the ID of the action; IDs are the server's own.
            if (const auto id = parseActionId(servers.back())) {
                servers.pop_back();
                if (options.all || servers.size() != 1)
                    return fail(ExitCode::usage,
                                "an ID names an action of one server: name exactly one SERVER "
                                "before it");
                what.cancelId = *id;
            }
        }
        if (what.kind == Command::Kind::power && options.delayText) {
            const auto delay = parseSeconds(*options.delayText);
            if (!delay)
                return fail(ExitCode::usage, "--delay: " + delay.error());
            what.delaySeconds = *delay;
        }
        if (what.kind == Command::Kind::power && options.ifIdleText) {
            const auto idle = parseSeconds(*options.ifIdleText);
            if (!idle)
                return fail(ExitCode::usage, "--if-idle: " + idle.error());
            what.ifIdleSeconds = *idle;
        }
        return drive(what, servers, options);
    }
    return fail(ExitCode::usage, "name a command (orvane --help)");
}

} // namespace orv::client
