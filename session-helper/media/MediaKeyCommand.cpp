#include "MediaKeyCommand.hpp"

#include "LinuxMediaKeys.hpp"
#include "MacMediaKeys.hpp"
#include "MediaRemoteAdapter.hpp"

namespace orv::helper {

int runMediaKeyCommand(std::string_view key, const char* argv0) {
    MediaRemoteAdapter adapter(AdapterSearchContext::fromProcess(argv0));
#if defined(ORV_HELPER_TARGET_MACOS)
    return MacMediaKeys(std::move(adapter)).run(key);
#else
    return LinuxMediaKeys(std::move(adapter), LinuxVolumeControl{}).run(key);
#endif
}

} // namespace orv::helper
