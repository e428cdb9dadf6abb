#pragma once

#include "MediaKeys.hpp"
#include "MediaRemoteAdapter.hpp"

#include <string>
#include <string_view>

namespace orv::helper {

// `orv-helper mediakey KEY` on macOS: playback keys through the MediaRemote adapter,
// volume keys as one-line AppleScripts run by osascript.
class MacMediaKeys {
public:
    explicit MacMediaKeys(MediaRemoteAdapter adapter,
                          std::string osascriptPath = "/usr/bin/osascript");

    // Returns the exit code; for the volume keys osascript's own exit status.
    int run(std::string_view key) const;

    // The AppleScript of a volume key.
    static std::string volumeScript(VolumeAction action);

private:
    int runVolumeScript(VolumeAction action) const;

    MediaRemoteAdapter adapter_;
    std::string osascriptPath_;
};

} // namespace orv::helper
