#!/usr/bin/python3
"""Real-system tests: the built product installed from its package into a booted Debian with
a real systemd, logind, D-Bus and polkit (a systemd-nspawn container with a private network),
and driven end to end.

Exit status: 0 when every flow passed or was skipped for a feature still being built,
1 when a flow failed, 77 when this machine cannot boot the container (the reason is printed).
The build directory's tests/system/system-tests script runs this with the build's paths.
"""

import argparse
import contextlib
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

# The modules beside this script are imported from the source tree, which stays clean.
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

import container  # noqa: E402
import flows  # noqa: E402
import product  # noqa: E402

SKIP = 77
# Installed after our package, so that what the package needs is known to come from it.
TEST_TOOLS = ["avahi-utils"]
# A real Wayland desktop for the desktop flows, in their own container only (they end it):
# sway on its headless backend, swayidle reporting idleness to logind, swaylock, dunst as the
# notification server, and wtype to type as the person at the keyboard would. Downloaded once
# into the cache like the test tools, without recommendations, and not part of the cached tree,
# which stays what every other flow boots.
DESKTOP_PACKAGES = ["sway", "swayidle", "swaylock", "dunst", "wtype"]


class TimedResult(unittest.TextTestResult):
    """Remembers how long each flow took and how it ended."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.timings = []

    def startTest(self, test):
        self._started = time.monotonic()
        self._outcome = "ok"
        super().startTest(test)

    def addFailure(self, test, err):
        self._outcome = "FAILED"
        super().addFailure(test, err)

    def addError(self, test, err):
        self._outcome = "ERROR"
        super().addError(test, err)

    def addSkip(self, test, reason):
        self._outcome = "skipped: " + reason
        super().addSkip(test, reason)

    def addSubTest(self, test, subtest, err):
        if err is not None:
            self._outcome = "FAILED"
        super().addSubTest(test, subtest, err)

    def stopTest(self, test):
        super().stopTest(test)
        name = test.id().split(".", 1)[-1]
        self.timings.append((name, time.monotonic() - self._started, self._outcome))


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True, type=Path, help="the project's source tree")
    parser.add_argument("--build", required=True, type=Path, help="its build directory")
    parser.add_argument("--skip", metavar="REASON", help="skip everything, for this reason")
    parser.add_argument("--keep", action="store_true",
                        help="keep the container's files (journal, logs) after the run")
    parser.add_argument("--deadline", type=int, default=1700, metavar="SECONDS",
                        help="give up (cleanly) after this long; below the CTest time limit")
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only the flows whose name contains this text")
    return parser.parse_args()


def interrupted(signum, frame):
    # Unwinds through every `with` and `finally`, so the container is powered off.
    raise KeyboardInterrupt(f"stopped by signal {signal.Signals(signum).name}")


def main():
    arguments = parse_arguments()
    reason = arguments.skip or container.unavailable_reason()
    if reason:
        print(f"SKIPPED: the real-system tests cannot run here: {reason}")
        return SKIP
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(signum, interrupted)
    signal.alarm(arguments.deadline)

    started = time.monotonic()
    timings = []

    @contextlib.contextmanager
    def timed(name):
        step = time.monotonic()
        yield
        timings.append((name, time.monotonic() - step))

    with tempfile.TemporaryDirectory(prefix="orv-system-test-") as work:
        with timed("package built"):
            deb = product.project_package(arguments.source, arguments.build)
        flows.Context.product = product.Product(deb)
        container.log(f"installing {flows.Context.product.description}")

        cache = container.Cache()
        with timed("container tree at hand (bootstrapped when not cached)"):
            cache.ensure_tree()
        loader = unittest.TestLoader()
        if arguments.patterns:
            loader.testNamePatterns = [f"*{pattern}*" for pattern in arguments.patterns]
        # Each group boots a container of its own: each ends by powering its container off.
        groups = [
            ("system", flows.FLOWS, TEST_TOOLS),
            ("desktop", flows.DESKTOP_FLOWS, ["--no-install-recommends", *DESKTOP_PACKAGES]),
        ]
        suites = [(name, unittest.TestSuite(loader.loadTestsFromTestCase(f) for f in classes),
                   tools) for name, classes, tools in groups]
        suites = [(name, suite, tools) for name, suite, tools in suites
                  if suite.countTestCases() > 0]

        with timed("packages for the container at hand (downloaded when not cached)"):
            try:
                for _, _, tools in suites:
                    cache.fetch([deb], tools)
            except container.FetchFailed as failure:
                container.log(f"{failure}\nmaking the container tree afresh, in case its "
                              "package lists name versions that the mirror no longer has")
                cache.refresh_tree()
                for _, _, tools in suites:
                    cache.fetch([deb], tools)

        here = Path(__file__).resolve().parent
        files = {
            f"/orv-test/{deb.name}": deb,
            "/orv-test/desktop_standin.py": here / "desktop_standin.py",
            "/orv-test/sway.conf": here / "sway.conf",
        }
        runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=TimedResult)
        results = []
        for name, suite, tools in suites:
            with timed(f"{name} container booted, flows run, container powered off and removed"):
                with container.Container(cache, files=files, keep=arguments.keep) as box:
                    flows.Context.box = box
                    flows.Context.product = product.Product(deb)
                    flows.Context.password = None
                    timings.append(("  of which: boot", box.boot_seconds))
                    with timed("  of which: apt-get install of our package"):
                        flows.Context.product.install_package(box)
                    flows.Context.avahi_from_package = "install ok installed" in box.run(
                        ["dpkg-query", "-W", "-f=${Status}", "avahi-daemon"], check=False
                    ).stdout
                    with timed(f"  of which: apt-get install of the {name} tests' tools"):
                        box.run(["apt-get", "install", "-y", "-q", "--no-download", *tools],
                                timeout=900)
                    result = runner.run(suite)
                    results.append(result)
                    if not result.wasSuccessful():
                        print("container console (last lines):\n" + box.console())

    print("\nTimings:")
    for name, seconds in timings:
        print(f"  {seconds:7.1f} s  {name}")
    for result in results:
        for name, seconds, outcome in result.timings:
            print(f"  {seconds:7.1f} s  {name}  [{outcome}]")
    for name, figure in flows.Context.figures.items():
        print(f"  {name}: {figure}")
    print(f"  {time.monotonic() - started:7.1f} s  in all")
    return 0 if all(result.wasSuccessful() for result in results) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as stop:
        print(f"interrupted ({str(stop) or 'Ctrl-C'}); cleaned up")
        sys.exit(130)
