#include "MediaRemoteAdapter.hpp"

#include "platform/ChildProcess.hpp"
#include "platform/Messages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace orv::helper {

namespace {

constexpr std::size_t kExecutablePathBufferSize = 4096;

// The directory part of a path as the user wrote it: "bin/orv-helper" -> "bin",
// "orv-helper" -> "" (the current directory), "/orv-helper" -> "/".
std::string directoryOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string& directory, std::string_view name) {
    if (directory.empty())
        return std::string(name);
    if (directory.back() == '/')
        return directory + std::string(name);
    return directory + "/" + std::string(name);
}

// Absolute and lexically clean, without a trailing slash (except for "/" itself), so that
// two spellings of one directory compare equal.
std::string absoluteDirectory(const std::string& path, const std::string& currentDirectory) {
    std::filesystem::path p(path);
    if (p.is_relative())
        p = std::filesystem::path(currentDirectory) / p;
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

AdapterSearchContext AdapterSearchContext::fromProcess(const char* argv0) {
    AdapterSearchContext context;
    if (const char* value =
            std::getenv(std::string(HelperEnvironment::mediaRemoteAdapterDirectory).c_str());
        value && *value) {
        context.environmentDirectory = value;
    }
    context.argv0 = argv0 ? argv0 : "";

    char buffer[kExecutablePathBufferSize];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        context.executablePath.assign(buffer, static_cast<std::size_t>(n));
    } else {
        context.executablePath = context.argv0;
    }

    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    context.currentDirectory = ec ? "/" : cwd.string();
    return context;
}

MediaRemoteAdapter::MediaRemoteAdapter(AdapterSearchContext context, AdapterPaths paths)
    : context_(std::move(context)), paths_(std::move(paths)) {}

std::vector<std::string> MediaRemoteAdapter::candidateDirectories() const {
    std::vector<std::string> raw;
    if (context_.environmentDirectory && !context_.environmentDirectory->empty()) {
        raw.push_back(*context_.environmentDirectory);
    }
    raw.push_back(paths_.installedDirectory);
    raw.push_back(
        joinPath(directoryOf(context_.executablePath), MediaRemoteAdapterFiles::directory));
    if (!context_.argv0.empty()) {
        raw.push_back(joinPath(directoryOf(context_.argv0), MediaRemoteAdapterFiles::directory));
    }

    std::vector<std::string> candidates;
    for (const auto& path : raw) {
        auto absolute = absoluteDirectory(path, context_.currentDirectory);
        if (std::find(candidates.begin(), candidates.end(), absolute) == candidates.end()) {
            candidates.push_back(std::move(absolute));
        }
    }
    return candidates;
}

std::optional<AdapterLocation> MediaRemoteAdapter::findUsable() const {
    for (auto& directory : candidateDirectories()) {
        AdapterLocation location{std::move(directory)};
        std::error_code ec;
        if (isExecutableFile(paths_.perl) && isExecutableFile(location.script()) &&
            std::filesystem::exists(location.framework(), ec) &&
            isExecutableFile(location.testClient())) {
            return location;
        }
    }
    return std::nullopt;
}

bool MediaRemoteAdapter::runPerl(const AdapterLocation& location,
                                 const std::vector<std::string>& command) const {
    std::vector<std::string> arguments{location.script(), location.framework(),
                                       location.testClient()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    auto status = runChild(paths_.perl, arguments);
    if (!status) {
        writeMessage("Failed to run perl adapter: " + status.error().message());
        return false;
    }
    return *status == 0;
}

int MediaRemoteAdapter::send(MediaRemoteCommand command) const {
    auto location = findUsable();
    if (!location) {
        writeMessage("MediaRemote adapter bundle not found");
        return 1;
    }
    if (runPerl(*location, {std::string(MediaRemoteAdapterFiles::send),
                            std::to_string(commandNumber(command))}))
        return 0;
    // The self-test explains the failure in the log; its own result changes nothing.
    runPerl(*location, {std::string(MediaRemoteAdapterFiles::test)});
    writeMessage("MediaRemote adapter send failed");
    return 1;
}

} // namespace orv::helper
