#pragma once

#include "LinuxVolumeControl.hpp"
#include "MediaRemoteAdapter.hpp"

#include <string_view>

namespace orv::helper {

// `orv-helper mediakey KEY` on Linux: playback keys through the MediaRemote adapter
// bundle (which drives MPRIS players), volume keys through the system mixer.
class LinuxMediaKeys {
public:
    LinuxMediaKeys(MediaRemoteAdapter adapter, LinuxVolumeControl volume);

    // Returns the exit code.
    int run(std::string_view key) const;

private:
    MediaRemoteAdapter adapter_;
    LinuxVolumeControl volume_;
};

} // namespace orv::helper
