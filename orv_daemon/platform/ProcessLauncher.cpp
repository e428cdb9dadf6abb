#include "platform/ProcessLauncher.hpp"

#include <future>

namespace orv::platform {

ProcessOutcome ProcessLauncher::run(ProcessRequest request) {
    if (isCompletionThread())
        return std::unexpected(std::make_error_code(std::errc::resource_deadlock_would_occur));
    auto promise = std::make_shared<std::promise<ProcessOutcome>>();
    auto future = promise->get_future();
    launch(std::move(request),
           [promise](ProcessOutcome outcome) { promise->set_value(std::move(outcome)); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The loop went away before the process ended (the daemon is stopping).
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
}

} // namespace orv::platform
