#include "MediaKeys.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

namespace orv::helper {

std::optional<VolumeAction> volumeAction(std::string_view key) {
    if (key == HelperMediaKeys::volumeUp)
        return VolumeAction::up;
    if (key == HelperMediaKeys::volumeDown)
        return VolumeAction::down;
    if (key == HelperMediaKeys::mute)
        return VolumeAction::toggleMute;
    return std::nullopt;
}

} // namespace orv::helper
