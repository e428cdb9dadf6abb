"""The flows: each drives the daemon, running as the real systemd service of a booted Debian,
from the outside (HTTP inside the container's network) and checks what the real system did.

They share one container and run in the order of FLOWS: the daemon is installed first, the
password set next is sent with every later request, and the power flow ends the container
(once a running upgrade, played by systemd-inhibit, has let go).
"""

import json
import re
import subprocess
import time
import unittest

from container import TEST_USER, wait_until
from product import INSTALL_DIR

PORT = 5154
OTHER_PORT = 8080
ENVIRONMENT_FILE = "/etc/orvane-server/orv-daemon.env"
LOG_DIRECTORY = "/var/log/orvane-server"
STATE_DIRECTORY = "/var/lib/orvane-server"  # the unit's StateDirectory=
PASSWORD = "tumbling dice 42"
# Long enough that a loaded machine still sees the inhibitor before it ends.
KEEP_AWAKE_SECONDS = 5
DESKTOP_UNIT = "orv-test-desktop"
DESKTOP_LOG = f"/home/{TEST_USER}/desktop.log"


class Context:
    box = None  # the running container
    product = None  # what was installed (product.Product)
    password = None  # the API password once the password flow has set it
    avahi_from_package = False  # avahi-daemon was installed as a dependency of our package
    figures = {}  # measured figures for the report, by name


class Answer:
    def __init__(self, status, body):
        self.status = status
        self.body = body

    def __repr__(self):
        return f"HTTP {self.status} {self.body!r}"


def request(method, path, body=None, password=None, timeout=20, port=PORT):
    """An HTTP request from inside the container's network; status 0 when nothing answered."""
    argv = ["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout), "-X", method, "-o", "-",
            "-w", "\n%{http_code}", f"http://127.0.0.1:{port}{path}"]
    if password is not None:
        argv += ["-H", f"Authorization: Bearer {password}"]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    result = Context.box.run(argv, check=False, timeout=timeout + 15, network_only=True)
    text, _, code = result.stdout.rpartition("\n")
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = text
    return Answer(int(code) if code.isdigit() else 0, parsed)


def unit_properties(unit, *names):
    output = Context.box.run(
        ["systemctl", "show", unit, *(f"--property={name}" for name in names)]
    ).stdout
    return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)


def daemon_log_messages(text):
    """Messages of the daemon's log file, without their time stamps."""
    return [re.sub(r"^\[[^\]]*\] ", "", line) for line in text.splitlines()]


class Flow(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        if not Context.box.running():
            self.fail("the container is no longer running")

    def require_daemon(self):
        # The install flow installs it; a run of selected flows (-k) does so here.
        if Context.product.unit is None:
            Context.product.install_daemon(Context.box)

    def control(self, method, path, body=None):
        """A request to a /control route with the API password."""
        self.require_daemon()
        return request(method, path, body, password=Context.password)

    def control_info(self):
        self.require_daemon()
        answer = request("GET", "/control/info", password=Context.password)
        self.assertEqual(answer.status, 200, answer)
        return answer.body

    def assert_success(self, answer):
        self.assertEqual((answer.status, answer.body), (200, {"status": True}))


class Install(Flow):
    def test_1_install_runs_the_daemon_as_a_notify_service(self):
        Context.product.install_daemon(Context.box)
        unit = Context.product.unit
        state = unit_properties(unit, "Type", "UnitFileState", "ActiveState", "SubState", "MainPID")
        # A Type=notify service becomes active only once the daemon has said READY=1.
        self.assertEqual(
            {key: state[key] for key in ("Type", "UnitFileState", "ActiveState", "SubState")},
            {"Type": "notify", "UnitFileState": "enabled", "ActiveState": "active",
             "SubState": "running"},
        )
        program = Context.box.run(["readlink", f"/proc/{state['MainPID']}/exe"]).stdout.strip()
        self.assertTrue(program.endswith("/orv-daemon"), program)
        self.assertEqual(Context.box.run(["systemctl", "is-active", unit]).stdout.strip(), "active")
        answers = []
        wait_until(lambda: answers.append(request("GET", "/info/status")) or answers[-1].status, 30)
        self.assertEqual((answers[-1].status, answers[-1].body), (200, {"status": True}))

    def test_2_uninstall_stops_and_removes_it_twice_over(self):
        self.require_daemon()
        unit = Context.product.unit
        first = Context.product.uninstall_daemon(Context.box)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertEqual(unit_properties(unit, "LoadState")["LoadState"], "not-found")
        self.assertEqual(request("GET", "/info/status", timeout=5).status, 0)
        installed = Context.box.run(["test", "-e", INSTALL_DIR], check=False)
        self.assertNotEqual(installed.returncode, 0, f"{INSTALL_DIR} is still there")
        second = Context.product.uninstall_daemon(Context.box)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        # The later flows need it again.
        Context.product.install_daemon(Context.box)
        self.assertEqual(Context.box.run(["systemctl", "is-active", unit]).stdout.strip(), "active")


class Administration(Flow):
    """What an administrator of the machine sees: the daemon's story in the journal, its port
    set in its environment file, its log files' modes, its manual page."""

    def journal(self, *arguments):
        """Entries of the daemon's unit, as dictionaries, for this run of the unit only."""
        unit = Context.product.unit
        invocation = unit_properties(unit, "InvocationID")["InvocationID"]
        output = Context.box.run(
            ["journalctl", "--no-pager", "-o", "json", "-u", unit,
             f"_SYSTEMD_INVOCATION_ID={invocation}", *arguments]
        ).stdout
        return [json.loads(line) for line in output.splitlines() if line.strip()]

    def restart(self):
        Context.box.run(["systemctl", "restart", Context.product.unit], timeout=60)

    def serving(self, port):
        return wait_until(lambda: request("GET", "/info/status", port=port).status == 200, 30)

    def test_1_the_daemons_lines_are_in_the_journal_once_with_their_priority(self):
        self.require_daemon()
        self.assertTrue(self.serving(PORT))
        listening = f"HTTP server listening on 0.0.0.0:{PORT}"

        def sent_by_the_daemon():
            # Sent with the journal's own protocol (the daemon's log), not read from its output.
            entries = self.journal("_TRANSPORT=journal")
            return entries if any(e.get("MESSAGE") == listening for e in entries) else None

        entries = wait_until(sent_by_the_daemon, timeout=15)
        self.assertTrue(entries, f"no {listening!r} in the journal: {self.journal()}")
        messages = [entry.get("MESSAGE") for entry in entries]
        by_message = {entry.get("MESSAGE"): entry for entry in entries}
        self.assertEqual(messages[0], "Orvane Server daemon starting (version 2.0.0)")
        for message in (messages[0], listening):
            self.assertEqual(by_message[message].get("SYSLOG_IDENTIFIER"), "orv-daemon")
            self.assertEqual(by_message[message].get("PRIORITY"), "6")
        # Standard error is the journal's stream here: no log line comes through it as well.
        echoed = [e.get("MESSAGE") for e in self.journal("_TRANSPORT=stdout")
                  if isinstance(e.get("MESSAGE"), str) and re.match(r"^\[\d{4}-", e["MESSAGE"])]
        self.assertEqual(echoed, [])
        # The dated file has the same lines, as it always had.
        log = Context.box.shell(f"cat {LOG_DIRECTORY}/worker-*.log").stdout
        file_messages = daemon_log_messages(log)
        last_start = len(file_messages) - 1 - file_messages[::-1].index(messages[0])
        self.assertEqual(file_messages[last_start:last_start + len(messages)], messages)

    def test_2_a_port_in_the_environment_file_is_used_after_a_restart(self):
        self.require_daemon()
        try:
            Context.box.write_file(ENVIRONMENT_FILE, "ORV_PORT=http\n")
            self.restart()
            self.assertTrue(self.serving(PORT), "not serving on the default port")
            warning = 'Warning: ORV_PORT="http" is not a port (0 to 65535); using 5154'
            found = wait_until(lambda: [e for e in self.journal("-p", "warning")
                                        if e.get("MESSAGE") == warning], timeout=15)
            self.assertTrue(found, self.journal())
            self.assertEqual(found[0].get("PRIORITY"), "4")

            Context.box.write_file(ENVIRONMENT_FILE,
                                   f"# set by the test\nORV_PORT={OTHER_PORT}\n")
            self.restart()
            self.assertTrue(self.serving(OTHER_PORT), f"not serving on {OTHER_PORT}")
            self.assertEqual(request("GET", "/info/status", timeout=5).status, 0)
            listening = [e.get("MESSAGE") for e in self.journal("SYSLOG_IDENTIFIER=orv-daemon")]
            self.assertIn(f"HTTP server listening on 0.0.0.0:{OTHER_PORT}", listening)
        finally:
            Context.box.run(["rm", "-f", ENVIRONMENT_FILE])
            self.restart()
        self.assertTrue(self.serving(PORT), "not back on the default port")

    def test_3_log_directory_and_files_are_for_root_and_adm_only(self):
        self.require_daemon()

        def modes():
            output = Context.box.shell(
                f"stat -c '%a %U %G %n' {LOG_DIRECTORY} {LOG_DIRECTORY}/worker-*.log").stdout
            return [line.split(" ", 3) for line in output.splitlines()]

        expected_modes = {LOG_DIRECTORY: "750"}
        for mode, user, group, name in modes():
            with self.subTest(name):
                self.assertEqual((mode, user, group),
                                 (expected_modes.get(name, "640"), "root", "adm"))
        # Opened up by somebody: the next start closes them again.
        Context.box.shell(f"chmod 0755 {LOG_DIRECTORY} && chmod 0644 {LOG_DIRECTORY}/worker-*.log"
                          f" && chgrp root {LOG_DIRECTORY}")
        self.restart()
        self.assertTrue(self.serving(PORT))
        for mode, user, group, name in modes():
            with self.subTest(f"after a restart: {name}"):
                self.assertEqual((mode, user, group),
                                 (expected_modes.get(name, "640"), "root", "adm"))

    def test_4_man_orvane_settings_shows_the_page(self):
        shown = Context.box.run(["/usr/bin/env", "MANPAGER=cat", "MANWIDTH=80",
                                 "man", "orvane-settings"])
        self.assertIn("orvane-settings - install, remove and protect the Orvane Server daemon",
                      shown.stdout)
        self.assertIn("set-password", shown.stdout)
        for page in ("8 orv-daemon", "1 orv-helper"):
            with self.subTest(page):
                located = Context.box.run(["man", "-w", *page.split()], check=False)
                self.assertEqual(located.returncode, 0, located.stderr)


class Password(Flow):
    def test_password_takes_effect_at_once_and_guards_the_control_routes(self):
        self.require_daemon()
        before = request("GET", "/control/info")
        self.assertNotEqual(before.status, 401, "guarded before any password was set")
        changed = time.monotonic()
        Context.product.set_password(Context.box, PASSWORD)
        guarded = wait_until(lambda: request("GET", "/control/info").status == 401, timeout=15)
        took = time.monotonic() - changed
        self.assertTrue(guarded, "/control is still open 15 s after the password was set")
        Context.figures["password in force after"] = f"{took:.2f} s"
        self.assertLess(took, 5, "the new password took long to take effect")

        for label, password in (("no password", None), ("a wrong password", PASSWORD + "x")):
            with self.subTest(label):
                answer = request("GET", "/control/info", password=password)
                self.assertEqual(
                    (answer.status, answer.body), (401, {"status": False, "error": "Unauthorized"})
                )
        right = request("GET", "/control/info", password=PASSWORD)
        self.assertEqual(right.status, 200, right)
        self.assertEqual(request("GET", "/info/status").status, 200, "/info needs no password")
        Context.password = PASSWORD


class UserSession(Flow):
    """Flows that need somebody logged in: a real seat0 session of the test user, made through
    PAM, whose own process is the desktop stand-in (screen locker and media player)."""

    session = None

    @classmethod
    def setUpClass(cls):
        box = Context.box
        box.run([
            "systemd-run", f"--unit={DESKTOP_UNIT}", "-p", "PAMName=login",
            "-p", f"User={TEST_USER}", "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=wayland",
            "-E", "XDG_SESSION_CLASS=user",
            "/usr/bin/python3", "/orv-test/desktop_standin.py", DESKTOP_LOG,
        ])
        if not wait_until(lambda: "READY" in cls.desktop_events(), timeout=60):
            journal = box.run(["journalctl", "-u", DESKTOP_UNIT, "--no-pager"], check=False).stdout
            raise AssertionError("the desktop stand-in did not come up:\n" + journal)
        cls.session = box.run(
            ["loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"]
        ).stdout.strip()
        owner = box.run(
            ["loginctl", "show-session", cls.session, "--property=Name", "--value"]
        ).stdout.strip()
        if owner != TEST_USER:
            raise AssertionError(f"seat0's active session {cls.session!r} belongs to {owner!r}")

    @classmethod
    def tearDownClass(cls):
        if Context.box.running():
            Context.box.run(["systemctl", "stop", DESKTOP_UNIT], check=False)

    @staticmethod
    def desktop_events():
        return (Context.box.read_file(DESKTOP_LOG) or "").split()

    def our_inhibitors(self):
        output = Context.box.run(["systemd-inhibit", "--list", "--no-legend", "--no-pager"]).stdout
        found = []
        for line in output.splitlines():
            match = re.match(
                r"^\s*(?P<who>.+?)\s+(?P<uid>\d+)\s+(?P<user>\S+)\s+(?P<pid>\d+)\s+(?P<comm>\S+)"
                r"\s+(?P<what>\S+)\s+(?P<why>.*?)\s+(?P<mode>block|delay)\s*$",
                line,
            )
            if match and match["who"] == "Orvane Server":
                found.append(match.groupdict())
        return found

    def test_keep_awake_holds_an_idle_inhibitor_for_its_duration(self):
        before = self.control_info()
        self.assertFalse(before["keepAwake"]["active"], before)
        asked = time.monotonic()
        answer = self.control("POST", "/control/keepawake", {"duration": KEEP_AWAKE_SECONDS})
        started = time.monotonic()
        self.assert_success(answer)
        # Answered once the helper holds its inhibitors.
        Context.figures["keep-awake request answered after"] = f"{started - asked:.2f} s"
        held = wait_until(
            lambda: [i for i in self.our_inhibitors() if "idle" in i["what"].split(":")], 10
        )
        self.assertTrue(held, "no idle inhibitor of Orvane Server after the request")
        self.assertEqual(
            {key: held[0][key] for key in ("user", "comm", "mode")},
            {"user": TEST_USER, "comm": "orv-helper", "mode": "block"},
        )
        info = self.control_info()
        self.assertTrue(info["keepAwake"]["active"], info)
        self.assertRegex(info["keepAwake"]["expiresAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        gone = wait_until(lambda: not self.our_inhibitors(), timeout=KEEP_AWAKE_SECONDS + 30)
        self.assertTrue(gone, f"inhibitors still held: {self.our_inhibitors()}")
        released = time.monotonic() - started
        Context.figures["keep-awake inhibitor released after"] = f"{released:.1f} s"
        self.assertTrue(
            wait_until(lambda: not self.control_info()["keepAwake"]["active"], timeout=10),
            self.control_info(),
        )

    def test_lock_sets_the_sessions_locked_hint(self):
        def locked_hint():
            return Context.box.run(
                ["loginctl", "show-session", self.session, "--property=LockedHint", "--value"]
            ).stdout.strip()

        self.assertEqual(locked_hint(), "no")
        answer = self.control("POST", "/control/lock")
        self.assert_success(answer)
        self.assertTrue(wait_until(lambda: locked_hint() == "yes", timeout=30),
                        f"LockedHint stays {locked_hint()!r}; desktop saw {self.desktop_events()}")
        self.assertIn("Lock", self.desktop_events())

    def test_media_play_reaches_the_player_on_the_session_bus(self):
        answer = self.control("POST", "/control/media/play")
        self.assert_success(answer)
        self.assertTrue(wait_until(lambda: "PlayPause" in self.desktop_events(), timeout=10),
                        f"the player saw {self.desktop_events()}")


class Discovery(Flow):
    def test_avahi_browse_resolves_the_service_with_its_txt_record(self):
        self.require_daemon()
        self.assertTrue(Context.avahi_from_package, "avahi-daemon did not come with our package")

        def resolved():
            output = Context.box.run(
                ["avahi-browse", "--resolve", "--parsable", "--terminate", "_orv._tcp"],
                check=False, timeout=60,
            ).stdout
            return [line.split(";") for line in output.splitlines() if line.startswith("=;")]

        services = wait_until(resolved, timeout=30, interval=1)
        self.assertTrue(services, "avahi-browse finds no _orv._tcp service")
        # =;interface;protocol;name;type;domain;host;address;port;txt
        fields = services[0]
        name = re.sub(r"\\(\d{3})", lambda m: chr(int(m[1])), fields[3])
        self.assertEqual((name, fields[4], fields[8]), ("Orvane Server", "_orv._tcp", str(PORT)))
        txt = re.findall(r'"([^"]*)"', fields[9])
        self.assertIn("version=2.0.0", txt)
        self.assertTrue(any(entry.startswith("hostname=") for entry in txt), txt)


class Package(Flow):
    """What apt does with the package once the daemon is installed: removing it takes the
    daemon along (its password file and logs stay), purging takes those too, and installing it
    again brings the privileged helper back, ready for orvane-settings."""

    SOCKET = "io.orvane.orvane.server.privileged-helper.socket"

    def exists(self, path):
        return Context.box.run(["test", "-e", path], check=False).returncode == 0

    def test_remove_purge_and_install_again(self):
        self.require_daemon()
        box = Context.box
        unit = Context.product.unit
        link = f"/etc/systemd/system/multi-user.target.wants/{unit}"
        self.assertTrue(self.exists(link), "orvane-settings install did not enable the unit")
        self.assertEqual(box.run(["systemctl", "is-active", self.SOCKET]).stdout.strip(), "active")

        box.run(["apt-get", "remove", "-y", "-q", "orvane-server"], timeout=300)
        self.assertEqual(unit_properties(unit, "LoadState")["LoadState"], "not-found")
        self.assertEqual(request("GET", "/info/status", timeout=5).status, 0)
        for path in (link, f"/etc/systemd/system/{unit}", INSTALL_DIR):
            with self.subTest(f"removed: {path}"):
                self.assertFalse(self.exists(path))
        socket = box.run(["systemctl", "is-active", self.SOCKET], check=False).stdout.strip()
        self.assertNotEqual(socket, "active")
        for path in ("/etc/orvane-server/api-auth.json", LOG_DIRECTORY, STATE_DIRECTORY):
            with self.subTest(f"kept until purge: {path}"):
                self.assertEqual(self.exists(path), path != "/etc/orvane-server/api-auth.json"
                                 or bool(Context.password))

        box.run(["apt-get", "purge", "-y", "-q", "orvane-server"], timeout=300)
        for path in ("/etc/orvane-server", LOG_DIRECTORY, STATE_DIRECTORY):
            with self.subTest(f"purged: {path}"):
                self.assertFalse(self.exists(path))
        recorded = box.run(["deb-systemd-helper", "debian-installed", self.SOCKET], check=False)
        self.assertNotEqual(recorded.returncode, 0, "deb-systemd-helper still records the socket")

        Context.product.install_package(box)
        state = unit_properties(self.SOCKET, "UnitFileState", "ActiveState")
        self.assertEqual(state, {"UnitFileState": "enabled", "ActiveState": "active"})
        # The later flows need the daemon and its password again.
        Context.product.install_daemon(box)
        if Context.password:
            Context.product.set_password(box, Context.password)
        answers = []
        wait_until(lambda: answers.append(request("GET", "/info/status")) or answers[-1].status, 30)
        self.assertEqual(answers[-1].status, 200, answers[-1])


class Power(Flow):
    UPGRADE_SECONDS = 5

    def daemon_log(self):
        return daemon_log_messages(
            Context.box.shell("cat /var/log/orvane-server/worker-*.log", check=False).stdout
        )

    def test_shutdown_waits_for_a_running_upgrade_then_powers_off_the_container(self):
        self.require_daemon()
        box = Context.box
        # A real block on shutdown, as a package upgrade takes one, for a few seconds.
        box.run(["systemd-run", "--unit=orv-test-upgrade", "--collect", "systemd-inhibit",
                 "--what=shutdown", "--mode=block", "--who=apt", "--why=Upgrading packages",
                 "sleep", str(self.UPGRADE_SECONDS)])
        held_from = time.monotonic()
        listed = wait_until(lambda: "Upgrading packages" in box.run(
            ["systemd-inhibit", "--list", "--no-legend", "--no-pager"]).stdout, 10)
        self.assertTrue(listed, "the upgrade's inhibitor did not appear")

        answer = self.control("POST", "/control/shutdown", {"timeout": 1})
        asked = time.monotonic()
        self.assert_success(answer)
        delaying = "Delaying shutdown: blocked by apt (Upgrading packages)"
        held = wait_until(lambda: delaying in self.daemon_log(), 10)
        self.assertTrue(held, f"the shutdown was not held back: {self.daemon_log()}")
        # Held back, it is still pending (it is looked at again 10 s after it was due).
        pending = self.control("GET", "/control/power/pending")
        self.assertEqual(pending.status, 200, pending)
        self.assertEqual([entry["action"] for entry in pending.body["pending"]], ["shutdown"])

        ended = box.wait_for_end(timeout=120)
        self.assertTrue(ended, "the container still runs 120 s after /control/shutdown")
        took = time.monotonic() - asked
        Context.figures["container ended after /control/shutdown"] = f"{took:.1f} s"
        Context.figures["shutdown held back by the upgrade's inhibitor for"] = (
            f"{time.monotonic() - held_from:.1f} s (the upgrade took {self.UPGRADE_SECONDS} s)"
        )
        self.assertGreaterEqual(time.monotonic() - held_from, self.UPGRADE_SECONDS,
                                "powered off while the upgrade still ran")

        upper = box.upper
        messages = []
        for path in sorted((upper / "var/log/orvane-server").glob("worker-*.log")):
            messages += daemon_log_messages(path.read_text(errors="replace"))
        for journal in (upper / "var/log/journal").glob("*"):
            messages += subprocess.run(
                ["journalctl", "--directory", str(journal), "--output=cat", "--no-pager"],
                capture_output=True, text=True,
            ).stdout.splitlines()
        for line in ("Scheduling shutdown in 1s", delaying, "Executing shutdown"):
            self.assertIn(line, messages)
        self.assertLess(messages.index(delaying), messages.index("Executing shutdown"))


FLOWS = [Install, Administration, Password, UserSession, Discovery, Package, Power]


class Desktop(Flow):
    """A real Wayland desktop at seat0, in a container of its own: alice's PAM session runs sway
    (headless) with swayidle, swaylock and dunst, as a Debian user's desktop would; wtype types
    as the person at the keyboard. Who is at the screen, a message to it, a lock that the
    desktop does not report, and a shutdown only if idle, which ends the container."""

    UNIT = "orv-test-sway"
    IDLE_HINT_SECONDS = 8  # sway.conf's `idlehint`

    uid = None
    wayland = None

    @classmethod
    def setUpClass(cls):
        box = Context.box
        Context.product.install_daemon(box)
        box.run([
            "systemd-run", f"--unit={cls.UNIT}", "-p", "PAMName=login", "-p", f"User={TEST_USER}",
            "-E", "XDG_SEAT=seat0", "-E", "XDG_SESSION_TYPE=wayland",
            "-E", "XDG_SESSION_CLASS=user", "-E", "XDG_SESSION_DESKTOP=sway",
            "-E", "WLR_BACKENDS=headless", "-E", "WLR_RENDERER=pixman",
            "-E", "WLR_LIBINPUT_NO_DEVICES=1",
            "/usr/bin/sway", "-c", "/orv-test/sway.conf",
        ])
        cls.uid = box.run(["id", "-u", TEST_USER]).stdout.strip()

        def compositor():
            return box.shell(f"ls /run/user/{cls.uid} 2>/dev/null | grep -m1 '^wayland-[0-9]*$'",
                             check=False).stdout.strip()

        cls.wayland = wait_until(compositor, timeout=60)
        if not cls.wayland:
            journal = box.run(["journalctl", "-u", cls.UNIT, "--no-pager"], check=False).stdout
            raise AssertionError("sway did not come up:\n" + journal)
        if not wait_until(lambda: cls.as_user(["dunstctl", "is-paused"]).returncode == 0, 60):
            raise AssertionError("dunst did not come up: " + cls.as_user(["dunstctl", "count"]).stderr)

    @classmethod
    def as_user(cls, argv, check=False):
        """`argv` run as alice with her session's environment, as the daemon runs its helper."""
        runtime = f"/run/user/{cls.uid}"
        return Context.box.run(
            ["setpriv", f"--reuid={TEST_USER}", f"--regid={TEST_USER}", "--init-groups",
             "/usr/bin/env", f"HOME=/home/{TEST_USER}", f"USER={TEST_USER}",
             f"XDG_RUNTIME_DIR={runtime}", f"DBUS_SESSION_BUS_ADDRESS=unix:path={runtime}/bus",
             f"WAYLAND_DISPLAY={cls.wayland}", *argv],
            check=check)

    def session(self):
        return self.control_info()["session"]

    def type_a_key(self):
        result = self.as_user(["wtype", "x"])
        self.assertEqual(result.returncode, 0, result.stderr)

    def in_use_now(self):
        """Types until the daemon has heard from logind that the session is in use; there are
        then 8 s before swayidle calls it idle again."""
        for _ in range(3):
            self.type_a_key()
            if wait_until(lambda: self.session()["idleSeconds"] == 0, 5, interval=0.1):
                return
        self.fail(f"a typed key did not make the session in use: {self.session()}")

    def daemon_log(self):
        return daemon_log_messages(
            Context.box.shell(f"cat {LOG_DIRECTORY}/worker-*.log", check=False).stdout)

    def test_1_idle_time_grows_and_a_key_resets_it(self):
        shown = wait_until(lambda: (self.session() or {}).get("activeSince"), 30)
        self.assertTrue(shown, self.control_info())
        session = self.session()
        self.assertEqual(session["user"], TEST_USER)
        # swaylock never reports a lock to logind: neither locked nor unlocked is claimed.
        self.assertIsNone(session["locked"])

        # swayidle says "idle" to logind 8 s after the last input; from then on it grows.
        first = wait_until(lambda: self.session()["idleSeconds"], self.IDLE_HINT_SECONDS + 30)
        self.assertTrue(first, self.session())
        time.sleep(3)
        later = self.session()["idleSeconds"]
        self.assertGreaterEqual(later, first + 2, self.session())
        Context.figures["idle time reported after the last input"] = (
            f"{self.IDLE_HINT_SECONDS} s + {first} s")

        # A key typed at the desktop: in use again (0 until swayidle says idle again, then
        # counting from there, below what it was).
        self.type_a_key()
        reset = wait_until(lambda: (self.session()["idleSeconds"] or 0) < later, 20, interval=0.1)
        self.assertTrue(reset, self.session())

    def test_2_a_message_appears_at_the_screen(self):
        answer = self.control("POST", "/control/notify",
                              {"title": "Backup", "message": "Please save <all> your work"})
        self.assert_success(answer)

        def shown():
            # Once it has gone (closed here, or expired), dunst keeps it in its history; dunst
            # reads markup, so the helper escaped it to show the text as written.
            self.as_user(["dunstctl", "close-all"])
            try:
                history = json.loads(self.as_user(["dunstctl", "history"]).stdout)["data"][0]
            except (ValueError, KeyError, IndexError):
                return False
            return any((notice["summary"]["data"], notice["body"]["data"]) ==
                       ("Backup", "Please save &lt;all&gt; your work") for notice in history)

        self.assertTrue(wait_until(shown, 20), self.as_user(["dunstctl", "history"]).stdout)

    def test_3_a_lock_the_desktop_does_not_report_is_said_so(self):
        answer = self.control("POST", "/control/lock")
        self.assert_success(answer)
        line = "Lock requested; the desktop does not report its lock state"
        self.assertTrue(wait_until(lambda: line in self.daemon_log(), 30), self.daemon_log())
        swaylock = Context.box.run(["pgrep", "-u", TEST_USER, "-x", "swaylock"], check=False)
        self.assertEqual(swaylock.returncode, 0, "swaylock did not start")
        self.assertIsNone(self.session()["locked"])

    def test_4_a_shutdown_only_if_idle_waits_for_nobody_to_use_the_computer(self):
        self.in_use_now()
        declined = self.control("POST", "/control/shutdown", {"ifIdle": 5})
        self.assertEqual((declined.status, declined.body),
                         (409, {"status": False, "error": "In use"}))
        self.assertTrue(Context.box.running())

        # Due in 25 s: by then nobody has typed for long enough.
        self.in_use_now()
        asked = time.monotonic()
        answer = self.control("POST", "/control/shutdown", {"timeout": 25, "ifIdle": 5})
        self.assert_success(answer)
        ended = Context.box.wait_for_end(timeout=120)
        self.assertTrue(ended, f"still running; the log says {self.daemon_log()[-5:]}")
        Context.figures["container ended after an ifIdle shutdown due in 25 s"] = (
            f"{time.monotonic() - asked:.1f} s")
        messages = []
        for path in sorted((Context.box.upper / "var/log/orvane-server").glob("worker-*.log")):
            messages += daemon_log_messages(path.read_text(errors="replace"))
        self.assertIn("Executing shutdown", messages)
        self.assertTrue(any(m.startswith("Power action shutdown declined for ") and
                            m.endswith(", not 5 s)") for m in messages), messages)


DESKTOP_FLOWS = [Desktop]
