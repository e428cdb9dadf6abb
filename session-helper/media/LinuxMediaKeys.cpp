#include "LinuxMediaKeys.hpp"

#include "MediaKeys.hpp"
#include "platform/Messages.hpp"

#include <OrvaneShared/HelperVocabulary.hpp>

#include <string>

namespace orv::helper {

LinuxMediaKeys::LinuxMediaKeys(MediaRemoteAdapter adapter, LinuxVolumeControl volume)
    : adapter_(std::move(adapter)), volume_(std::move(volume)) {}

int LinuxMediaKeys::run(std::string_view key) const {
    if (auto command = mediaRemoteCommandForKey(key))
        return adapter_.send(*command);
    if (auto action = volumeAction(key))
        return volume_.run(*action);
    writeMessage("Unsupported media key: " + std::string(key));
    return 1;
}

} // namespace orv::helper
