// Serves one connection's requests: parses each line, runs the operation and makes the reply.
// One instance per accepted connection; the installer and the saver are shared.
#pragma once

#include "ApiAuthSaver.hpp"
#include "DaemonInstaller.hpp"

#include <string>
#include <string_view>

namespace orv::privileged {

class PrivilegedHelper {
public:
    PrivilegedHelper(DaemonInstaller& installer, const ApiAuthSaver& saver);

    // The reply line (line feed included) for one request line. Every failure becomes an
    // error record: records made by the operation pass unchanged, anything else thrown gets
    // the operation's fallback code (installFailed, uninstallFailed, saveFailed).
    std::string handleLine(std::string_view line);

private:
    DaemonInstaller& installer_;
    const ApiAuthSaver& saver_;
};

} // namespace orv::privileged
