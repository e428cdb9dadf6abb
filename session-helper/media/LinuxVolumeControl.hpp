#pragma once

#include "MediaKeys.hpp"

#include <string>
#include <vector>

namespace orv::helper {

// The mixer tools, tried in this order; the first one present is used.
struct MixerPaths {
    std::string wpctl = "/usr/bin/wpctl";   // PipeWire (WirePlumber)
    std::string pactl = "/usr/bin/pactl";   // PulseAudio, or pipewire-pulse
    std::string amixer = "/usr/bin/amixer"; // bare ALSA
};

// The volume keys on Linux: one step of 6 % up or down (never above 100 %), or mute
// toggled, on the default output, through the first mixer tool found.
class LinuxVolumeControl {
public:
    explicit LinuxVolumeControl(MixerPaths paths = MixerPaths{});

    // Returns the exit code: the mixer's own exit status; 1 when no mixer is installed or
    // the mixer cannot be started (with a message).
    int run(VolumeAction action) const;

private:
    int runWpctl(VolumeAction action) const;
    int runPactl(VolumeAction action) const;
    int runAmixer(VolumeAction action) const;
    int runMixer(const std::string& path, const std::vector<std::string>& arguments) const;

    MixerPaths paths_;
};

} // namespace orv::helper
