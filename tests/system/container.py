"""A booted Debian with a real systemd, logind, D-Bus and polkit, for the real-system tests.

The root tree is bootstrapped once from Debian's packages into a cache that outlives the run
(keyed by everything that goes into it, built under a temporary name and renamed when complete,
so an interrupted bootstrap is never trusted). Each run boots a copy-on-write view of it: an
overlay mounted in a private mount namespace, so the mount disappears with the container, and
the cached tree is never written to. The container has a private network (only its own
loopback), so nothing it does reaches the machine's network; a `shutdown` inside powers off the
container only.

Packages are installed inside the container with apt-get and no network: the .deb files of
what is to be installed are downloaded beforehand (on the host, into the cache, only when
missing) and laid into the container's apt cache.
"""

import contextlib
import ctypes
import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CACHE_ROOT = Path(os.environ.get("ORV_SYSTEM_TEST_CACHE", "/var/cache/orvane-system-test"))
SUITE = "bookworm"
DEFAULT_MIRROR = "http://deb.debian.org/debian"
DEFAULT_SECURITY_MIRROR = "http://deb.debian.org/debian-security"
APT_SOURCES_DIRECTORY = Path("/etc/apt/sources.list.d")
APT_SOURCES_LIST = Path("/etc/apt/sources.list")
# Schemes that debootstrap and apt in the fresh tree can use without anything else installed.
USABLE_SCHEMES = ("http://", "https://", "file:/")


def _deb822_stanzas(text):
    """The stanzas of a deb822 .sources file as dictionaries of lower-case field names."""
    stanzas, current, field = [], {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if current:
                stanzas.append(current)
            current, field = {}, None
        elif line[0] in " \t":
            if field is not None:
                current[field] += " " + line.strip()
        else:
            name, colon, value = line.partition(":")
            if colon:
                field = name.strip().lower()
                current[field] = value.strip()
    if current:
        stanzas.append(current)
    return stanzas


def _sources_entries(text):
    """(URI, suite) of each "deb" line of a one-line-style sources.list."""
    entries = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        index = 1
        if words[index].startswith("["):
            while index < len(words) and not words[index].endswith("]"):
                index += 1
            index += 1
        if index + 1 < len(words):
            entries.append((words[index], words[index + 1]))
    return entries


def apt_mirrors(directory=APT_SOURCES_DIRECTORY, sources_list=APT_SOURCES_LIST, suite=SUITE):
    """The mirrors of `suite` and of its security updates in this machine's apt sources: the
    URIs of its deb822 files (*.sources), else of its sources.list, as debootstrap users behind
    a local mirror or proxy expect. A source of the suite itself comes first; on a machine of
    another Debian release, a Debian archive of any suite serves (a URI whose path ends in
    /debian, or /debian-security for the updates). None for what the sources do not name."""

    def pick(entries, wanted):
        archive = "/debian-security" if wanted.endswith("-security") else "/debian"
        usable = [(uri.rstrip("/"), suites) for uri, suites in entries
                  if uri.startswith(USABLE_SCHEMES)]
        for uri, suites in usable:
            if wanted in suites:
                return uri
        for uri, suites in usable:
            if uri.endswith(archive):
                return uri
        return None

    deb822 = []
    for path in sorted(directory.glob("*.sources")) if directory.is_dir() else []:
        try:
            text = path.read_text(errors="replace")
        except OSError:
            continue
        for stanza in _deb822_stanzas(text):
            if "deb" not in stanza.get("types", "").split():
                continue
            if stanza.get("enabled", "yes").lower() == "no":
                continue
            for uri in stanza.get("uris", "").split():
                deb822.append((uri, stanza.get("suites", "").split()))
    one_line = []
    try:
        one_line = [(uri, [name]) for uri, name in _sources_entries(sources_list.read_text())]
    except OSError:
        pass
    found = []
    for wanted in (suite, f"{suite}-security"):
        found.append(pick(deb822, wanted) or pick(one_line, wanted))
    return tuple(found)


_HOST_MIRROR, _HOST_SECURITY_MIRROR = apt_mirrors()
MIRROR = os.environ.get("ORV_SYSTEM_TEST_MIRROR") or _HOST_MIRROR or DEFAULT_MIRROR
SECURITY_MIRROR = (
    os.environ.get("ORV_SYSTEM_TEST_SECURITY_MIRROR") or _HOST_SECURITY_MIRROR
    or DEFAULT_SECURITY_MIRROR
)

# What a Debian desktop has before our package comes: systemd with logind and user sessions,
# D-Bus, polkit, man. Plus python3 with its D-Bus and GLib bindings, which the stand-ins for the
# user's desktop (screen locker, media player) are written in.
BASE_PACKAGES = [
    "systemd",
    "systemd-sysv",
    "dbus",
    "dbus-user-session",
    "libpam-systemd",
    "polkitd",
    "procps",
    "man-db",
    "python3",
    "python3-dbus",
    "python3-gi",
]

TEST_USER = "alice"
HOSTNAME = "orvane-test"

# Bump when the tree's set-up below changes, so cached trees made the old way are rebuilt.
TREE_FORMAT = 1
# Trees of other set-ups stay this long after their last use, so that branches that differ in
# the tree's set-up do not make each other bootstrap afresh on every run.
OTHER_TREES_KEPT_SECONDS = 3 * 24 * 3600

INSIDE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Run inside the fresh tree (chroot) once debootstrap is done, with the network of the host.
# Services must not start there: policy-rc.d says no while packages are configured.
TREE_SETUP = r"""
set -eu
cat >/etc/apt/sources.list <<EOF
deb {mirror} {suite} main
deb {mirror} {suite}-updates main
deb {security} {suite}-security main
EOF
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 755 /usr/sbin/policy-rc.d
export DEBIAN_FRONTEND=noninteractive
apt-get -q update
apt-get -q -y -o Dpkg::Options::=--force-confold dist-upgrade
apt-get clean
rm -f /usr/sbin/policy-rc.d
echo {hostname} >/etc/hostname
printf '127.0.0.1 localhost\n127.0.1.1 {hostname}\n' >/etc/hosts
useradd --create-home --shell /bin/bash {user}
# A logged-in user's systemd instance would hold a clean poweroff for its full stop timeout.
mkdir -p /etc/systemd/system/user@.service.d
printf '[Service]\nTimeoutStopSec=3s\n' >/etc/systemd/system/user@.service.d/10-quick-stop.conf
# A persistent journal, so that it can be read after the container has powered off.
mkdir -p /var/log/journal
# Every boot gets a machine ID of its own.
: >/etc/machine-id
rm -f /var/lib/dbus/machine-id
"""


class FetchFailed(RuntimeError):
    """Packages for the container could not be had: the mirror is out of reach, or it no
    longer has the versions that the cached tree's package lists name."""


def log(message):
    print(f"[system-test {time.strftime('%H:%M:%S')}] {message}", flush=True)


def _tree_key():
    description = {
        "format": TREE_FORMAT,
        "suite": SUITE,
        "mirror": MIRROR,
        "security": SECURITY_MIRROR,
        "packages": sorted(BASE_PACKAGES),
        "setup": TREE_SETUP,
        "user": TEST_USER,
        "hostname": HOSTNAME,
    }
    encoded = json.dumps(description, sort_keys=True).encode()
    return hashlib.sha256(encoded).hexdigest()[:16]


def unavailable_reason():
    """Why booted containers cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root (systemd-nspawn, mount namespaces)"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "unshare", "curl"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-deps installs it)"
    with open("/proc/filesystems") as filesystems:
        if not any(line.split()[-1] == "overlay" for line in filesystems if line.strip()):
            return "the kernel offers no overlay file system"
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "true"], capture_output=True
    )
    if probe.returncode != 0:
        return "cannot make a private mount namespace: " + probe.stderr.decode().strip()
    return None


def _process_start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _run_alive(run_directory):
    # A run's directory is named after its harness: process ID and start time.
    pid, _, started = run_directory.name.partition("-")
    return pid.isdigit() and _process_start_time(pid) == started


def _parent_death_signal():
    # Runs in the child between fork and exec: when the harness dies, even by SIGKILL, the
    # child (and so systemd-nspawn, which powers the container off on SIGTERM) is told.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _cgroup_parents():
    """For each cgroup hierarchy that systemd uses, where this process's cgroup is, with the
    directory below which the containers of these tests get theirs."""
    parents = []
    with open("/proc/self/cgroup") as own:
        for line in own:
            hierarchy, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "name=systemd":
                mount = "/sys/fs/cgroup/systemd"
            elif hierarchy == "0" and controllers == "":
                mount = "/sys/fs/cgroup/unified"
                if not os.path.ismount(mount):
                    mount = "/sys/fs/cgroup"
            else:
                continue
            directory = os.path.normpath(mount + "/" + path.lstrip("/"))
            if directory.startswith(mount) and os.path.isdir(directory):
                parents.append(Path(directory) / "orvane-system-test")
    return parents


def _new_cgroups(name):
    groups = []
    for parent in _cgroup_parents():
        # Those of runs that died without cleaning up are empty by now.
        if parent.is_dir():
            for stale in parent.iterdir():
                pid = stale.name.rpartition("-")[2]
                if stale.is_dir() and not (pid.isdigit() and _process_start_time(pid)):
                    _remove_cgroup(stale)
        group = parent / name
        group.mkdir(parents=True, exist_ok=True)
        groups.append(group)
    return groups


def _remove_cgroup(group):
    # A cgroup goes with rmdir once it holds no process and no child cgroup.
    if not group.is_dir():
        return
    for root, directories, _ in os.walk(group, topdown=False):
        for directory in directories:
            with contextlib.suppress(OSError):
                os.rmdir(os.path.join(root, directory))
    with contextlib.suppress(OSError):
        os.rmdir(group)


class Cache:
    """The cached root tree and the .deb files downloaded for it.

    Trees live in directories named after the key of their set-up and the time they were
    made; the newest complete one is used. Older ones go once no running container uses them.
    """

    def __init__(self, root=CACHE_ROOT):
        self.root = Path(root)
        self.key = _tree_key()
        self.runs = self.root / "runs"
        self.tree = None

    @property
    def rootfs(self):
        return self.tree / "rootfs"

    @property
    def archives(self):
        return self.tree / "archives"

    @contextlib.contextmanager
    def locked(self):
        """Serialises bootstrap and downloads between runs that share this cache."""
        self.root.mkdir(parents=True, exist_ok=True)
        with open(self.root / "lock", "w") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                log("waiting for another run that prepares the container tree")
                fcntl.flock(lock, fcntl.LOCK_EX)
            yield

    def ensure_tree(self):
        """Picks the newest complete tree of this set-up, bootstrapping one if there is none."""
        with self.locked():
            trees = sorted(self.root.glob(f"tree-{self.key}-*"))
            if trees:
                self.tree = trees[-1]
            else:
                self._new_tree()
            self._claim()
            self._remove_leftovers()

    def refresh_tree(self):
        """Bootstraps a new tree, for when the cached one has grown too old for the mirror."""
        with self.locked():
            self._new_tree()
            self._claim()
            self._remove_leftovers()

    def _new_tree(self):
        partial = self.root / f".partial-{self.key}-{os.getpid()}"
        if partial.exists():
            shutil.rmtree(partial)
        partial.mkdir()
        started = time.monotonic()
        log(f"bootstrapping the container tree in {self.root} (a minute or two, once)")
        self._bootstrap(partial)
        (partial / "archives").mkdir()
        # Complete: from now on it may be used.
        self.tree = self.root / f"tree-{self.key}-{int(time.time()):012d}"
        partial.rename(self.tree)
        log(f"container tree ready after {time.monotonic() - started:.0f} s")

    def _own_run(self):
        return self.runs / f"{os.getpid()}-{_process_start_time(os.getpid())}"

    def _claim(self):
        # From the moment it is chosen (under the lock) until this run ends, the tree is
        # recorded as this run's, as a booted container's is: another run (of this set-up or
        # another) removes no tree that a live run has recorded.
        (self.tree / "last-used").touch()
        run = self._own_run()
        run.mkdir(parents=True, exist_ok=True)
        (run / "tree").write_text(str(self.tree))

    def _remove_leftovers(self):
        # Partial trees of interrupted bootstraps (none is in progress: we hold the lock), older
        # trees of our set-up, and trees of other set-ups (other branches of the source that
        # share this cache) unused for OTHER_TREES_KEPT_SECONDS; never one that a running
        # container uses.
        in_use = {self.tree}
        if self.runs.is_dir():
            for run in self.runs.iterdir():
                record = run / "tree"
                if _run_alive(run) and record.exists():
                    in_use.add(Path(record.read_text()))
        now = time.time()
        for entry in self.root.iterdir():
            if entry.name.startswith("tree-") and entry not in in_use:
                if entry.name.startswith(f"tree-{self.key}-"):
                    stale = True
                else:
                    stamp = entry / "last-used"
                    try:
                        used = (stamp if stamp.exists() else entry).stat().st_mtime
                    except OSError:
                        used = 0
                    stale = now - used > OTHER_TREES_KEPT_SECONDS
            else:
                stale = entry.name.startswith(".partial-")
            if stale:
                log(f"removing {entry}")
                shutil.rmtree(entry, ignore_errors=True)

    def _bootstrap(self, partial):
        rootfs = partial / "rootfs"
        setup = TREE_SETUP.format(
            mirror=MIRROR, security=SECURITY_MIRROR, suite=SUITE, hostname=HOSTNAME, user=TEST_USER
        )
        # debootstrap mounts /proc and /sys inside the tree: a private mount namespace takes
        # them away with it, whatever happens to this run.
        script = r"""
set -eu
rootfs=$1 packages=$2 suite=$3 mirror=$4 setup=$5
debootstrap --variant=minbase --include="$packages" "$suite" "$rootfs" "$mirror"
mount -t proc proc "$rootfs/proc"
mount --bind /etc/resolv.conf "$rootfs/etc/resolv.conf"
chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /bin/sh -c "$setup"
"""
        bootstrap_log = partial / "bootstrap.log"
        with open(bootstrap_log, "w") as output:
            result = subprocess.run(
                [
                    "unshare", "--mount", "--propagation", "private", "--",
                    "/bin/sh", "-c", script, "bootstrap",
                    str(rootfs), ",".join(BASE_PACKAGES), SUITE, MIRROR, setup,
                ],
                stdout=output,
                stderr=subprocess.STDOUT,
                preexec_fn=_parent_death_signal,
            )
        if result.returncode != 0:
            tail = bootstrap_log.read_text(errors="replace").splitlines()[-30:]
            raise RuntimeError(
                "bootstrapping the container tree failed (network to the Debian mirror "
                f"needed once); last lines of {bootstrap_log}:\n" + "\n".join(tail)
            )

    def fetch(self, debs, packages):
        """Downloads, when not cached yet, every .deb that installing `debs` (local package
        files) and then `packages` (names) in a fresh container needs. Without anything
        missing no network is used."""
        with self.locked(), tempfile.TemporaryDirectory(dir=self.root, prefix=".fetch-") as work:
            work = Path(work)
            incoming = work / "incoming"
            incoming.mkdir()
            names = []
            for deb in debs:
                shutil.copy(deb, incoming / deb.name)
                names.append(f"/orv-incoming/{deb.name}")
            names += packages
            # A throw-away overlay of the tree, so its apt state and configuration decide what
            # is needed, while the tree itself stays untouched.
            script = r"""
set -eu
work=$1 rootfs=$2 archives=$3; shift 3
mkdir -p "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/work" "$work/root"
mkdir -p "$work/root/orv-incoming"
mount --bind "$work/incoming" "$work/root/orv-incoming"
mount --bind "$archives" "$work/root/var/cache/apt/archives"
mount -t proc proc "$work/root/proc"
rm -f "$work/root/etc/resolv.conf"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive apt-get -q -y --download-only install "$@"
"""
            result = subprocess.run(
                [
                    "unshare", "--mount", "--propagation", "private", "--",
                    "/bin/sh", "-c", script, "fetch",
                    str(work), str(self.rootfs), str(self.archives), *names,
                ],
                capture_output=True,
                text=True,
                preexec_fn=_parent_death_signal,
            )
            # apt keeps a copy of each local package it was given; the container gets those
            # as files of their own, and a later build of the same version must not meet an
            # old copy.
            for deb in debs:
                name = subprocess.run(["dpkg-deb", "--field", str(deb), "Package"],
                                      capture_output=True, text=True, check=True).stdout.strip()
                for copy in self.archives.glob(f"{name}_*.deb"):
                    copy.unlink()
            if result.returncode != 0:
                raise FetchFailed(
                    f"could not get the packages to install in the container ({' '.join(names)}):"
                    f"\n{result.stdout}{result.stderr}"
                )
            fetched = [line for line in result.stdout.splitlines()
                       if line.startswith("Get:") and "/orv-incoming/" not in line]
            if fetched:
                log(f"downloaded {len(fetched)} packages from the Debian mirror")

    def new_run_directory(self):
        """A directory for one container's writable layer and files, removed by the caller;
        those of runs whose harness has died are removed here. It is the directory that
        recorded this run's claim on the tree, which goes with it."""
        self.runs.mkdir(parents=True, exist_ok=True)
        for entry in self.runs.iterdir():
            if not _run_alive(entry):
                shutil.rmtree(entry, ignore_errors=True)
        run = self._own_run()
        run.mkdir(exist_ok=True)
        # Which tree it boots, so that the tree is not removed under it.
        (run / "tree").write_text(str(self.tree))
        return run


class CommandFailed(AssertionError):
    pass


class Container:
    """One boot of the cached tree. Use as a context manager: leaving it powers the container
    off (forcefully if need be) and removes its files, whatever happened inside."""

    def __init__(self, cache, files=None, keep=False):
        self.cache = cache
        self.files = files or {}  # path inside the container -> path on the host
        self.keep = keep
        self.name = f"orvtest-{os.getpid()}"
        self.run_dir = None
        self.nspawn = None
        self.leader = None
        self.cgroups = []
        self.boot_seconds = None
        self.ended_at = None

    # -- life cycle ---------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def upper(self):
        """The container's writes: its journal and logs stay readable here after it ended."""
        return self.run_dir / "upper"

    def start(self):
        self.run_dir = self.cache.new_run_directory()
        stage = self.run_dir / "stage"
        for inside, host in self.files.items():
            target = stage / inside.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(host, target)
        apt_cache = stage / "var/cache/apt/archives"
        apt_cache.mkdir(parents=True, exist_ok=True)
        # Under the lock: a download of another run must not be half there.
        with self.cache.locked():
            for deb in self.cache.archives.glob("*.deb"):
                try:
                    os.link(deb, apt_cache / deb.name)
                except OSError:
                    shutil.copy(deb, apt_cache / deb.name)
        for name in ("upper", "work", "root"):
            (self.run_dir / name).mkdir()

        env = dict(os.environ)
        # Hosts with the legacy or hybrid cgroup layout need the legacy layout inside too.
        if subprocess.run(["stat", "-fc", "%T", "/sys/fs/cgroup"], capture_output=True,
                          text=True).stdout.strip() != "cgroup2fs":
            env["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "0"
        # A cgroup of its own in each hierarchy that systemd uses: without a systemd on the host
        # to ask for one, systemd-nspawn builds the container's cgroups below its own, and two
        # containers must never share them (a powering-off container kills what is in them).
        self.cgroups = _new_cgroups(self.name)
        env["ORV_CGROUP_PROCS"] = " ".join(str(group / "cgroup.procs") for group in self.cgroups)
        script = r"""
set -eu
run=$1 rootfs=$2; shift 2
for procs in $ORV_CGROUP_PROCS; do echo $$ >"$procs"; done
mount -t overlay overlay \
  -o "lowerdir=$run/stage:$rootfs,upperdir=$run/upper,workdir=$run/work" "$run/root"
exec systemd-nspawn -D "$run/root" "$@"
"""
        started = time.monotonic()
        console = open(self.run_dir / "console.log", "w")
        # No systemd on the host to ask for a scope (--keep-unit) or to register with
        # (--register=no).
        self.nspawn = subprocess.Popen(
            [
                "unshare", "--mount", "--propagation", "private", "--",
                "/bin/sh", "-c", script, "container", str(self.run_dir), str(self.cache.rootfs),
                "--boot", "--private-network", "--register=no", "--keep-unit",
                f"--machine={self.name}", "--console=read-only", "--resolv-conf=off",
            ],
            stdin=subprocess.DEVNULL,
            stdout=console,
            stderr=subprocess.STDOUT,
            env=env,
            preexec_fn=_parent_death_signal,
        )
        console.close()
        self.leader = self._wait_for_leader(deadline=time.monotonic() + 60)
        # systemctl fails until the container's systemd listens; then it tells the state. Right
        # after systemd's exec, before it has made /run/systemd/system, systemctl says
        # "offline": on a busy machine that moment can be caught, so it means "not yet" too.
        def booted():
            state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
            return state if state not in ("", "offline", "initializing", "starting") else None

        state = wait_until(booted, timeout=120)
        if state not in ("running", "degraded"):
            raise RuntimeError(f"container did not come up (state {state!r});\n{self.console()}")
        if state == "degraded":
            failed = self.run(["systemctl", "--failed", "--no-legend", "--plain"], check=False)
            log("container degraded; failed units: " + " ".join(failed.stdout.split()))
        self.boot_seconds = time.monotonic() - started

    def _wait_for_leader(self, deadline):
        # The container's PID 1 is the child of systemd-nspawn that runs systemd.
        while time.monotonic() < deadline:
            if self.nspawn.poll() is not None:
                raise RuntimeError("systemd-nspawn ended during boot:\n" + self.console())
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        fields = stat.read()
                except OSError:
                    continue
                comm = fields[fields.index("(") + 1 : fields.rindex(")")]
                ppid = int(fields[fields.rindex(")") + 2 :].split()[1])
                if ppid == self.nspawn.pid and comm == "systemd":
                    return int(entry)
            time.sleep(0.1)
        raise RuntimeError("container did not start systemd:\n" + self.console())

    def console(self):
        path = self.run_dir / "console.log" if self.run_dir else None
        if path is None or not path.exists():
            return ""
        return "\n".join(path.read_text(errors="replace").splitlines()[-40:])

    def running(self):
        return self.nspawn is not None and self.nspawn.poll() is None

    def wait_for_end(self, timeout):
        """True when the container ends within `timeout` seconds (it powers itself off)."""
        try:
            self.nspawn.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return False
        if self.ended_at is None:
            self.ended_at = time.monotonic()
        return True

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.leader is not None:
                with contextlib.suppress(Exception):  # the container may be half gone already
                    self.run(["systemctl", "poweroff", "--no-block"], check=False, timeout=20)
            if not self.wait_for_end(60):
                # systemd-nspawn asks the container to halt on SIGTERM ...
                self.nspawn.send_signal(signal.SIGTERM)
                if not self.wait_for_end(30):
                    # ... and killing the container's PID 1 ends every process in it.
                    log("container did not power off; killing it")
                    if self.leader is not None:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(self.leader, signal.SIGKILL)
                    with contextlib.suppress(ProcessLookupError):
                        self.nspawn.kill()
                    self.nspawn.wait()
        for group in self.cgroups:
            _remove_cgroup(group)
        if self.run_dir is not None and self.run_dir.exists():
            if self.keep:
                log(f"kept the container's files in {self.run_dir}")
            else:
                shutil.rmtree(self.run_dir, ignore_errors=True)

    # -- inside ---------------------------------------------------------------------------

    def command(self, argv, network_only=False):
        """The command line that runs `argv` in the container: in all its namespaces with a
        clean environment, or, with `network_only`, a program of the host in its network."""
        if network_only:
            return ["nsenter", "-t", str(self.leader), "-n", "--", *argv]
        return [
            "nsenter", "-t", str(self.leader), "-a", "--",
            "/usr/bin/env", "-i", f"PATH={INSIDE_PATH}", "LANG=C.UTF-8", *argv,
        ]

    def run(self, argv, input=None, check=True, timeout=120, network_only=False):
        result = subprocess.run(
            self.command(argv, network_only),
            input=input,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and result.returncode != 0:
            raise CommandFailed(
                f"{' '.join(argv)} exited with {result.returncode}:\n{result.stdout}{result.stderr}"
            )
        return result

    def shell(self, script, **kwargs):
        return self.run(["/bin/sh", "-c", script], **kwargs)

    def write_file(self, path, content, mode="644"):
        """Writes a file inside the container in one step (rename), as root."""
        self.run(
            ["/bin/sh", "-c", 'umask 077; cat >"$1.tmp" && chmod "$2" "$1.tmp" && mv "$1.tmp" "$1"',
             "write", path, mode],
            input=content,
        )

    def read_file(self, path):
        result = self.run(["cat", path], check=False)
        return result.stdout if result.returncode == 0 else None


def wait_until(predicate, timeout, interval=0.2):
    """Calls `predicate` until it returns something true or `timeout` seconds pass; returns
    its last result."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


if __name__ == "__main__":
    # Bootstraps the tree without running anything: `python3 container.py`.
    reason = unavailable_reason()
    if reason:
        sys.exit(f"cannot boot containers here: {reason}")
    Cache().ensure_tree()
