// The password file's strict decoder and the store's reading of whatever lies at the file's
// place: a record that decodes encodes back to text that decodes to the same record, and a
// load never throws, whatever the bytes.
#include "OrvaneShared/APIModels.hpp"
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

    std::ofstream(configDirectory() / "api-auth.json", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    orv::ApiAuthConfigStore store(nullptr);
    const auto result = store.load();
    const bool loaded = result == orv::ApiAuthConfigStore::LoadResult::loaded;
    if (loaded != decoded.has_value() && size <= orv::ApiAuthConfigStore::maxFileSize)
        std::abort(); // the store and the decoder disagree
    return 0;
}
