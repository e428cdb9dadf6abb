// orv_privileged_helper: the root service that installs and removes the daemon and writes the
// password file for the settings client. systemd starts it through its socket; started by
// hand it binds the socket itself. It takes no arguments and writes no log: every outcome goes
// back to the client in the reply. Only a failure to start is reported, on standard error.
#include "ApiAuthSaver.hpp"
#include "DaemonInstaller.hpp"
#include "HelperIdentifiers.hpp"
#include "HelperListener.hpp"
#include "Launchctl.hpp"
#include "ListeningSocket.hpp"
#include "PeerVerifier.hpp"
#include "Systemctl.hpp"

#include <OrvaneShared/Constants.hpp>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grp.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace orv::privileged;

int startFailure(const std::string& reason) {
    std::fprintf(stderr, "orv_privileged_helper: %s\n", reason.c_str());
    return 1;
}

std::optional<gid_t> groupId(std::string_view name) {
    const std::string group(name);
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return found->gr_gid;
    }
}

} // namespace

int main(int argc, char** argv) {
    // --help and --version answer on standard output, like every program of the product; any
    // other argument is wrong usage.
    if (argc > 1) {
        const std::string_view argument = argv[1];
        if (argc == 2 && argument == "--version") {
            std::printf("%s\n", orv::AppConstants::versionText("orv_privileged_helper").c_str());
            return 0;
        }
        const bool help = argc == 2 && argument == "--help";
        std::fprintf(help ? stdout : stderr,
                     "Usage: orv_privileged_helper [--help | --version]\n"
                     "Takes no other arguments. systemd starts it through its socket; started by\n"
                     "hand it listens on %s.\n",
                     std::string(BuildSettings::socketPath).c_str());
        return help ? 0 : 2;
    }
    // Directories the helper creates get 0755, copies keep their own modes.
    ::umask(022);

    // SIGTERM and SIGINT end the service in an orderly way; a client that goes away mid-reply
    // must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        return startFailure("cannot block SIGTERM and SIGINT");
    }
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0) {
        return startFailure("cannot create a signalfd");
    }

    const std::optional<gid_t> adminGroup = groupId(BuildSettings::adminGroup);

    auto passed = ListeningSocket::fromSystemd();
    if (!passed) {
        return startFailure(passed.error());
    }
    std::optional<ListeningSocket> socket = std::move(*passed);
    if (!socket) {
        auto bound = ListeningSocket::bind(BuildSettings::socketPath, adminGroup.value_or(0));
        if (!bound) {
            return startFailure(bound.error());
        }
        socket.emplace(std::move(*bound));
    }

    const PeerVerifier verifier(BuildSettings::settingsClientPath, adminGroup);
#if ORV_HELPER_TARGET_MACOS
    auto serviceManager = std::make_unique<Launchctl>(std::string(BuildSettings::launchctlPath),
                                                      std::string(LaunchdIdentifiers::daemonLabel));
#else
    auto serviceManager =
        std::make_unique<Systemctl>(std::string(BuildSettings::systemctlPath),
                                    std::string(AppBundleResources::jobDescriptionName));
#endif
    DaemonInstaller installer(InstallLocations::of(activeLayout), std::move(serviceManager));
    const ApiAuthSaver saver{std::filesystem::path(Paths::appSupportDirectory)};
    HelperListener listener(socket->fd(), verifier, installer, saver);
    try {
        listener.run(stopFd);
    } catch (const std::exception& failure) {
        return startFailure(failure.what());
    }
    // Every connection is closed and every operation has ended: the socket the helper bound
    // itself goes with `socket`.
    return 0;
}
