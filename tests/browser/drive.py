#!/usr/bin/python3
"""The browser side of the browser tests: a real headless Chromium, driven through Selenium.

browser_tests runs this inside the network namespace of the daemon it started (only loopback
exists there), once per scenario:

    drive.py SCENARIO --port PORT --log-dir DIR --work DIR [options]

Scenarios that only make the browser act print what the browser saw as one JSON object on
standard output and leave the verdict to the caller (attack, own-origin); the page flows check
what the page shows and the daemon's log lines as they go, fail with a message (exit status 1)
and print their measurements as JSON (page, password).
"""

import argparse
import base64
import glob
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

# What a root-run headless Chromium needs here, and nothing that talks to the outside.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage",
]
# Generous: a busy machine with two cores, sanitizer builds of the daemon.
WAIT = 45
PHONE = {"width": 390, "height": 844, "pixelRatio": 2, "touch": True}
# What the page's battery line shows once control info has arrived.
LOADED = r"^(No battery|Present|\d+ %)"
# The actions the attacker tries, each by a form post and by a no-cors fetch.
ATTACKED = ["shutdown", "reboot", "sleep", "lock", "keepawake", "media/volume-up"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start_browser(work, phone=False, resolve=()):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="profile-", dir=work))
    if resolve:
        # Names that the tests make point at the daemon, as mDNS or a rebinding DNS would.
        options.add_argument("--host-resolver-rules=" +
                             ", ".join(f"MAP {name} 127.0.0.1" for name in resolve))
    if phone:
        options.add_experimental_option("mobileEmulation", {"deviceMetrics": PHONE})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service("/usr/bin/chromedriver",
                      log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


class DaemonLog:
    """The daemon's log messages (without their time stamps), read afresh each time."""

    def __init__(self, directory):
        self.directory = directory

    def messages(self):
        lines = []
        for path in sorted(glob.glob(os.path.join(self.directory, "worker-*.log"))):
            with open(path, encoding="utf-8", errors="replace") as file:
                for line in file.read().splitlines():
                    lines.append(line[22:] if re.match(r"^\[[0-9: -]{19}\] ", line) else line)
        return lines

    def count(self, prefix):
        return sum(1 for message in self.messages() if message.startswith(prefix))

    def wait_for(self, prefix, count=1, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while self.count(prefix) < count:
            check(time.monotonic() < deadline,
                  f"the daemon's log never showed {count} x {prefix!r}; it has:\n" +
                  "\n".join(self.messages()[-30:]))
            time.sleep(0.05)


def fetch_in_page(driver, path, method="GET", body=None, content_type=None):
    """fetch() from the page's own origin: [status, text]."""
    return driver.execute_async_script(
        """const [path, method, body, type, done] = arguments;
        const init = {method};
        if (body !== null) { init.body = body; }
        if (type !== null) { init.headers = {'Content-Type': type}; }
        fetch(path, init).then(r => r.text().then(t => done([r.status, t])),
                                e => done([0, String(e)]));""",
        path, method, body, content_type)


# --- The attacker: pages on another loopback origin ---

def attack_page(target):
    frames = "".join(f'<iframe name="f{i}"></iframe>' for i in range(len(ATTACKED)))
    forms = "".join(
        f'<form target="f{i}" method="POST" enctype="text/plain" action="{target}/control/{path}">'
        f'<input name=\'{{"timeout":0,"duration":0,"x":"\' value=\'"}}\'></form>'
        for i, path in enumerate(ATTACKED))
    script = f"""
    window.formsLoaded = 0;
    window.fetches = null;
    window.addEventListener('load', () => {{
      for (const frame of document.querySelectorAll('iframe'))
        frame.addEventListener('load', () => {{ window.formsLoaded += 1; }});
      for (const form of document.querySelectorAll('form')) form.submit();
      Promise.all({json.dumps(ATTACKED)}.map(path =>
        fetch('{target}/control/' + path, {{method: 'POST', mode: 'no-cors',
          headers: {{'Content-Type': 'text/plain'}}, body: '{{}}'}})
          .then(() => 'answered', e => 'failed: ' + e)))
        .then(results => {{ window.fetches = results; }});
    }});"""
    return f"<!doctype html><html><body>{frames}{forms}<script>{script}</script></body></html>"


class AttackerServer:
    def __init__(self, address, port, page):
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def scenario_attack(args):
    target = f"http://127.0.0.1:{args.port}"
    rebind = f"rebind.test:{args.port}"
    server = AttackerServer("127.0.0.2", args.attack_port, attack_page(target))
    driver = start_browser(args.work, resolve=["rebind.test"])
    report = {}
    try:
        driver.get(f"http://127.0.0.2:{args.attack_port}/")
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script(
            "return window.fetches !== null && window.formsLoaded >= arguments[0]",
            len(ATTACKED)))
        report["fetches"] = driver.execute_script("return window.fetches")
        report["formsLoaded"] = driver.execute_script("return window.formsLoaded")

        # DNS rebinding: the attacker's name now points at the daemon, so a script of the
        # attacker's page is same-origin with it and reads what it answers.
        driver.get(f"http://{rebind}/info/status")
        report["rebindInfo"] = fetch_in_page(driver, "/control/info")
        report["rebindLock"] = fetch_in_page(driver, "/control/lock", "POST")
        # The daemon's own page under that name: it shows the state, or says what to do.
        driver.get(f"http://{rebind}/")
        WebDriverWait(driver, WAIT).until(
            lambda d: d.find_element(By.ID, "message").is_displayed() or
            re.match(LOADED, d.find_element(By.ID, "battery").text))
        message = driver.find_element(By.ID, "message")
        report["pageMessage"] = message.text if message.is_displayed() else None
        report["pageBattery"] = driver.find_element(By.ID, "battery").text
    finally:
        driver.quit()
        server.close()
    print(json.dumps(report))


# --- Scripts on the daemon's own origin ---

def scenario_own_origin(args):
    driver = start_browser(args.work, resolve=[args.name])
    report = []
    try:
        for host in ["127.0.0.1", "localhost", args.name]:
            base = f"http://{host}:{args.port}"
            driver.get(base + "/info/status")
            report.append({
                "origin": base,
                "info": fetch_in_page(driver, "/control/info"),
                "keepAwake": fetch_in_page(driver, "/control/keepawake", "POST",
                                           json.dumps({"duration": 60}), "application/json"),
            })
    finally:
        driver.quit()
    print(json.dumps(report))


# --- The control page on a phone ---

def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry.get("level") == "SEVERE"]


def transfer_sizes(driver, base):
    """Bytes on the wire (headers and encoded bodies) of the page's own files, per path: what
    loading the page fetched, and the manifest and home-screen icon that a phone fetches when
    the page is added to its home screen (fetched here from the page's own links)."""
    driver.execute_async_script("""
        const done = arguments[0];
        const links = [...document.querySelectorAll('link[rel=manifest], link[rel=apple-touch-icon]')];
        Promise.all(links.map(link => fetch(link.href, {cache: 'no-store'}).then(r => r.arrayBuffer()))).then(() => done());""")
    urls = {}
    sizes = {}
    deadline = time.monotonic() + WAIT
    # Until the favicon and the two fetched files have arrived: six files in all.
    while len(sizes) < 6 and time.monotonic() < deadline:
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                urls[params["requestId"]] = params["request"]["url"]
            elif message.get("method") == "Network.loadingFinished":
                url = urls.get(params["requestId"], "")
                if url == base + "/" or url.startswith(base + "/ui/"):
                    sizes[url[len(base):]] = int(params["encodedDataLength"])
        time.sleep(0.1)
    return sizes


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def wait_text(driver, element_id, pattern, what):
    try:
        WebDriverWait(driver, WAIT).until(
            lambda d: re.search(pattern, d.find_element(By.ID, element_id).text))
    except TimeoutException:
        raise Failure(f"{what}: #{element_id} shows {text_of(driver, element_id)!r}, "
                      f"not /{pattern}/") from None
    return text_of(driver, element_id)


def tap(driver, selector):
    driver.find_element(By.CSS_SELECTOR, selector).click()


def load_page(driver, base):
    driver.get(base + "/")
    wait_text(driver, "battery", LOADED, "control info after loading")


def fetches_of_info(driver):
    return driver.execute_script("return window.infoFetches")


def count_info_fetches(driver):
    """Counts the page's calls of /control/info from now on (window.infoFetches)."""
    driver.execute_script("""
        window.infoFetches = 0;
        const original = window.fetch;
        window.fetch = function (resource, init) {
          if (String(resource).endsWith('/control/info')) window.infoFetches += 1;
          return original.call(this, resource, init);
        };""")


def scenario_page(args):
    log = DaemonLog(args.log_dir)
    base = f"http://{args.name}.local:{args.port}"
    driver = start_browser(args.work, phone=True, resolve=[f"{args.name}.local"])
    report = {}
    try:
        load_page(driver, base)
        check(driver.execute_script("return [innerWidth, innerHeight]") == [390, 844],
              "not a phone's viewport")
        errors = console_errors(driver)
        check(not errors, f"console errors while loading: {errors}")
        check(text_of(driver, "name") == args.name, f"name shown: {text_of(driver, 'name')!r}")
        wait_text(driver, "version", r"^Orvane Server 2\.0\.0$", "version")
        check(text_of(driver, "awake") == "Off", f"keep-awake shown: {text_of(driver, 'awake')!r}")
        check(not driver.find_element(By.ID, "login").is_displayed(),
              "asked for a password that the daemon does not want")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "pending").is_displayed())
        check(driver.find_element(By.ID, "pending-none").is_displayed(),
              "does not say that nothing is scheduled")
        sizes = transfer_sizes(driver, base)
        report["pageTransfer"] = sizes

        # Lock: no confirmation needed.
        tap(driver, '[data-power="lock"]')
        log.wait_for("[dry-run] would execute: orv-helper lock")
        wait_text(driver, "message", r"^Locking the screen now\.$", "after lock")

        # Keep awake for 10 minutes: the state shown counts down.
        Select(driver.find_element(By.ID, "awake-time")).select_by_value("600")
        tap(driver, "#awake-on")
        log.wait_for("[dry-run] keep-awake enabled")
        first = wait_text(driver, "awake", r"^On, (10:00|9:[0-5]\d) left \(until \d{1,2}:\d\d",
                          "after a 10-minute keep-awake")
        wait_text(driver, "awake", r"^On, 9:[0-5]\d left", "the keep-awake countdown")
        time.sleep(1.5)
        later = text_of(driver, "awake")
        check(later != first, f"the countdown stands still at {later!r}")

        # Play.
        tap(driver, '[data-media="play"]')
        log.wait_for("[dry-run] would execute: orv-helper mediakey play")
        wait_text(driver, "message", r"^Play or pause: sent\.$", "after play")

        shot = os.path.join(args.artifacts, "control-page-phone.png")
        driver.save_screenshot(shot)
        full = driver.execute_cdp_cmd("Page.captureScreenshot",
                                      {"captureBeyondViewport": True, "format": "png"})
        report["screenshots"] = [shot, os.path.join(args.artifacts, "control-page-full.png")]
        with open(report["screenshots"][1], "wb") as file:
            file.write(base64.b64decode(full["data"]))

        # Restart, cancelled in the confirmation: nothing is scheduled.
        tap(driver, '[data-power="reboot"]')
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
        check(text_of(driver, "confirm-text") == "Restart the computer now?",
              f"confirmation: {text_of(driver, 'confirm-text')!r}")
        tap(driver, "#confirm-no")
        # Shut down in 5 minutes, confirmed.
        Select(driver.find_element(By.ID, "delay")).select_by_value("300")
        tap(driver, '[data-power="shutdown"]')
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
        check(text_of(driver, "confirm-text") == "Shut the computer down in 5 min?",
              f"confirmation: {text_of(driver, 'confirm-text')!r}")
        tap(driver, "#confirm-yes")
        log.wait_for("Scheduling shutdown in 300s")
        wait_text(driver, "message", r"^Shutting down in 5 min\.$", "after a delayed shutdown")
        check(log.count("Scheduling reboot") == 0, "a cancelled restart was scheduled")

        # Keep-awake off again.
        tap(driver, "#awake-off")
        log.wait_for("[dry-run] keep-awake disabled")
        wait_text(driver, "awake", r"^Off$", "after keep-awake off")

        errors = console_errors(driver)
        check(not errors, f"console errors: {errors}")

        # Nobody at the screen: the daemon's 503 in words.
        seat = os.path.join(args.seat_dir, "seats", "seat0")
        with open(seat, encoding="utf-8") as file:
            seat_file = file.read()
        os.remove(seat)
        try:
            tap(driver, '[data-media="next"]')
            wait_text(driver, "message", r"^Nobody is logged in at the computer's screen\.$",
                      "with nobody at the screen")
        finally:
            with open(seat, "w", encoding="utf-8") as file:
                file.write(seat_file)

        # The control info is polled while the page is visible, and not while it is hidden.
        count_info_fetches(driver)
        WebDriverWait(driver, WAIT).until(lambda d: fetches_of_info(d) >= 1)
        driver.minimize_window()
        check(driver.execute_script("return document.visibilityState") == "hidden",
              "a minimised window still counts as visible")
        time.sleep(0.5)
        hidden_from = fetches_of_info(driver)
        time.sleep(12)  # more than two poll intervals
        hidden_fetches = fetches_of_info(driver) - hidden_from
        driver.maximize_window()
        WebDriverWait(driver, WAIT).until(lambda d: fetches_of_info(d) > hidden_from + hidden_fetches)
        check(hidden_fetches == 0, f"{hidden_fetches} polls while hidden")

        # The one error since: the browser's note of the 503 above.
        errors = [entry for entry in console_errors(driver)
                  if "/control/media/next" not in entry["message"]]
        check(not errors, f"console errors: {errors}")
    finally:
        driver.quit()
    print(json.dumps(report))


def scenario_messages(args):
    """The page's words for each kind of refusal, from the page's own explain()."""
    base = f"http://127.0.0.1:{args.port}"
    driver = start_browser(args.work, phone=True)
    try:
        load_page(driver, base)
        result = driver.execute_script("""
            const answer = (status, body, headers) =>
              explain(new Response(JSON.stringify(body), {status, headers: headers || {}}), body);
            sessionStorage.removeItem('orv.password');
            const none = answer(401, {status: false, error: 'Unauthorized'});
            sessionStorage.setItem('orv.password', 'x');
            const wrong = answer(401, {status: false, error: 'Unauthorized'});
            sessionStorage.removeItem('orv.password');
            return {
              none, wrong,
              forbidden: answer(403, {error: true, reason: 'Forbidden'}),
              throttled: answer(429, {error: true, reason: 'Too Many Requests'}, {'Retry-After': '90'}),
              tooMany: answer(429, {status: false, error: 'Too many waiting actions'}, {'Retry-After': '5'}),
              nobody: answer(503, {status: false, error: 'No active user session'}),
              busy: answer(503, {error: true, reason: 'Service Unavailable'}, {'Retry-After': '1'}),
              failed: answer(500, {status: false, error: 'Media key command failed'}),
            };""")
    finally:
        driver.quit()
    print(json.dumps(result))


def daemon_call(base, method, path, body=None):
    """A request as a script sends it (no browser headers), answered as JSON."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method)
    with urllib.request.urlopen(request, timeout=WAIT) as response:
        return json.loads(response.read())


def scenario_pending(args):
    """Two actions that a script scheduled are listed with their countdowns; each row's Cancel
    cancels that row's action (the second one first, so that a button sending another row's id
    is seen), and the daemon's own list is empty afterwards."""
    log = DaemonLog(args.log_dir)
    base = f"http://127.0.0.1:{args.port}"
    driver = start_browser(args.work, phone=True)
    report = {}
    try:
        load_page(driver, base)
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "pending").is_displayed())
        wait_text(driver, "pending-none", r"^Nothing is scheduled\.$", "with nothing scheduled")
        daemon_call(base, "POST", "/control/reboot", {"timeout": 300})
        daemon_call(base, "POST", "/control/shutdown", {"timeout": 600})
        scheduled = daemon_call(base, "GET", "/control/power/pending")["pending"]
        check([entry["action"] for entry in scheduled] == ["reboot", "shutdown"],
              f"the daemon lists {scheduled}")
        first, second = scheduled[0]["id"], scheduled[1]["id"]
        report["scheduledIds"] = [first, second]
        driver.execute_script("refresh();")
        rows = wait_text(driver, "pending-list",
                         r"^Restart in 4:[45]\d \(\d{1,2}:\d\d.*\n(.*\n)?"
                         r"Shut down in 9:[45]\d \(\d{1,2}:\d\d",
                         "a restart due in 5 minutes, then a shutdown in 10")
        report["rows"] = rows
        check(not driver.find_element(By.ID, "pending-none").is_displayed(),
              "says nothing is scheduled next to a scheduled action")

        # The second row's Cancel: the shutdown goes, the restart stays.
        tap(driver, "#pending-list li:nth-child(2) button")
        wait_text(driver, "message", r"^Cancelled\.$", "after cancelling the second")
        log.wait_for(f"Cancelled shutdown (id {second}) at the request of ")
        left = daemon_call(base, "GET", "/control/power/pending")["pending"]
        check([entry["id"] for entry in left] == [first],
              f"after cancelling the shutdown the daemon lists {left}")
        WebDriverWait(driver, WAIT).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, "#pending-list li")) == 1)
        check(text_of(driver, "pending-list").startswith("Restart in "),
              f"the list shows {text_of(driver, 'pending-list')!r}")

        # And the first row's.
        tap(driver, "#pending-list li:nth-child(1) button")
        log.wait_for(f"Cancelled reboot (id {first}) at the request of ")
        WebDriverWait(driver, WAIT).until(
            lambda d: d.find_element(By.ID, "pending-none").is_displayed())
        check(driver.find_element(By.ID, "pending-list").text == "",
              "a cancelled action is still listed")
        check(log.count("Cancelled ") == 2, "more was cancelled than the two rows")
        report["pendingAfter"] = daemon_call(base, "GET", "/control/power/pending")["pending"]
    finally:
        driver.quit()
    print(json.dumps(report))


def scenario_password(args):
    log = DaemonLog(args.log_dir)
    base = f"http://127.0.0.1:{args.port}"
    driver = start_browser(args.work, phone=True)
    try:
        driver.get(base + "/")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        wait_text(driver, "message", r"^This computer asks for a password\.$", "first visit")

        field = driver.find_element(By.ID, "password")
        field.send_keys("not the password")
        tap(driver, '#login button[type="submit"]')
        wait_text(driver, "message", r"^Wrong password\.$", "after a wrong password")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        check(driver.execute_script("return sessionStorage.getItem('orv.password')") is None,
              "a wrong password was kept")

        driver.find_element(By.ID, "password").send_keys(args.password)
        tap(driver, '#login button[type="submit"]')
        wait_text(driver, "battery", LOADED, "after the right password")
        check(not driver.find_element(By.ID, "login").is_displayed(), "still asks")
        check(not driver.find_element(By.ID, "message").is_displayed(),
              f"still says {text_of(driver, 'message')!r}")

        tap(driver, '[data-media="play"]')
        log.wait_for("[dry-run] would execute: orv-helper mediakey play")
        wait_text(driver, "message", r"^Play or pause: sent\.$", "play with the password")

        # Asked once: a reload in the same tab goes on with the password it has.
        driver.refresh()
        wait_text(driver, "battery", LOADED, "after a reload")
        check(not driver.find_element(By.ID, "login").is_displayed(), "asks again after a reload")
        tap(driver, "#awake-always")
        log.wait_for("[dry-run] keep-awake enabled")
        wait_text(driver, "awake", r"^On, without time limit$", "keep-awake without limit")

        # Kept for the tab only: another tab starts without it.
        stored = driver.execute_script("return sessionStorage.getItem('orv.password')")
        check(stored == args.password, "the password is not kept for the tab")
        check(driver.execute_script("return localStorage.length") == 0, "kept beyond the tab")
        driver.switch_to.new_window("tab")
        driver.get(base + "/")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
    finally:
        driver.quit()
    print(json.dumps({"ok": True}))


# --- HTTPS with the machine CA ---

def trust_machine_ca(args):
    """Downloads the daemon's CA over plain HTTP, as a phone would, and adds it to the NSS
    database of this HOME, where Chromium on Linux finds the authorities a user added."""
    with urllib.request.urlopen(f"http://127.0.0.1:{args.port}/ca.crt", timeout=WAIT) as answer:
        check(answer.headers.get_content_type() == "application/x-x509-ca-cert",
              f"/ca.crt came as {answer.headers.get_content_type()}")
        der = answer.read()
    path = os.path.join(args.work, "ca.crt")
    with open(path, "wb") as file:
        file.write(der)
    database = "sql:" + os.path.join(os.environ["HOME"], ".pki", "nssdb")
    os.makedirs(os.path.join(os.environ["HOME"], ".pki", "nssdb"), exist_ok=True)
    for command in (["certutil", "-d", database, "-N", "--empty-password"],
                    ["certutil", "-d", database, "-A", "-t", "C,,", "-n", "orvane", "-i", path]):
        result = subprocess.run(command, capture_output=True, text=True)
        check(result.returncode == 0, f"{' '.join(command)}: {result.stderr}")


def scenario_https(args):
    log = DaemonLog(args.log_dir)
    name = f"{args.name}.local"
    base = f"https://{name}:{args.port}"
    report = {}
    # Before the CA is trusted, Chromium stops at its warning page.
    driver = start_browser(args.work, resolve=[name])
    try:
        driver.get(base + "/")
        report["untrustedTitle"] = driver.title
        report["untrustedText"] = driver.find_element(By.TAG_NAME, "body").text[:300]
    finally:
        driver.quit()
    trust_machine_ca(args)
    driver = start_browser(args.work, resolve=[name])
    try:
        load_page(driver, base)
        report["title"] = driver.title
        report["secureContext"] = driver.execute_script("return window.isSecureContext")
        report["protocol"] = driver.execute_script("return location.protocol")
        errors = console_errors(driver)
        check(not errors, f"console errors on the page over HTTPS: {errors}")
        before = log.count("[dry-run] would execute:")
        report["lock"] = fetch_in_page(driver, "/control/lock", "POST")
        log.wait_for("[dry-run] would execute:", before + 1)
        report["lockLogged"] = True
    finally:
        driver.quit()
    print(json.dumps(report))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario",
                        choices=["attack", "own-origin", "page", "messages", "pending",
                                 "password", "https"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--log-dir")
    parser.add_argument("--attack-port", type=int, default=8081)
    parser.add_argument("--name", default="localhost")
    parser.add_argument("--artifacts")
    parser.add_argument("--seat-dir")
    parser.add_argument("--password")
    args = parser.parse_args()
    scenarios = {
        "attack": scenario_attack,
        "own-origin": scenario_own_origin,
        "page": scenario_page,
        "messages": scenario_messages,
        "pending": scenario_pending,
        "password": scenario_password,
        "https": scenario_https,
    }
    try:
        scenarios[args.scenario](args)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
