#include "control/MacPowerExecutor.hpp"

#include "control/SessionBridge.hpp"
#include "platform/PowerCommands.hpp"

#include <OrvaneShared/FileLogger.hpp>

namespace orv {

MacPowerExecutor::MacPowerExecutor(std::shared_ptr<FileLogger> logger,
                                   std::shared_ptr<const SessionBridge> sessionBridge,
                                   platform::ProcessLauncher& launcher, bool dryRun)
    : logger_(std::move(logger)), sessionBridge_(std::move(sessionBridge)), launcher_(launcher),
      dryRun_(dryRun) {}

void MacPowerExecutor::execute(PowerAction action, Completion done) const {
    if (action == PowerAction::lock) {
        if (dryRun_) {
            logger_->log("[dry-run] would execute: orv-helper lock");
            return done();
        }
        sessionBridge_->runHelper({"lock"}, [logger = logger_, done = std::move(done)](bool ok) {
            logger->log(ok ? "Lock screen succeeded" : "Lock screen failed");
            done();
        });
        return;
    }
    const auto command = platform::PowerCommands::command(action);
    if (!command)
        return done();
    runCommand(command->executable, command->arguments, command->label, std::move(done));
}

void MacPowerExecutor::runCommand(const std::string& executable,
                                  const std::vector<std::string>& arguments,
                                  const std::string& label, Completion done) const {
    if (dryRun_) {
        std::string line = "[dry-run] would execute: " + executable;
        for (const auto& argument : arguments)
            line += ' ' + argument;
        logger_->log(line);
        return done();
    }
    launcher_.launch(
        {.executable = executable, .arguments = arguments},
        [logger = logger_, label, done = std::move(done)](platform::ProcessOutcome outcome) {
            if (!outcome)
                logger->log(label + " command error: " + outcome.error().message());
            else if (outcome->succeeded())
                logger->log(label + " command succeeded");
            else
                logger->log(label + " command failed with status " +
                            std::to_string(outcome->status));
            done();
        });
}

} // namespace orv
