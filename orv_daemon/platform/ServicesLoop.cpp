#include "platform/ServicesLoop.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <future>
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

ServicesLoop::ServicesLoop(std::string name, FailureReporter reportFailure, Threading threading)
    : threadName_(threadNameFor(name)), context_(1), work_(context_.get_executor()),
      reportFailure_(std::move(reportFailure)) {
    if (threading == Threading::ownThread) {
        thread_ = std::thread([this] { runLoop(); });
        runner_.store(thread_.get_id()); // already before the thread gets to it
        ::pthread_setname_np(thread_.native_handle(), threadName_.c_str());
    }
}

ServicesLoop::~ServicesLoop() {
    stop();
    if (thread_.joinable())
        thread_.detach(); // destroyed from one of its own tasks: the thread cannot join itself
}

void ServicesLoop::run() {
    runLoop(); // the caller's thread keeps its name (the main thread's is the process's)
}

void ServicesLoop::shutDown() {
    stop();
    context_.destroyPendingWork();
}

void ServicesLoop::runAndWait(const std::function<void()>& task) {
    const auto runner = runner_.load();
    if (runner == std::thread::id() || runner == std::this_thread::get_id() || context_.stopped()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::post(context_, [&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void ServicesLoop::stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        thread_.join();
}

void ServicesLoop::runLoop() {
    runner_.store(std::this_thread::get_id());
    for (;;) {
        try {
            context_.run();
            break;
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
    runner_.store(std::thread::id());
}

} // namespace orv::platform
