#include "control/MacPowerExecutor.hpp"

#include "control/SessionBridge.hpp"
#include "control/SessionPresence.hpp"
#include "platform/PowerCommands.hpp"

#include <OrvaneShared/FileLogger.hpp>
#include <OrvaneShared/HelperVocabulary.hpp>

namespace orv {

MacPowerExecutor::MacPowerExecutor(std::shared_ptr<FileLogger> logger,
                                   std::shared_ptr<const SessionBridge> sessionBridge,
                                   platform::ProcessLauncher& launcher, bool dryRun,
                                   std::shared_ptr<SessionPresence> presence)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)), launcher_(launcher),
      dryRun_(dryRun), presence_(std::move(presence)) {}

boost::asio::awaitable<void> MacPowerExecutor::execute(PowerAction action) const {
    if (action == PowerAction::lock) {
        if (dryRun_) {
            logger_->log("[dry-run] would execute: orv-helper lock");
            co_return;
        }
        std::vector<std::string> arguments{std::string(HelperVerbs::lock)};
        auto running = sessionBridge_->runHelper(std::move(arguments));
        const bool locked = co_await std::move(running);
        logger_->log(locked ? "Lock screen succeeded" : "Lock screen failed");
        // Watched beside the next actions, not before them.
        if (locked && presence_)
            presence_->confirmLock();
        co_return;
    }
    const auto command = platform::PowerCommands::command(action);
    if (!command)
        co_return;
    const bool announced = !dryRun_ && departure_.going;
    if (announced) {
        auto going = departure_.going();
        co_await std::move(going);
    }
    auto running = runCommand(command->executable, command->arguments, command->label);
    const bool succeeded = co_await std::move(running);
    if (announced && !succeeded && departure_.stayed)
        departure_.stayed();
}

boost::asio::awaitable<bool> MacPowerExecutor::runCommand(std::string executable,
                                                          std::vector<std::string> arguments,
                                                          std::string label) const {
    if (dryRun_) {
        std::string line = "[dry-run] would execute: " + executable;
        for (const auto& argument : arguments)
            line += ' ' + argument;
        logger_->log(line);
        co_return true;
    }
    auto running = launcher_.run({.executable = executable, .arguments = arguments});
    const auto outcome = co_await std::move(running);
    if (!outcome) {
        logger_->log(label + " command error: " + outcome.error().message());
        co_return false;
    }
    if (outcome->succeeded()) {
        logger_->log(label + " command succeeded");
        co_return true;
    }
    logger_->log(label + " command failed with status " + std::to_string(outcome->status));
    co_return false;
}

} // namespace orv
