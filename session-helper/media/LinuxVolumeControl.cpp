#include "LinuxVolumeControl.hpp"

#include "platform/ChildProcess.hpp"
#include "platform/Messages.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace orv::helper {

namespace {

const std::string kStep = std::to_string(kVolumeStepPercent) + "%";

// The loudest channel of `pactl get-sink-volume` output, e.g.
// "Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 26214 /  40% / ...".
std::optional<int> highestPercent(const std::string& text) {
    std::optional<int> highest;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i == 0 || !std::isdigit(static_cast<unsigned char>(text[i - 1]))) {
            continue;
        }
        std::size_t start = i;
        while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])) &&
               i - start < 6) {
            --start;
        }
        int value = std::stoi(text.substr(start, i - start));
        highest = std::max(highest.value_or(value), value);
    }
    return highest;
}

} // namespace

LinuxVolumeControl::LinuxVolumeControl(MixerPaths paths) : paths_(std::move(paths)) {}

int LinuxVolumeControl::run(VolumeAction action) const {
    if (isExecutableFile(paths_.wpctl))
        return runWpctl(action);
    if (isExecutableFile(paths_.pactl))
        return runPactl(action);
    if (isExecutableFile(paths_.amixer))
        return runAmixer(action);
    writeMessage("No volume mixer found (wpctl, pactl or amixer)");
    return 1;
}

int LinuxVolumeControl::runMixer(const std::string& path,
                                 const std::vector<std::string>& arguments) const {
    auto status = runChild(path, arguments);
    if (!status) {
        writeMessage("Failed to run " + path + ": " + status.error().message());
        return 1;
    }
    return *status;
}

int LinuxVolumeControl::runWpctl(VolumeAction action) const {
    switch (action) {
    case VolumeAction::up:
        // -l 1.0: wpctl itself stops at 100 %.
        return runMixer(paths_.wpctl,
                        {"set-volume", "-l", "1.0", "@DEFAULT_AUDIO_SINK@", kStep + "+"});
    case VolumeAction::down:
        return runMixer(paths_.wpctl, {"set-volume", "@DEFAULT_AUDIO_SINK@", kStep + "-"});
    case VolumeAction::toggleMute:
        return runMixer(paths_.wpctl, {"set-mute", "@DEFAULT_AUDIO_SINK@", "toggle"});
    }
    return 1;
}

int LinuxVolumeControl::runPactl(VolumeAction action) const {
    switch (action) {
    case VolumeAction::up: {
        // pactl has no upper limit of its own: read the volume first and raise it by at
        // most the distance to 100 %. A relative change keeps the channel balance.
        auto current = runChildCapturingOutput(paths_.pactl, {"get-sink-volume", "@DEFAULT_SINK@"});
        if (!current) {
            writeMessage("Failed to run " + paths_.pactl + ": " + current.error().message());
            return 1;
        }
        if (current->status != 0)
            return current->status;
        auto percent = highestPercent(current->output);
        if (!percent) {
            writeMessage("Cannot read the volume of the default sink from pactl");
            return 1;
        }
        int step = std::min(kVolumeStepPercent, 100 - *percent);
        if (step <= 0)
            return 0; // already at (or above) full volume: nothing to raise
        return runMixer(paths_.pactl,
                        {"set-sink-volume", "@DEFAULT_SINK@", "+" + std::to_string(step) + "%"});
    }
    case VolumeAction::down:
        return runMixer(paths_.pactl, {"set-sink-volume", "@DEFAULT_SINK@", "-" + kStep});
    case VolumeAction::toggleMute:
        return runMixer(paths_.pactl, {"set-sink-mute", "@DEFAULT_SINK@", "toggle"});
    }
    return 1;
}

int LinuxVolumeControl::runAmixer(VolumeAction action) const {
    // ALSA keeps its controls within their range by itself.
    switch (action) {
    case VolumeAction::up:
        return runMixer(paths_.amixer, {"-q", "sset", "Master", kStep + "+"});
    case VolumeAction::down:
        return runMixer(paths_.amixer, {"-q", "sset", "Master", kStep + "-"});
    case VolumeAction::toggleMute:
        return runMixer(paths_.amixer, {"-q", "sset", "Master", "toggle"});
    }
    return 1;
}

} // namespace orv::helper
