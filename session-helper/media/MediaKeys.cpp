#include "MediaKeys.hpp"

namespace orv::helper {

std::optional<unsigned> playbackCommandNumber(std::string_view key) {
    if (key == "play")
        return 2;
    if (key == "pause")
        return 1;
    if (key == "stop")
        return 3;
    if (key == "next")
        return 4;
    if (key == "previous")
        return 5;
    return std::nullopt;
}

std::optional<VolumeAction> volumeAction(std::string_view key) {
    if (key == "volume-up")
        return VolumeAction::up;
    if (key == "volume-down")
        return VolumeAction::down;
    if (key == "mute")
        return VolumeAction::toggleMute;
    return std::nullopt;
}

} // namespace orv::helper
