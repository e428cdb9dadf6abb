#include "MacMediaKeys.hpp"

#include "platform/ChildProcess.hpp"
#include "platform/Messages.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

namespace orv::helper {

MacMediaKeys::MacMediaKeys(MediaRemoteAdapter adapter, std::string osascriptPath)
    : adapter_(std::move(adapter)), osascriptPath_(std::move(osascriptPath)) {}

std::string MacMediaKeys::volumeScript(VolumeAction action) {
    const std::string step = std::to_string(kVolumeStepPercent);
    switch (action) {
    case VolumeAction::up:
        return "set volume output volume ((output volume of (get volume settings)) + " + step + ")";
    case VolumeAction::down:
        return "set volume output volume ((output volume of (get volume settings)) - " + step + ")";
    case VolumeAction::toggleMute:
        return "set volume output muted not (output muted of (get volume settings))";
    }
    return {};
}

int MacMediaKeys::run(std::string_view key) const {
    if (auto command = mediaRemoteCommandForKey(key))
        return adapter_.send(*command);
    if (auto action = volumeAction(key))
        return runVolumeScript(*action);
    writeMessage("Unsupported media key: " + std::string(key));
    return 1;
}

int MacMediaKeys::runVolumeScript(VolumeAction action) const {
    if (!isExecutableFile(osascriptPath_)) {
        writeMessage("osascript not found");
        return 1;
    }
    auto status = runChild(osascriptPath_, {"-e", volumeScript(action)});
    if (!status) {
        writeMessage("Failed to run osascript: " + status.error().message());
        return 1;
    }
    return *status;
}

} // namespace orv::helper
