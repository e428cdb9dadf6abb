#pragma once

// A real notification server for tests: dunst on a given session bus, drawing on a private
// Xvfb display, read back and acted upon with dunst's own tool (dunstctl), the way the person
// at the screen would. Its rules for critical and normal notices make its history show how it
// took the urgency: "critical|TITLE|BODY", "normal|TITLE|BODY".

#include "FakeSessionPeers.hpp"

#include <poll.h>

namespace orv::helper::test {

class NotificationServer {
public:
    static constexpr const char* dunst = "/usr/bin/dunst";
    static constexpr const char* dunstctl = "/usr/bin/dunstctl";
    static constexpr const char* xvfb = "/usr/bin/Xvfb";

    // Whatever a tool printed and how it ended.
    struct ToolRun {
        int exitCode;
        std::string output;
    };

    // Why a server cannot run here, or empty when it can.
    static std::string unavailableReason() {
        for (const char* tool : {"/usr/bin/dbus-daemon", dunst, dunstctl, xvfb,
                                 "/usr/bin/dbus-send", "/usr/bin/busctl"}) {
            if (::access(tool, X_OK) != 0) {
                return std::string(tool) + " is not installed (packages dbus-daemon, dunst, xvfb)";
            }
        }
        return {};
    }

    // Starts the display and the server on the bus at `busAddress`; files go to `dir`.
    NotificationServer(const TemporaryDirectory& dir, std::string busAddress)
        : dir_(dir), busAddress_(std::move(busAddress)) {
        startDisplay();
        if (error_.empty()) {
            startServer();
        }
    }

    // Empty when the server is up; otherwise what went wrong.
    const std::string& error() const { return error_; }
    const std::string& busAddress() const { return busAddress_; }

    // The server leaves the bus (its notices go with it).
    void stop() {
        if (server_) {
            server_->signal(SIGTERM);
            server_->waitFor(15s);
        }
    }

    // dunstctl (or another program, given with its path) on the server's bus.
    ToolRun tool(std::vector<std::string> words, std::string program = dunstctl) const {
        ChildProcess run(program, words, clientEnvironment(), dir_.file("tool.out"),
                         dir_.file("tool.err"));
        const int code = run.exitCode(30s);
        return {code, readFile(dir_.file("tool.out"))};
    }

    std::vector<std::string> clientEnvironment() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + dir_.file("home"),
                "DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
    }

    // Notices on the screen now; -1 when dunstctl fails.
    int displayed() const {
        const ToolRun count = tool({"count", "displayed"});
        return count.exitCode == 0 ? std::stoi(count.output) : -1;
    }
    // The notices closed so far, as dunstctl prints them (JSON).
    std::string history() const { return tool({"history"}).output; }

    bool waitUntilDisplayed(int count, std::chrono::milliseconds timeout = 15s) const {
        return waitUntil([&] { return displayed() == count; }, timeout);
    }

private:
    // A display of its own: Xvfb picks a free number and writes it to the descriptor.
    void startDisplay() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error_ = "pipe2 failed";
            return;
        }
        const int readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 20);
        const int writeEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 20);
        ::close(ends[0]);
        ::close(ends[1]);
        display_ = std::make_unique<ChildProcess>(
            xvfb,
            std::vector<std::string>{"-displayfd", "9", "-nolisten", "tcp", "-screen", "0",
                                     "640x480x24"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.file("xvfb.out"),
            dir_.file("xvfb.err"), std::vector<InheritedDescriptor>{{writeEnd, 9}});
        ::close(writeEnd);
        std::string number;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!number.ends_with('\n') && std::chrono::steady_clock::now() < end) {
            pollfd wait{readEnd, POLLIN, 0};
            char c = 0;
            if (::poll(&wait, 1, 1000) == 1 && ::read(readEnd, &c, 1) == 1) {
                number += c;
            } else if (!display_->running()) {
                break;
            }
        }
        ::close(readEnd);
        if (!number.ends_with('\n')) {
            error_ = "Xvfb did not start: " + readFile(dir_.file("xvfb.err"));
            return;
        }
        number.pop_back();
        displayName_ = ":" + number;
    }

    void startServer() {
        ::mkdir(dir_.file("home").c_str(), 0700);
        writeFile(dir_.file("dunstrc"), "[global]\n"
                                        "    markup = full\n"
                                        "    history_length = 50\n"
                                        "    idle_threshold = 0\n"
                                        "[seen-critical]\n"
                                        "    msg_urgency = critical\n"
                                        "    format = \"critical|%s|%b\"\n"
                                        "[seen-normal]\n"
                                        "    msg_urgency = normal\n"
                                        "    format = \"normal|%s|%b\"\n");
        server_ = std::make_unique<ChildProcess>(
            dunst, std::vector<std::string>{"-config", dir_.file("dunstrc")},
            std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_.file("home"),
                                     "DISPLAY=" + displayName_,
                                     "DBUS_SESSION_BUS_ADDRESS=" + busAddress_},
            dir_.file("dunst.out"), dir_.file("dunst.err"));
        const bool up =
            waitUntil([&] { return tool({"is-paused"}).exitCode == 0 || !server_->running(); },
                      30s) &&
            server_->running();
        if (!up) {
            error_ = "dunst did not start: " + readFile(dir_.file("dunst.err"));
        }
    }

    const TemporaryDirectory& dir_;
    std::string busAddress_;
    std::string error_;
    std::string displayName_;
    std::unique_ptr<ChildProcess> display_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace orv::helper::test
