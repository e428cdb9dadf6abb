"""How this build's software gets into the container and is set up there: the project's own
Debian package (`make package`) is installed as a user would install it (`apt-get install
./orvane-server_….deb`), and the daemon is installed, and the password set, with the settings
client the package brings.
"""

import os
import subprocess
from pathlib import Path

from container import log

INSTALL_DIR = "/usr/local/libexec/orvane-server"
SETTINGS_CLIENT = "orvane-settings"
# Where systemd finds unit files; the daemon's unit is the one that starts orv-daemon.
UNIT_DIRECTORIES = [
    "/etc/systemd/system",
    "/usr/local/lib/systemd/system",
    "/lib/systemd/system",
    "/usr/lib/systemd/system",
]


class Product:
    """The package to install, and the steps of setting it up."""

    def __init__(self, deb):
        self.deb = Path(deb)
        self.unit = None  # the daemon's unit, known once installed

    @property
    def description(self):
        return f"the project's package {self.deb.name}"

    def install_package(self, box):
        """apt-get install ./x.deb in the container, which has no network: its dependencies
        come from the apt cache. (No --no-download: apt counts the local file as a download.)"""
        box.run(["apt-get", "install", "-y", "-q", f"/orv-test/{self.deb.name}"], timeout=600)

    def install_daemon(self, box):
        box.run([SETTINGS_CLIENT, "install"], timeout=180)
        self.unit = self.find_unit(box)

    def uninstall_daemon(self, box):
        return box.run([SETTINGS_CLIENT, "uninstall"], check=False, timeout=180)

    def set_password(self, box, password):
        box.run([SETTINGS_CLIENT, "set-password", "--stdin"], input=password + "\n")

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
