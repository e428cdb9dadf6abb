"""How this build's software gets into the container and is set up there.

With a `package` target in the top Makefile the project's own Debian package is built and
installed as a user would install it (`apt-get install ./orvane-server_….deb`), and the daemon
is installed, and the password set, with the settings client. Until then a stand-in package is
made from the build tree: the programs laid out as the installer lays them out, a systemd unit
of our own that runs the daemon as a Type=notify service, and dependencies on the Debian
packages that hold the libraries the programs link. Installing it is the same `apt-get install
./x.deb`, so the container never has more than the package brings.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

from container import log

INSTALL_DIR = "/usr/local/libexec/orvane-server"
DAEMON_LABEL = "io.orvane.orvane-server"
SETTINGS_CLIENT = "orvane-settings"
# Where systemd finds unit files; the daemon's unit is the one that starts orv-daemon.
UNIT_DIRECTORIES = [
    "/etc/systemd/system",
    "/usr/local/lib/systemd/system",
    "/lib/systemd/system",
    "/usr/lib/systemd/system",
]
STANDIN_NAME = "orvane-server-standin"
STANDIN_UNIT_HOME = f"/usr/lib/{STANDIN_NAME}"

STANDIN_UNIT = f"""[Unit]
Description=Orvane Server daemon (stand-in unit of the real-system tests)
After=network.target

[Service]
Type=notify
ExecStart={INSTALL_DIR}/orv-daemon serve
Environment=LD_LIBRARY_PATH={INSTALL_DIR}/Frameworks/OrvaneShared.framework
Restart=on-failure

[Install]
WantedBy=multi-user.target
"""


def makefile_has_package_target(source_dir):
    makefile = Path(source_dir) / "Makefile"
    return bool(re.search(r"^package\s*:", makefile.read_text(), re.MULTILINE))


class Product:
    """The package to install, and the steps that differ between the project's own package
    and the stand-in."""

    def __init__(self, deb, packaged, auth_tool):
        self.deb = Path(deb)
        self.packaged = packaged  # the project's own package, with its settings client
        self.auth_tool = auth_tool
        self.unit = None  # the daemon's unit, known once installed

    @property
    def description(self):
        if self.packaged:
            return f"the project's package {self.deb.name}"
        return f"a stand-in package made from the build tree ({self.deb.name})"

    def install_package(self, box):
        """apt-get install ./x.deb in the container, which has no network: its dependencies
        come from the apt cache. (No --no-download: apt counts the local file as a download.)"""
        box.run(["apt-get", "install", "-y", "-q", f"/orv-test/{self.deb.name}"], timeout=600)

    def install_daemon(self, box):
        if self.packaged:
            box.run([SETTINGS_CLIENT, "install"], timeout=180)
        else:
            unit = f"{DAEMON_LABEL}.service"
            box.run(["cp", f"{STANDIN_UNIT_HOME}/{unit}", f"/etc/systemd/system/{unit}"])
            box.run(["systemctl", "daemon-reload"])
            box.run(["systemctl", "enable", "--now", unit], timeout=180)
        self.unit = self.find_unit(box)

    def uninstall_daemon(self, box):
        """Only the settings client uninstalls; callers skip without it."""
        return box.run([SETTINGS_CLIENT, "uninstall"], check=False, timeout=180)

    def set_password(self, box, password):
        if self.packaged:
            box.run([SETTINGS_CLIENT, "set-password", "--stdin"], input=password + "\n")
            return
        # The record is made by the project's own code on the host and written in one step,
        # as the privileged helper writes it.
        record = subprocess.run(
            [self.auth_tool], input=password, capture_output=True, text=True, check=True
        ).stdout
        box.shell("mkdir -p /etc/orvane-server")
        box.write_file("/etc/orvane-server/api-auth.json", record, mode="600")

    def find_unit(self, box):
        units = " ".join(directory + "/*.service" for directory in UNIT_DIRECTORIES)
        found = box.shell(f"grep -l '^ExecStart=.*orv-daemon' {units} 2>/dev/null || true")
        found = found.stdout.split()
        if not found:
            raise AssertionError("no systemd unit that starts orv-daemon after installing")
        return os.path.basename(found[0])


def project_package(source_dir, build_dir):
    """Builds the project's package with `make package` and returns its .deb."""
    log("building the project's package (make package)")
    subprocess.run(
        ["make", "-C", str(source_dir), "package", f"BUILD={build_dir}"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    debs = sorted(Path(build_dir).glob("*.deb"), key=lambda deb: deb.stat().st_mtime)
    if not debs:
        raise RuntimeError(f"make package made no .deb in {build_dir}")
    return debs[-1]


def _owning_packages(library_paths):
    """The Debian packages that hold these files on this machine."""
    candidates = {}
    for path in library_paths:
        names = {path, os.path.realpath(path)}
        for name in list(names):
            # Debian 12 lists a library under /lib or /usr/lib, whichever its package ships.
            if name.startswith("/usr/lib/"):
                names.add(name[len("/usr"):])
            elif name.startswith("/lib/"):
                names.add("/usr" + name)
        candidates[path] = names
    everything = sorted(set().union(*candidates.values()))
    listing = subprocess.run(["dpkg", "-S", *everything], capture_output=True, text=True).stdout
    owners = {}
    for line in listing.splitlines():
        package, _, path = line.partition(": ")
        owners[path.strip()] = package.split(":", 1)[0]
    packages = set()
    for path, names in candidates.items():
        found = [owners[name] for name in names if name in owners]
        if not found:
            raise RuntimeError(f"no Debian package holds {path}, which the programs link")
        packages.add(found[0])
    return packages


def _linked_libraries(program, library_dir):
    result = subprocess.run(
        ["ldd", str(program)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "LD_LIBRARY_PATH": str(library_dir)},
    )
    libraries = []
    for line in result.stdout.splitlines():
        match = re.search(r"=>\s+(/\S+)", line)
        if match and not match.group(1).startswith(str(library_dir)):
            libraries.append(match.group(1))
        elif "not found" in line:
            raise RuntimeError(f"{program} links a library that is not found: {line.strip()}")
    return libraries


def standin_package(work_dir, daemon, helper, library, media_adapter):
    """A .deb holding the built programs in their installed places and the stand-in unit."""
    root = Path(work_dir) / STANDIN_NAME
    if root.exists():
        shutil.rmtree(root)
    install = root / INSTALL_DIR.lstrip("/")
    framework = install / "Frameworks" / "OrvaneShared.framework"
    framework.mkdir(parents=True)
    shutil.copy(daemon, install / "orv-daemon")
    shutil.copy(helper, install / "orv-helper")
    soname = _soname(library)
    shutil.copy(library, framework / soname)
    shutil.copytree(media_adapter, install / "MediaRemoteAdapter", symlinks=True)
    unit_home = root / STANDIN_UNIT_HOME.lstrip("/")
    unit_home.mkdir(parents=True)
    (unit_home / f"{DAEMON_LABEL}.service").write_text(STANDIN_UNIT)

    programs = [install / "orv-daemon", install / "orv-helper"]
    programs += [p for p in (install / "MediaRemoteAdapter").iterdir() if _is_elf(p)]
    libraries = set()
    for program in programs:
        libraries.update(_linked_libraries(program, framework))
    depends = _owning_packages(sorted(libraries))
    # Programs the installed ones run: setpriv for the user's session, perl for the media
    # adapter, and the mDNS responder once the daemon publishes through Avahi.
    depends |= {"util-linux", "perl-base"}
    if any(name.startswith("libavahi-client") for name in depends):
        depends.add("avahi-daemon")

    control = root / "DEBIAN" / "control"
    control.parent.mkdir()
    control.write_text(
        f"Package: {STANDIN_NAME}\n"
        "Version: 0.0~systemtest\n"
        "Architecture: amd64\n"
        "Maintainer: Orvane Server system tests <root@localhost>\n"
        f"Depends: {', '.join(sorted(depends))}\n"
        "Description: Orvane Server built programs for the real-system tests\n"
        " Stand-in for the project's package until it can be built.\n"
    )
    for path in root.rglob("*"):
        if path.is_dir():
            path.chmod(0o755)
    deb = Path(work_dir) / f"{STANDIN_NAME}_0.0~systemtest_amd64.deb"
    subprocess.run(
        ["dpkg-deb", "--root-owner-group", "-Znone", "--build", str(root), str(deb)],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    log(f"stand-in package depends on: {', '.join(sorted(depends))}")
    return deb


def _is_elf(path):
    if not path.is_file():
        return False
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


def _soname(library):
    dynamic = subprocess.run(
        ["readelf", "-d", str(library)], capture_output=True, text=True, check=True
    ).stdout
    match = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", dynamic)
    return match.group(1) if match else Path(library).name
