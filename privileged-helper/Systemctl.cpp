#include "Systemctl.hpp"

#include "ChildProcess.hpp"

namespace orv::privileged {

namespace {

std::string_view valueAfter(std::string_view line, std::string_view key) {
    std::string_view value = line.substr(key.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    return value;
}

} // namespace

Systemctl::Systemctl(std::string program, std::string unitName)
    : program_(std::move(program)), unitName_(std::move(unitName)) {}

DaemonState Systemctl::parseShowOutput(std::string_view output) {
    if (!utf8::isValid(output)) {
        return DaemonState::notLoaded;
    }
    std::string_view loadState;
    std::string_view activeState;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (line.starts_with("LoadState=")) {
            loadState = valueAfter(line, "LoadState=");
        } else if (line.starts_with("ActiveState=")) {
            activeState = valueAfter(line, "ActiveState=");
        }
    }
    if (loadState.empty() || loadState == "not-found") {
        return DaemonState::notLoaded;
    }
    if (activeState == "active" || activeState == "activating" || activeState == "reloading" ||
        activeState == "deactivating") {
        return DaemonState::running;
    }
    return DaemonState::loaded;
}

DaemonState Systemctl::daemonState() const {
    auto finished =
        runProcess(program_, {"show", "--property=LoadState", "--property=ActiveState", unitName_},
                   CapturedStream::output);
    if (!finished || finished->status != 0) {
        return DaemonState::notLoaded;
    }
    return parseShowOutput(finished->captured);
}

HelperResult Systemctl::run(const std::vector<std::string>& arguments) const {
    return runTool(program_, arguments, "systemctl failed");
}

HelperResult Systemctl::unload() const {
    return run({"disable", "--now", unitName_});
}

HelperResult Systemctl::load(const std::filesystem::path&) const {
    if (auto reloaded = run({"daemon-reload"}); !reloaded) {
        return reloaded;
    }
    return run({"enable", "--now", unitName_});
}

HelperResult Systemctl::forgetRemoved() const {
    return run({"daemon-reload"});
}

} // namespace orv::privileged
