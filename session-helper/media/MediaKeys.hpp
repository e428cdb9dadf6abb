#pragma once

#include <optional>
#include <string_view>

namespace orv::helper {

enum class VolumeAction { up, down, toggleMute };

// The volume step of the three volume keys, on a scale of 0 to 100.
inline constexpr int kVolumeStepPercent = 6;

// The volume action of "volume-up", "volume-down" and "mute", absent for other keys. (The
// playback keys map to the adapter's commands: orv::mediaRemoteCommandForKey.)
std::optional<VolumeAction> volumeAction(std::string_view key);

} // namespace orv::helper
