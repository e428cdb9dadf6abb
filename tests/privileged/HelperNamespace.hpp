// A private mount and network namespace in which the privileged helper can install, remove and
// save for real without touching this machine:
//   - tmpfs over /run (the helper's socket), /usr/local (the install directory's parent) and
//     /var/log (the daemon's logs);
//   - an overlay over /etc with a fresh, empty /etc/systemd/system and no /etc/orvane-server;
//   - an overlay over the directory of systemctl with a fake systemctl, which records its calls
//     and answers "show" from a state file, and over /usr/bin, where the tests put whichever
//     program is to pose as the installed settings client /usr/bin/orvane-settings;
//   - a network namespace with only loopback, so a daemon started inside may use any port.
// A holder process keeps the namespace; the tests reach its files through /proc/PID/root and run
// programs in it with nsenter. Every process started here is ended by its PID.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::test {

struct CommandResult {
    int exitCode = -1; // -1 when the program died by a signal
    std::string output;
    std::string errorOutput;
};

// Runs a program (no shell) with `input` on its standard input.
CommandResult runProgram(const std::vector<std::string>& arguments, const std::string& input = {},
                         const std::map<std::string, std::string>& environment = {});

// A child process started in the background, killed (SIGKILL) and reaped when destroyed.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& arguments,
                      const std::filesystem::path& output,
                      const std::map<std::string, std::string>& environment = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Hands the process over to the caller, who must end it.
    pid_t release();
    // The exit status once it has ended (-1 for a signal), empty while it runs.
    std::optional<int> exitStatus();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class HelperNamespace {
public:
    // Empty when the namespace can be made here; otherwise why not (for GTEST_SKIP).
    static std::optional<std::string> unavailableReason();

    HelperNamespace();
    ~HelperNamespace();
    HelperNamespace(const HelperNamespace&) = delete;
    HelperNamespace& operator=(const HelperNamespace&) = delete;

    // A path of the namespace as the test process reaches it (through /proc/PID/root).
    std::filesystem::path inside(const std::filesystem::path& path) const;
    // A scratch directory of the test on the machine's /tmp, visible inside under the same path.
    const std::filesystem::path& scratch() const { return base_; }

    // Copies `program` to /usr/bin/orvane-settings, the settings client the helper answers.
    void placeSettingsClient(const std::filesystem::path& program);

    // Copies the bundle `bundle` (a path of this machine) to `insidePath` in the namespace,
    // below its own /run, as a package would lay it out: everything owned by root and not
    // writable by group or others, whoever owns the build tree. Returns `insidePath`.
    std::filesystem::path placeBundle(const std::filesystem::path& bundle,
                                      const std::filesystem::path& insidePath) const;

    // Starts the built helper as systemd would not: it binds its own socket. Waits until it
    // listens there.
    void startHelper();
    // Starts it with a listening socket at `socketPath` passed the way systemd passes one.
    void startHelperWithPassedSocket(const std::filesystem::path& socketPath);
    BackgroundProcess* helper() { return helper_.get(); }

    // Runs a program inside the namespace.
    CommandResult run(const std::vector<std::string>& arguments, const std::string& input = {},
                      const std::map<std::string, std::string>& environment = {}) const;
    std::vector<std::string> insideCommand(const std::vector<std::string>& arguments) const;

    // The fake systemctl: what systemd knows of the daemon's unit before the next call, the
    // calls so far ("show ...", "daemon-reload", "enable --now ..."), and a failure (exit 1 with
    // `errorText` on standard error) of every call whose first argument is `command`.
    void setUnitState(const std::string& loadState, const std::string& activeState);
    // What "show" prints as the unit's Environment= (assignments separated by spaces).
    void setUnitEnvironment(const std::string& assignments);
    std::vector<std::string> systemctlCalls() const;
    void clearSystemctlCalls();
    void failSystemctl(const std::string& command, const std::string& errorText);

private:
    // Until the helper listens on `socketPath`; throws with its output when it ends first or
    // does not listen within 30 s.
    void waitUntilListening(const std::filesystem::path& socketPath) const;

    std::filesystem::path base_;
    std::filesystem::path systemctlState_;
    pid_t holder_ = -1;
    std::unique_ptr<BackgroundProcess> helper_;
};

// Gives `tree` and everything in it to root and takes write permission from group and others,
// as a package would install it.
void giveToRoot(const std::filesystem::path& tree);

// Moves this test process into a mount namespace of its own with a fresh tmpfs on /mnt, which
// is root's and writable by nobody else, like every directory above it: a place for bundles
// the installer trusts, seen by this process and its children only. Empty when that worked;
// otherwise why not (for GTEST_SKIP).
std::optional<std::string> enterPrivateMountNamespaceWithTrustedMnt();

// Build outputs the tests use.
std::filesystem::path builtHelper();
std::filesystem::path builtSettingsClient();
std::filesystem::path builtTestClient();
std::filesystem::path builtBundle();

} // namespace orv::test
