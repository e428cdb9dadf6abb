#include "Orvane.hpp"

#include "HttpExchange.hpp"
#include "Pairings.hpp"
#include "Password.hpp"
#include "Requests.hpp"
#include "ServerArgument.hpp"
#include "ServerCache.hpp"
#include "ServerTable.hpp"
#include "ServiceBrowser.hpp"
#include "Targets.hpp"
#include "TerminalText.hpp"
#include "WakeOnLan.hpp"

#include <OrvaneShared/APIModels.hpp>
#include <OrvaneShared/Constants.hpp>
#include <OrvaneShared/DeviceTokenRecords.hpp>
#include <OrvaneShared/PasswordInput.hpp>

#include <CLI/CLI.hpp>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace orv::client {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* exitStatusText =
    "Exit status: 0 success, 1 failure, 2 wrong usage, 3 a server did not answer, "
    "4 password missing or wrong, or the token no longer valid (401), 5 too many wrong "
    "passwords (429), 6 unavailable, e.g. nobody at the screen (503), 7 server not found, "
    "8 declined because somebody uses the computer (--if-idle, 409), 9 the server did not "
    "prove its key (nothing was sent to it). "
    "With several servers, the status of the first line that is not a success.";

void warn(const std::string& text) {
    std::cerr << "orvane: " << printable(text) << '\n';
}

int fail(ExitCode code, const std::string& text) {
    warn(text);
    return static_cast<int>(code);
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What orvane knows of servers in one run: the pairings, the remembered sightings, and what a
// browse of this run saw; the one way to change and keep them.
class Knowledge {
public:
    Knowledge()
        : cachePath_(cacheFilePath(processEnvironment())),
          pairingsPath_(pairingsFilePath(processEnvironment())) {
        if (cachePath_) {
            auto content = loadCache(*cachePath_);
            remembered_ = std::move(content.servers);
            if (!content.problem.empty())
                warn("ignoring the remembered servers: " + content.problem);
        }
        if (pairingsPath_) {
            auto content = loadPairings(*pairingsPath_);
            paired_ = std::move(content.servers);
            if (!content.problem.empty())
                warn("the paired servers could not be read: " + content.problem);
        }
    }

    const std::vector<PairedServer>& paired() const { return paired_; }
    const std::vector<ServerRecord>& remembered() const { return remembered_; }
    bool browsed() const { return browsed_; }
    std::vector<KnownServer> known() const { return knownServers(paired_, remembered_, fresh_); }
    std::vector<KnownServer> pairedOnly() const { return knownServers(paired_, {}, {}); }

    // Browses for at most `limit` and remembers what it saw.
    std::expected<void, std::string> browse(std::chrono::milliseconds limit) {
        browsed_ = true;
        auto seen = browseServers(limit);
        if (!seen)
            return std::unexpected(seen.error());
        fresh_ = std::move(*seen);
        if (fresh_.empty())
            return {};
        remembered_ = mergeSeen(std::move(remembered_), fresh_, secondsNow());
        if (!cachePath_)
            warn("cannot remember the servers: no home directory and no XDG_CACHE_HOME");
        else if (const auto error = saveCache(*cachePath_, remembered_))
            warn("cannot remember the servers in " + cachePath_->string() + ": " + error.message());
        return {};
    }

    const std::vector<ServerRecord>& fresh() const { return fresh_; }

    void update(std::size_t pairing, ServerRecord record) {
        if (paired_[pairing].record != record) {
            paired_[pairing].record = std::move(record);
            pairingsChanged_ = true;
        }
    }
    void pair(PairedServer server) {
        std::erase_if(paired_,
                      [&](const auto& p) { return p.record.tlsfp == server.record.tlsfp; });
        paired_.push_back(std::move(server));
        pairingsChanged_ = true;
    }
    void unpair(std::size_t pairing) {
        paired_.erase(paired_.begin() + static_cast<std::ptrdiff_t>(pairing));
        pairingsChanged_ = true;
    }

    // Writes the pairings when they changed; false (with a warning) when that failed.
    bool savePairings() {
        if (!pairingsChanged_)
            return true;
        if (!pairingsPath_) {
            warn("cannot keep the pairings: no home directory and no XDG_CONFIG_HOME");
            return false;
        }
        if (const auto error = client::savePairings(*pairingsPath_, paired_)) {
            warn("cannot keep the pairings in " + pairingsPath_->string() + ": " + error.message());
            return false;
        }
        pairingsChanged_ = false;
        return true;
    }

private:
    std::optional<std::filesystem::path> cachePath_;
    std::optional<std::filesystem::path> pairingsPath_;
    std::vector<ServerRecord> remembered_;
    std::vector<ServerRecord> fresh_;
    std::vector<PairedServer> paired_;
    bool browsed_ = false;
    bool pairingsChanged_ = false;
};

struct Options {
    std::string timeoutText = "3";
    std::optional<std::string> passwordFile;
    std::vector<std::string> servers; // the positional arguments of the command
    bool all = false;
    bool json = false;
    bool remembered = false;
    bool namesOnly = false;
    bool insecureHttp = false;
    std::optional<std::string> delayText;
    std::optional<std::string> ifIdleText;
    std::optional<std::string> title;
    bool wait = false;
    std::string waitLimitText = "120";
    bool wireless = false;
    std::optional<std::string> code;
    std::optional<std::string> deviceName;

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

std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(100),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

HttpJob jobFor(const Target& target, std::vector<ApiRequest> requests) {
    return {target.place.first, target.place.second, std::move(requests),
            target.credential,  target.tls,          target.alternatives};
}

// A job's failure to reach its server, as a result line.
Outcome unreached(const Target& target, const HttpJobResult& result) {
    if (result.wrongKey)
        return {ExitCode::wrongKey, "refused: " + result.noAnswer};
    if (result.lookupFailed)
        return {ExitCode::notFound, "not found (no such host: " + result.noAnswer + ")"};
    return {ExitCode::noAnswer, "no answer from " +
                                    hostAndPort(target.place.first, target.place.second) + " (" +
                                    result.noAnswer + ")"};
}

// Whether a job failed before anything of its requests went out, so that trying the server
// elsewhere cannot carry anything out twice.
bool untried(const HttpJobResult& result) {
    return result.answers.empty() && !result.requestSent;
}

// A paired server answered at a place a fresh advertisement named: it proved that record.
void learnFromAnswer(Knowledge& knowledge, const std::vector<KnownServer>& known,
                     const Target& target, const HttpJobResult& result) {
    if (!target.paired || !target.server || !result.answeredAt || result.answers.empty())
        return;
    const auto seen = provenRecord(known[*target.server], *result.answeredAt);
    if (!seen)
        return;
    knowledge.update(*target.paired,
                     updatedRecord(knowledge.paired()[*target.paired].record, known[*target.server],
                                   *seen, utcTimestampNow()));
}

Credential credentialOf(const Target& target, const std::vector<PairedServer>& paired) {
    if (target.paired && paired[*target.paired].token)
        return Credential::token;
    if (target.credential)
        return Credential::password;
    if (target.tls && !target.paired)
        return Credential::notPaired;
    return Credential::none;
}

// ---------------------------------------------------------------------------------------------
// orvane list

int listServers(const Options& options) {
    Knowledge knowledge;
    std::vector<ListedServer> listed;
    if (options.remembered) {
        for (const auto& server : knowledge.known()) {
            const Trust trust = server.paired        ? Trust::paired
                                : server.pin.empty() ? Trust::noTls
                                                     : Trust::notPaired;
            listed.push_back({server.records.front(), trust});
        }
    } else {
        if (auto browsed = knowledge.browse(options.timeout); !browsed)
            return fail(ExitCode::failure, browsed.error());
        const auto known = knowledge.known();
        // Each advertisement of a paired server's key proves it or not.
        std::vector<std::size_t> owners;
        std::vector<HttpJob> probes;
        for (const auto& record : knowledge.fresh()) {
            owners.push_back(known.size());
            for (std::size_t i = 0; i < known.size(); ++i) {
                if (known[i].paired && known[i].pin == record.tlsfp)
                    owners.back() = i;
            }
            if (owners.back() < known.size())
                probes.push_back({record.address,
                                  record.port,
                                  {{"GET", "/info/status", std::nullopt, false}},
                                  std::nullopt,
                                  TlsPolicy{KeyPin::parse(record.tlsfp)},
                                  {}});
        }
        const auto results = runHttpJobs(probes, HttpTimeouts{options.timeout, options.timeout});
        auto result = results.begin();
        for (std::size_t f = 0; f < knowledge.fresh().size(); ++f) {
            const auto& record = knowledge.fresh()[f];
            Trust trust = record.tlsfp.empty() ? Trust::noTls : Trust::notPaired;
            if (owners[f] < known.size()) {
                const bool proven = !result->answers.empty();
                trust = proven ? Trust::paired : Trust::wrongKey;
                if (proven) {
                    Target target;
                    target.paired = known[owners[f]].paired;
                    target.server = owners[f];
                    learnFromAnswer(knowledge, known, target, *result);
                }
                ++result;
            }
            listed.push_back({record, trust});
        }
        knowledge.savePairings();
    }
    if (options.json) {
        std::cout << formatServerJson(listed);
    } else if (options.namesOnly) {
        for (const auto& server : listed)
            std::cout << printable(server.record.name) << '\n';
    } else if (listed.empty()) {
        warn(options.remembered ? std::string("no servers paired or remembered")
                                : "no servers found within " + secondsText(options.timeout));
    } else {
        std::cout << formatServerTable(listed);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// orvane status|info|lock|sleep|shutdown|reboot|keepawake|media|pending|cancel

int drive(const Command& command, const std::vector<std::string>& serverTexts,
          const Options& options) {
    const auto start = Clock::now();
    const auto arguments = parseArguments(serverTexts, options.all, "drives every paired server");
    if (!arguments)
        return fail(ExitCode::usage, arguments.error());

    const auto requests = command.requests();
    TargetOptions targetOptions;
    targetOptions.insecureHttp = options.insecureHttp;
    if (std::any_of(requests.begin(), requests.end(),
                    [](const auto& r) { return r.needsPassword; })) {
        auto loaded = loadPassword(options.passwordFile, processEnvironment());
        if (!loaded)
            return fail(ExitCode::usage, loaded.error());
        targetOptions.password = std::move(*loaded);
    }

    Knowledge knowledge;
    auto known = knowledge.known();
    const std::size_t count = options.all ? knowledge.paired().size() : arguments->size();
    if (count == 0)
        return fail(ExitCode::notFound, "no servers paired (orvane pair SERVER)");
    const auto makeTarget = [&](std::size_t i) {
        if (options.all)
            return pairedTarget(i, known, knowledge.paired(), targetOptions);
        const auto& argument = (*arguments)[i];
        return targetFor(argument, resolve(argument, known), known, knowledge.paired(),
                         targetOptions);
    };
    std::vector<Target> targets;
    for (std::size_t i = 0; i < count; ++i)
        targets.push_back(makeTarget(i));

    // First where each server was last seen, with half the time to reach it; a browse, in what
    // is left of the time, only for what did not answer there as that server.
    const auto run = [&](const std::vector<std::size_t>& which, std::chrono::milliseconds connect,
                         std::vector<HttpJobResult>& results) {
        std::vector<HttpJob> jobs;
        for (const auto i : which)
            jobs.push_back(jobFor(targets[i], requests));
        HttpTimeouts timeouts;
        timeouts.connect = connect;
        const auto done = runHttpJobs(jobs, timeouts);
        for (std::size_t j = 0; j < which.size(); ++j) {
            results[which[j]] = done[j];
            learnFromAnswer(knowledge, known, targets[which[j]], done[j]);
        }
    };
    std::vector<HttpJobResult> results(targets.size());
    std::vector<std::size_t> first;
    std::vector<std::size_t> again;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool unknown = targets[i].problem && targets[i].problem->code == ExitCode::notFound;
        if (!targets[i].problem)
            first.push_back(i);
        else if (unknown)
            again.push_back(i);
    }
    run(first, options.timeout / 2, results);
    for (const auto i : first) {
        if (untried(results[i]) && targets[i].tls)
            again.push_back(i);
    }
    if (!again.empty()) {
        if (auto browsed = knowledge.browse(left(start + options.timeout)); !browsed)
            warn(browsed.error() + "; using what is paired and remembered");
        known = knowledge.known();
        std::vector<std::size_t> second;
        for (const auto i : again) {
            const Target before = targets[i];
            targets[i] = makeTarget(i);
            if (before.problem) {
                second.push_back(i);
                continue;
            }
            // Only places the first attempt did not try, of those the browse saw.
            std::vector<Endpoint> places{targets[i].place};
            places.insert(places.end(), targets[i].alternatives.begin(),
                          targets[i].alternatives.end());
            std::erase(places, before.place);
            if (targets[i].problem || places.empty()) {
                targets[i] = before; // nowhere else to look: its first result stands
                continue;
            }
            targets[i].place = places.front();
            targets[i].alternatives.assign(places.begin() + 1, places.end());
            second.push_back(i);
        }
        std::erase_if(second, [&](std::size_t i) { return targets[i].problem.has_value(); });
        run(second, options.timeout / 2, results);
    }
    knowledge.savePairings();

    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& target = targets[i];
        Outcome outcome;
        if (target.problem)
            outcome = *target.problem;
        else if (results[i].answers.empty())
            outcome = unreached(target, results[i]);
        else
            outcome = interpretAnswers(command, results[i].answers,
                                       credentialOf(target, knowledge.paired()));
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

// Asks every plan's server whether it is up, over TLS with its pinned key, once a second, until
// each answered or the limit passed; the time each took (no value: no answer). An answer from
// anything that does not prove the key does not count.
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
            jobs.push_back({plans[i].api.first,
                            plans[i].api.second,
                            probe,
                            std::nullopt,
                            TlsPolicy{plans[i].pin},
                            {}});
            owners.push_back(i);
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
    const auto arguments = parseArguments(serverTexts, options.all, "wakes every paired server");
    if (!arguments)
        return fail(ExitCode::usage, arguments.error());
    std::chrono::milliseconds waitLimit{};
    if (options.wait) {
        const auto limit = positiveSeconds(options.waitLimitText, "--wait-limit");
        if (!limit)
            return fail(ExitCode::usage, limit.error());
        waitLimit = *limit;
    }

    // Only the MAC addresses of paired servers, as they proved them: nothing an advertisement
    // alone says.
    const Knowledge knowledge;
    const auto& paired = knowledge.paired();
    std::vector<WakePlan> plans;
    if (options.all) {
        for (const auto& server : paired)
            plans.push_back(planWake(server.record.name, server, options.wireless));
        if (plans.empty())
            return fail(ExitCode::notFound,
                        "no servers paired (orvane pair SERVER while it is awake)");
    } else {
        const auto known = knowledge.pairedOnly();
        for (const auto& argument : *arguments) {
            const auto resolution = resolve(argument, known);
            if (resolution.kind == Resolution::Kind::one) {
                plans.push_back(planWake(argument.typed, paired[*known[resolution.server].paired],
                                         options.wireless));
                continue;
            }
            WakePlan plan;
            plan.label = argument.typed;
            plan.problem = resolution.kind == Resolution::Kind::ambiguous
                               ? ambiguous(known, resolution.candidates)
                               : Outcome{ExitCode::notFound,
                                         "not paired (wake uses the MAC addresses of paired "
                                         "servers only: orvane pair it once while it is awake)"};
            plans.push_back(std::move(plan));
        }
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
// orvane pair, orvane unpair

// "3f2a91c05b7ed41c", whatever dashes, spaces and letter case the person typed.
std::string normalizedCode(std::string_view text) {
    std::string code;
    for (const char c : text) {
        if (c != '-' && c != ' ')
            code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return code;
}

// "alice@laptop": who pairs, from where.
std::string defaultDeviceName() {
    std::string user = "orvane";
    if (const char* name = std::getenv("USER"); name && *name)
        user = name;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string name = user + "@" + host;
    if (name.size() > DeviceTokenRecords::maxNameLength)
        name.resize(DeviceTokenRecords::maxNameLength);
    return DeviceTokenRecords::isValidName(name) ? name : std::string("orvane");
}

bool hasTerminal() {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    ::close(tty);
    return true;
}

struct TokenAnswer {
    ExitCode code = ExitCode::success;
    std::optional<std::string> token; // none with success: the server has no password
    std::string problem;
};

TokenAnswer askForToken(const Endpoint& place, const KeyPin& pin,
                        const std::optional<std::string>& password, const std::string& deviceName,
                        const Options& options) {
    const HttpJob job{
        place.first,
        place.second,
        {{"POST", "/control/tokens",
          APIJSON::encoder().encodeValue(DeviceTokenRequest(deviceName).toJSON()), true}},
        password,
        TlsPolicy{pin},
        {}};
    HttpTimeouts timeouts;
    timeouts.connect = options.timeout;
    const auto result = runHttpJobs({job}, timeouts).front();
    if (result.answers.empty()) {
        Target target;
        target.place = place;
        const auto reached = unreached(target, result);
        return {reached.code, std::nullopt, reached.text};
    }
    const auto& answer = result.answers.front();
    if (answer.status == 409 && answer.body.find("No password is set") != std::string::npos)
        return {};
    if (answer.status == 200) {
        boost::system::error_code error;
        const auto json = boost::json::parse(answer.body, error);
        const auto* token =
            !error && json.is_object() ? json.get_object().if_contains("token") : nullptr;
        if (token && token->is_string() && DeviceTokenRecords::looksLikeToken(token->get_string()))
            return {ExitCode::success, std::string(token->get_string()), {}};
    }
    const auto outcome = interpretAnswers(Command(Command::Kind::status), {answer},
                                          password ? Credential::password : Credential::none);
    return {outcome.code == ExitCode::success ? ExitCode::failure : outcome.code, std::nullopt,
            outcome.text};
}

int pair(const std::vector<std::string>& serverTexts, const Options& options) {
    if (serverTexts.size() != 1)
        return fail(ExitCode::usage, "pair takes one SERVER");
    const auto argument = parseServerArgument(serverTexts.front());
    if (!argument)
        return fail(ExitCode::usage, argument.error());
    const std::string label = argument->typed;
    const std::string deviceName = options.deviceName.value_or(defaultDeviceName());
    if (!DeviceTokenRecords::isValidName(deviceName))
        return fail(ExitCode::usage, "--name: 1 to 64 characters without control characters");
    if (!options.code && !hasTerminal())
        return fail(ExitCode::usage,
                    "nobody to compare the key's code with: give it with --code CODE");
    auto password = loadPassword(options.passwordFile, processEnvironment());
    if (!password)
        return fail(ExitCode::usage, password.error());

    Knowledge knowledge;
    if (auto browsed = knowledge.browse(options.timeout); !browsed)
        warn(browsed.error());
    const auto known = knowledge.known();
    auto resolution = resolve(*argument, known);
    if (resolution.kind == Resolution::Kind::ambiguous) {
        // A machine set up again advertises a new key under its old names: the one that is not
        // paired is the one to pair with (its code is compared all the same).
        std::vector<std::size_t> unpaired;
        for (const auto i : resolution.candidates) {
            if (!known[i].paired)
                unpaired.push_back(i);
        }
        if (unpaired.size() == 1)
            resolution = {Resolution::Kind::one, unpaired.front(), {}};
    }
    std::optional<KeyPin> expected;
    Endpoint place{argument->text, argument->port.value_or(AppConstants::port)};
    std::optional<ServerRecord> advertised;
    if (resolution.kind == Resolution::Kind::ambiguous)
        return fail(ExitCode::failure, label + ": " + ambiguous(known, resolution.candidates).text);
    if (resolution.kind == Resolution::Kind::one) {
        const auto& server = known[resolution.server];
        if (server.pin.empty())
            return fail(ExitCode::failure,
                        label + ": offers no TLS (an older daemon, or TLS switched off there): "
                                "it cannot be paired");
        expected = KeyPin::parse(server.pin);
        // Its freshest record that is not the pairing itself.
        for (std::size_t r = 0; r < server.records.size(); ++r) {
            if (server.fresh[r] &&
                (!advertised || server.records[r].lastSeen > advertised->lastSeen))
                advertised = server.records[r];
        }
        const ServerRecord& where = advertised ? *advertised : server.records.front();
        place = {where.address, argument->port.value_or(where.port)};
    } else if (argument->kind != ServerArgument::Kind::address) {
        return fail(ExitCode::notFound, label + ": not found on the network");
    }

    // The key it proves, before anything is sent.
    HttpTimeouts timeouts;
    timeouts.connect = options.timeout;
    const auto probe = runHttpJobs({{place.first,
                                     place.second,
                                     {{"GET", "/info/version", std::nullopt, false}},
                                     std::nullopt,
                                     TlsPolicy{expected},
                                     {}}},
                                   timeouts)
                           .front();
    Target where;
    where.place = place;
    if (probe.answers.empty())
        return fail(unreached(where, probe).code, label + ": " + unreached(where, probe).text);
    const KeyPin pin = *probe.presentedPin;
    std::cout << label << " (" << hostAndPort(place.first, place.second) << ") proves the key\n  "
              << pin.shortCode()
              << "\nThe code 'orvane-settings status' shows on that computer must be the same.\n"
              << std::flush;
    if (options.code) {
        if (normalizedCode(*options.code) != normalizedCode(pin.shortCode()))
            return fail(ExitCode::wrongKey, label + ": its key is not the code you gave (" +
                                                *options.code + "): not paired");
    } else {
        const auto answer = askOnTerminal("Is it the same? [y/N] ");
        const std::string said = answer ? normalizedCode(*answer) : "";
        if (said != "y" && said != "yes")
            return fail(ExitCode::failure, label + ": not paired");
    }

    auto token = askForToken(place, pin, *password, deviceName, options);
    if (token.code == ExitCode::unauthorized && !*password) {
        auto typed = readPasswordOnceFromTerminal("Password of " + printable(label) + ": ");
        if (!typed)
            return fail(ExitCode::unauthorized,
                        label + ": the server wants its password: set ORVANE_PASSWORD or use "
                                "--password-file");
        token = askForToken(place, pin, *typed, deviceName, options);
    }
    if (token.code != ExitCode::success)
        return fail(token.code, label + ": not paired: " + token.problem);

    PairedServer server;
    if (advertised) {
        server.record = *advertised;
    } else {
        server.record.name = label;
        server.record.address = place.first;
        server.record.lastSeen = utcTimestampNow();
    }
    server.record.port = place.second;
    server.record.tlsfp = pin.text();
    server.token = token.token;
    server.deviceName = deviceName;
    server.pairedAt = utcTimestampNow();
    // The same machine paired before with another key (it was set up again): that pairing ends.
    for (std::size_t i = knowledge.paired().size(); i-- > 0;) {
        const auto& old = knowledge.paired()[i].record;
        // (One host may run two daemons: the port tells them apart.)
        const bool sameMachine = old.tlsfp != server.record.tlsfp &&
                                 old.port == server.record.port &&
                                 ((!old.host.empty() && old.host == server.record.host) ||
                                  old.address == server.record.address);
        if (sameMachine) {
            std::cout << "This replaces the pairing with the key "
                      << KeyPin::parse(old.tlsfp)->shortCode() << " that " << printable(old.name)
                      << " had before.\n";
            knowledge.unpair(i);
        }
    }
    knowledge.pair(server);
    if (!knowledge.savePairings())
        return static_cast<int>(ExitCode::failure);
    if (token.token)
        std::cout << label << ": paired; this device is '" << deviceName
                  << "' in 'orvane-settings tokens' there\n";
    else
        std::cout << label
                  << ": paired by its key alone (it has no password; pair again once it has)\n";
    return 0;
}

int unpair(const std::vector<std::string>& serverTexts) {
    const auto arguments = parseArguments(serverTexts, false, "");
    if (!arguments)
        return fail(ExitCode::usage, arguments.error());
    Knowledge knowledge;
    std::vector<Outcome> outcomes;
    std::vector<std::size_t> gone;
    const auto known = knowledge.pairedOnly();
    for (const auto& argument : *arguments) {
        const auto resolution = resolve(argument, known);
        Outcome outcome;
        if (resolution.kind == Resolution::Kind::ambiguous) {
            outcome = ambiguous(known, resolution.candidates);
        } else if (resolution.kind == Resolution::Kind::none) {
            outcome = {ExitCode::notFound, "not paired"};
        } else {
            const auto index = *known[resolution.server].paired;
            const auto& server = knowledge.paired()[index];
            outcome = {ExitCode::success, "unpaired (key " + server.pin().shortCode() + ")"};
            if (server.token)
                outcome.text += "; its token stays valid there until 'orvane-settings revoke " +
                                server.deviceName + "'";
            if (std::find(gone.begin(), gone.end(), index) == gone.end())
                gone.push_back(index);
        }
        std::cout << resultLine(argument.typed, outcome) << '\n';
        outcomes.push_back(std::move(outcome));
    }
    std::sort(gone.rbegin(), gone.rend());
    for (const auto index : gone)
        knowledge.unpair(index);
    if (!knowledge.savePairings())
        return static_cast<int>(ExitCode::failure);
    return static_cast<int>(overallExitCode(outcomes));
}

// ---------------------------------------------------------------------------------------------
// The command line.

constexpr const char* serversText =
    "Servers: instance names, host names, computer names, addresses or ADDRESS:PORT";
constexpr const char* allText = "Every paired server";

CLI::App* addServerCommand(CLI::App& app, const std::string& name, const std::string& description,
                           Options& options, const std::string& positional = serversText) {
    CLI::App* command = app.add_subcommand(name, description);
    command->fallthrough();
    command->add_option("SERVER", options.servers, positional)->type_name("");
    command->add_flag("--all", options.all, allText);
    return command;
}

} // namespace

int runOrvane(int argc, char** argv) {
    Options options;
    CLI::App app{"Find, pair with, drive and wake Orvane servers on the local network.", "orvane"};
    app.set_version_flag("--version", AppConstants::versionText("orvane"));
    app.add_option("--timeout", options.timeoutText,
                   "Seconds to find a server (where it was last seen, then by browsing the "
                   "network) and to wait for it to accept a connection (default 3)")
        ->type_name("S");
    app.add_option("--password-file", options.passwordFile,
                   "Read the API password from the first line of this file ('-': standard "
                   "input); otherwise it comes from ORVANE_PASSWORD. It goes only to paired "
                   "servers, over TLS")
        ->type_name("FILE");
    app.add_flag("--insecure-http", options.insecureHttp,
                 "Talk plain HTTP to a SERVER given as an address that is not paired (a daemon "
                 "without TLS), the password in clear: only on a network you trust");
    app.require_subcommand(1);
    app.footer(exitStatusText);

    CLI::App* list =
        app.add_subcommand("list", "Find the servers on the network and remember them");
    list->fallthrough();
    list->add_flag("--json", options.json, "JSON instead of a table");
    list->add_flag("--names", options.namesOnly, "Only the instance names, one per line");
    list->add_flag("--remembered", options.remembered,
                   "The paired and remembered servers instead of browsing");

    CLI::App* pairCommand = app.add_subcommand(
        "pair", "Pair with a server: compare its key's code, give its password once, and keep "
                "the device token it gives");
    pairCommand->fallthrough();
    pairCommand->add_option("SERVER", options.servers, "The server: a name or an address")
        ->type_name("");
    pairCommand
        ->add_option("--code", options.code,
                     "The code 'orvane-settings status' shows on the server, instead of "
                     "comparing it on the terminal")
        ->type_name("CODE");
    pairCommand
        ->add_option("--name", options.deviceName,
                     "The name this device goes by on the server (default: user@host)")
        ->type_name("NAME");
    CLI::App* unpairCommand =
        app.add_subcommand("unpair", "Forget paired servers (their keys and tokens)");
    unpairCommand->fallthrough();
    unpairCommand->add_option("SERVER", options.servers, "Paired servers")->type_name("");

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
                                       "Servers (names, addresses or ADDRESS:PORT), then "
                                       "SECONDS, forever or off"),
                      Command(Command::Kind::keepAwake)});
    std::string keys;
    for (const MediaKey key : MediaKey::allCases)
        keys += (keys.empty() ? "" : ", ") + std::string(key.rawValue());
    driven.push_back({addServerCommand(app, "media", "Press a media key: " + keys, options,
                                       "Servers (names, addresses or ADDRESS:PORT), then the KEY"),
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
                          "Servers (names, addresses or ADDRESS:PORT), then optionally the ID "
                          "of one action (as orvane pending shows it)"),
         Command(Command::Kind::cancel)});

    CLI::App* wakeCommand = addServerCommand(
        app, "wake",
        "Wake sleeping paired servers with Wake-on-LAN (the MAC addresses they proved)", options);
    wakeCommand->add_flag("--wait", options.wait,
                          "Then wait until each server answers with its key, showing how long "
                          "it has been");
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
    if (pairCommand->parsed())
        return pair(options.servers, options);
    if (unpairCommand->parsed())
        return unpair(options.servers);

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
