// The password file's strict decoder and the store's reading of whatever lies at the file's
// place: a record that decodes encodes back to text that decodes to the same record; the
// privileged helper's check of a record to save accepts exactly what the store would load; a
// load never throws, whatever the bytes, and a first load of bytes it cannot use refuses every
// password.
#include "OrvaneShared/APIModels.hpp"
#include "OrvaneShared/ApiAuthConfig.hpp"
#include "OrvaneShared/ApiAuthConfigStore.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

// A private configuration directory for the store's loads.
const std::filesystem::path& configDirectory() {
    static const std::filesystem::path directory = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("orv-fuzz-password-file-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        ::setenv("ORV_CONFIG_DIR", path.c_str(), 1);
        return path;
    }();
    return directory;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = orv::APIJSON::decoder().decode<orv::ApiAuthConfig>(text);
    if (decoded) {
        const auto encoded = orv::APIJSON::encoder().encode(*decoded);
        if (encoded) {
            const auto again = orv::APIJSON::decoder().decode<orv::ApiAuthConfig>(*encoded);
            if (!again || !(*again == *decoded))
                std::abort();
        }
    }

    const auto checked = orv::ApiAuthRecord::decode(text);
    if (checked.has_value() != decoded.has_value() || (checked && !(*checked == *decoded)))
        std::abort(); // the helper would save what the daemon cannot use, or refuse what it can

    std::ofstream(configDirectory() / "api-auth.json", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    orv::ApiAuthConfigStore store(nullptr);
    const auto result = store.load();
    const bool loaded = result == orv::ApiAuthConfigStore::LoadResult::loaded;
    if (loaded != decoded.has_value() && size <= orv::ApiAuthConfigStore::maxFileSize)
        std::abort(); // the store and the decoder disagree
    if (!loaded && (result != orv::ApiAuthConfigStore::LoadResult::refusing ||
                    !store.isProtectionActive() || store.verify("")))
        std::abort(); // an unusable file at start left the control API open
    return 0;
}
