#pragma once

#include <OrvaneShared/HelperVocabulary.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::helper {

// Where the helper process stands: the inputs of the adapter search.
struct AdapterSearchContext {
    // ORV_MEDIA_REMOTE_ADAPTER_DIR; absent when unset or empty.
    std::optional<std::string> environmentDirectory;
    // The helper's own executable as the system reports it (or argument zero when the
    // system cannot say, or the empty text when there is no argument zero either).
    std::string executablePath;
    // The first command-line word, empty when there is none.
    std::string argv0;
    // Base for relative paths.
    std::string currentDirectory;

    // Reads the environment, /proc/self/exe and the working directory.
    static AdapterSearchContext fromProcess(const char* argv0);
};

// The fixed tools and places; tests replace them with fakes.
struct AdapterPaths {
    std::string perl = "/usr/bin/perl";
    std::string installedDirectory = "/usr/local/libexec/orvane-server/MediaRemoteAdapter";
};

// One adapter directory and the three items it must hold.
struct AdapterLocation {
    std::string directory;

    std::string script() const { return item(MediaRemoteAdapterFiles::script); }
    std::string framework() const { return item(MediaRemoteAdapterFiles::framework); }
    std::string testClient() const { return item(MediaRemoteAdapterFiles::testClient); }

private:
    std::string item(std::string_view name) const { return directory + "/" + std::string(name); }
};

// Finds the MediaRemote adapter bundle and hands playback commands to it through perl.
class MediaRemoteAdapter {
public:
    explicit MediaRemoteAdapter(AdapterSearchContext context, AdapterPaths paths = AdapterPaths{});

    // The directories to try, in order: the environment's, the installed copy, beside the
    // executable, beside argument zero. Absolute, without trailing slash, each once.
    std::vector<std::string> candidateDirectories() const;

    // The first candidate where perl, the script, the framework and the test client are
    // all in place.
    std::optional<AdapterLocation> findUsable() const;

    // Sends a command to the adapter (`send` and its code in decimal). On a failed send the
    // adapter's self-test runs (its result is only for the user reading the log). Writes the
    // failure messages and returns the exit code.
    int send(MediaRemoteCommand command) const;

private:
    bool runPerl(const AdapterLocation& location, const std::vector<std::string>& command) const;

    AdapterSearchContext context_;
    AdapterPaths paths_;
};

} // namespace orv::helper
