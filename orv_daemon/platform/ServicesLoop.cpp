#include "platform/ServicesLoop.hpp"

#include <exception>
#include <iostream>

#include <pthread.h>

namespace orv::platform {

namespace {

std::string threadNameFor(std::string_view label) {
    const auto dot = label.rfind('.');
    std::string name(dot == std::string_view::npos ? label : label.substr(dot + 1));
    if (name.empty())
        name = "services";
    return name.substr(0, 15); // the kernel's limit for thread names
}

} // namespace

ServicesLoop::ServicesLoop(std::string name, FailureReporter reportFailure)
    : context_(1), work_(context_.get_executor()), reportFailure_(std::move(reportFailure)) {
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), threadNameFor(name).c_str());
}

ServicesLoop::~ServicesLoop() {
    stop();
    if (thread_.joinable())
        thread_.detach(); // destroyed from one of its own tasks: the thread cannot join itself
}

void ServicesLoop::stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable() && !isCurrent())
        thread_.join();
}

void ServicesLoop::run() {
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& error) {
            if (reportFailure_)
                reportFailure_(error.what());
            else
                std::cerr << "orv-daemon: background task failed: " << error.what() << '\n';
        } catch (...) {
            if (reportFailure_)
                reportFailure_("unknown exception");
            else
                std::cerr << "orv-daemon: background task failed\n";
        }
    }
}

} // namespace orv::platform
