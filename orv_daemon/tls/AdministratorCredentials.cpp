#include "tls/AdministratorCredentials.hpp"

#include "FileIO.hpp"

namespace orv::tls {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t maxFileSize = 1024 * 1024;

} // namespace

std::expected<std::optional<AdministratorPair>, std::string>
loadAdministratorPair(const fs::path& directory, Clock::time_point now) {
    const auto certificatePath = directory / administratorCertificateFile;
    const auto keyPath = directory / administratorKeyFile;
    auto certificateText = detail::readRegularFile(certificatePath, maxFileSize);
    auto keyText = detail::readRegularFile(keyPath, maxFileSize);
    const auto missing = [](const auto& read) {
        return !read && read.error() == std::errc::no_such_file_or_directory;
    };
    if (missing(certificateText) && missing(keyText))
        return std::nullopt;
    if (!certificateText)
        return std::unexpected(certificatePath.string() + ": " + certificateText.error().message());
    if (!keyText)
        return std::unexpected(keyPath.string() + ": " + keyText.error().message());

    auto chain = readCertificates(certificateText->content);
    if (!chain)
        return std::unexpected(certificatePath.string() + ": " + chain.error());
    auto key = readPrivateKey(keyText->content);
    if (!key)
        return std::unexpected(keyPath.string() + ": " + key.error());
    X509* leaf = chain->front().get();
    if (!keyMatches(leaf, key->get()))
        return std::unexpected(keyPath.string() + " does not belong to the first certificate of " +
                               certificatePath.string());
    if (notAfter(leaf) <= now)
        return std::unexpected("the certificate expired on " + isoTime(notAfter(leaf)));
    if (notBefore(leaf) > now)
        return std::unexpected("the certificate is valid only from " + isoTime(notBefore(leaf)));

    AdministratorPair pair{std::move(*chain), std::move(*key), std::nullopt};
    if ((keyText->mode & 0077) != 0)
        pair.warning = "Warning: " + keyPath.string() +
                       " can be read by other users than its owner; make it 0600";
    return pair;
}

} // namespace orv::tls
