#!/usr/bin/python3
"""The Debian package against Debian's own checkers: lintian and hardening-check."""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None
PACKAGE = None  # the .deb built for this run
TREE = None  # its files, unpacked

BUNDLE = "usr/lib/orvane-server/bundle/Contents/Resources/ServerBinaries"
# Every program and library of the package; test programs stay out. The media adapter's
# "test client" is no test program: it is the part of the adapter that talks to the media
# players, and the daemon runs it by that fixed name.
PROGRAMS = {
    "usr/bin/orvane",
    "usr/bin/orvane-settings",
    "usr/lib/orvane-server/orv_privileged_helper",
    f"{BUNDLE}/orv-daemon",
    f"{BUNDLE}/orv-helper",
    f"{BUNDLE}/MediaRemoteAdapter/MediaRemoteAdapterTestClient",
    f"{BUNDLE}/Frameworks/OrvaneShared.framework/libOrvaneShared.so.{{version}}",
}
# Checks of hardening-check that are left out, each with its reason.
HARDENING_EXCEPTIONS = {
    # Debian 12's dpkg-buildflags does not enable -fcf-protection; later releases do.
    "*": ["--nocfprotection"],
    # Every call of a fortifiable function in it has a size GCC knows at compile time, so the
    # plain function is called and hardening-check reports "only unprotected functions"; the
    # compile commands (checked below) show it is built with _FORTIFY_SOURCE like the rest.
    f"{BUNDLE}/orv-helper": ["--nofortify"],
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kwargs)


def elf_files(root):
    found = set()
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink():
            with open(path, "rb") as file:
                if file.read(4) == b"\x7fELF":
                    found.add(path.relative_to(root).as_posix())
    return found


def dpkg_buildflags(kind):
    environment = {**os.environ, "DEB_BUILD_MAINT_OPTIONS": "hardening=+all"}
    result = run(["dpkg-buildflags", "--get", kind], cwd=ARGS.source, env=environment)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


class Lintian(unittest.TestCase):
    def test_finds_no_error_and_no_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/install-deps installs it)")
        result = run(["lintian", "--fail-on", "error,warning", "--display-info", str(PACKAGE)])
        print(result.stdout, end="")
        findings = re.findall(r"(?m)^[EW]: .*$", result.stdout)
        self.assertEqual(findings, [])
        self.assertEqual(result.returncode, 0, result.stderr)


class Hardening(unittest.TestCase):
    def test_every_program_has_debians_hardening(self):
        if shutil.which("hardening-check") is None:
            self.skipTest("hardening-check is not installed (package devscripts)")
        for program in sorted(elf_files(TREE)):
            with self.subTest(program):
                options = HARDENING_EXCEPTIONS["*"] + HARDENING_EXCEPTIONS.get(program, [])
                result = run(["hardening-check", *options, str(TREE / program)])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_every_file_is_compiled_with_dpkg_buildflags(self):
        wanted = dpkg_buildflags("CPPFLAGS") + dpkg_buildflags("CXXFLAGS")
        self.assertIn("-D_FORTIFY_SOURCE=2", wanted)
        commands = json.loads((ARGS.build / "compile_commands.json").read_text())
        self.assertTrue(commands)
        for entry in commands:
            flags = shlex.split(entry["command"])
            missing = [flag for flag in wanted if flag not in flags]
            with self.subTest(entry["file"]):
                self.assertEqual(missing, [])


class Contents(unittest.TestCase):
    def test_only_the_products_programs(self):
        expected = {path.format(version=ARGS.version) for path in PROGRAMS}
        self.assertEqual(elf_files(TREE), expected)

    def test_the_changelog_is_of_this_version(self):
        changelog = TREE / "usr/share/doc/orvane-server/changelog.gz"
        result = subprocess.run(["gzip", "-dc", str(changelog)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(f"orvane-server ({ARGS.version}) "),
                        result.stdout[:80])


def build_package(directory):
    """The package, built by CPack from this build tree into `directory` (not the build tree,
    where `make package` may run at the same time)."""
    result = run(["cpack", "--config", str(ARGS.build / "CPackConfig.cmake"), "-G", "DEB",
                  "-B", str(directory)])
    if result.returncode != 0:
        raise RuntimeError(f"cpack failed:\n{result.stdout}{result.stderr}")
    debs = list(directory.glob("*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"cpack made {debs}")
    return debs[0]


def main():
    global ARGS, PACKAGE, TREE
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--hardened", required=True)
    ARGS, rest = parser.parse_known_args()
    if ARGS.hardened.upper() not in ("ON", "1", "TRUE", "YES"):
        print("SKIPPED: this build tree is not built with dpkg-buildflags (a sanitizer tree, or "
              "ORV_DPKG_BUILDFLAGS=OFF); the package is made from the plain tree")
        return 77
    for tool in ("cpack", "dpkg-deb", "dpkg-buildflags"):
        if shutil.which(tool) is None:
            print(f"SKIPPED: {tool} is not installed")
            return 77
    with tempfile.TemporaryDirectory(prefix="orv-package-") as temporary:
        PACKAGE = build_package(Path(temporary) / "package")
        TREE = Path(temporary) / "tree"
        subprocess.run(["dpkg-deb", "-x", str(PACKAGE), str(TREE)], check=True)
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    if result.wasSuccessful() and len(result.skipped) == result.testsRun:
        return 77
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
