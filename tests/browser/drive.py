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


def start_browser(work, phone=False, resolve=(), text_size=None):
    """`phone`: True for PHONE's screen, or a screen of its own ({"width": ..., ...});
    `text_size`: the browser's default text size in pixels (its font size setting; 16 normally)."""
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
        options.add_experimental_option(
            "mobileEmulation", {"deviceMetrics": PHONE if phone is True else phone})
    if text_size:
        options.add_experimental_option("prefs", {"webkit.webprefs.default_font_size": text_size})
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
    driver = start_browser(args.work, resolve=["rebind.test", f"{args.name}.local"])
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
        report["pageControlsDisabled"] = driver.execute_script(
            "return document.getElementById('controls').disabled")
        # Where the page sends the person instead: a page of the daemon's that works.
        advised = re.search(r"http://[^\s,]+/", report["pageMessage"] or "")
        if advised:
            report["advised"] = advised.group(0)
            driver.get(advised.group(0))
            WebDriverWait(driver, WAIT).until(
                lambda d: d.find_element(By.ID, "message").is_displayed() or
                re.match(LOADED, d.find_element(By.ID, "battery").text))
            report["advisedBattery"] = driver.find_element(By.ID, "battery").text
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


def card_positions(driver):
    """Where the page's header, strip and cards are on the page (not on the screen)."""
    return driver.execute_script("""
        return [...document.querySelectorAll('header, .strip, .card')]
          .filter(element => element.getClientRects().length > 0)
          .map(element => {
            const box = element.getBoundingClientRect();
            return [element.id || element.tagName, Math.round(box.top + scrollY),
                    Math.round(box.left), Math.round(box.height)];
          });""")


def in_viewport(driver, element_id):
    """The element's box, and whether all of it is on the screen."""
    return driver.execute_script("""
        const box = document.getElementById(arguments[0]).getBoundingClientRect();
        return {top: box.top, bottom: box.bottom, left: box.left, right: box.right,
                visible: box.height > 0 && box.top >= 0 && box.left >= 0 &&
                         box.bottom <= innerHeight && box.right <= innerWidth};""", element_id)


def wait_confirmation(driver, text):
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "confirm").is_displayed())
    check(text_of(driver, "confirm-text") == text,
          f"confirmation: {text_of(driver, 'confirm-text')!r}, not {text!r}")


def delay_choice(driver):
    return Select(driver.find_element(By.ID, "delay")).first_selected_option.get_attribute("value")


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
        check(text_of(driver, "address") == f"{args.name}.local:{args.port}",
              f"address shown: {text_of(driver, 'address')!r}")
        wait_text(driver, "version", r"^Orvane Server 2\.0\.0$", "version")
        # The daemon runs in dry-run mode, and says so.
        check(driver.find_element(By.ID, "test-mode").is_displayed() and
              text_of(driver, "test-mode") == "Test mode: nothing is carried out",
              f"test mode shown as {text_of(driver, 'test-mode')!r}")
        check(text_of(driver, "awake") == "Off", f"keep-awake shown: {text_of(driver, 'awake')!r}")
        check(not driver.find_element(By.ID, "login").is_displayed(),
              "asked for a password that the daemon does not want")
        check(not driver.find_element(By.ID, "insecure").is_displayed(),
              "warns of a password sent unencrypted without a password")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "pending").is_displayed())
        check(driver.find_element(By.ID, "pending-none").is_displayed(),
              "does not say that nothing is scheduled")
        sizes = transfer_sizes(driver, base)
        report["pageTransfer"] = sizes

        # Lock now: no confirmation needed.
        tap(driver, '[data-power="lock"]')
        log.wait_for("Scheduling lock immediately")
        log.wait_for("[dry-run] would execute: orv-helper lock")
        wait_text(driver, "message", r"^Locking the screen now\.$", "after lock")
        check(not driver.find_element(By.ID, "confirm").is_displayed(), "lock now was confirmed")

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

        # Nobody at the screen, volume up at the bottom of the screen: the daemon's 503 in words,
        # where the thumb is, announced, and without moving a card.
        live = driver.execute_script(
            "const p = document.getElementById('message').parentElement;"
            "return [p.getAttribute('role'), p.getAttribute('aria-live')]")
        check(live == ["status", "polite"], f"the message is not a polite live region: {live}")
        WebDriverWait(driver, WAIT).until(
            lambda d: not d.find_element(By.ID, "message").is_displayed())
        driver.execute_script("scrollTo(0, document.documentElement.scrollHeight)")
        button = driver.execute_script(
            "const box = document.querySelector('[data-media=\"volume-up\"]')"
            ".getBoundingClientRect(); return [box.top, box.bottom, innerHeight]")
        check(button[0] > button[2] / 2 and button[1] <= button[2],
              f"volume up is not in the lower half of the screen: {button}")
        # No poll meanwhile: with nobody at the screen the status card rightly shrinks, and
        # only the message's own effect is measured here.
        driver.execute_script("stopPolling()")
        before = card_positions(driver)
        seat = os.path.join(args.seat_dir, "seats", "seat0")
        with open(seat, encoding="utf-8") as file:
            seat_file = file.read()
        os.remove(seat)
        try:
            tap(driver, '[data-media="volume-up"]')
            wait_text(driver, "message", r"^Nobody is logged in at the computer's screen\.$",
                      "with nobody at the screen")
            seen = in_viewport(driver, "message")
            during = card_positions(driver)
        finally:
            with open(seat, "w", encoding="utf-8") as file:
                file.write(seat_file)
        report["toast"] = seen
        check(seen["visible"], f"the message is not on the screen: {seen}")
        check(seen["top"] > button[2] / 2, f"the message is not at the bottom: {seen}")
        check(during == before, f"the message moved the page: {before} -> {during}")
        driver.execute_script("refresh()")
        driver.save_screenshot(os.path.join(args.artifacts, "control-page-toast.png"))
        report["screenshots"].append(os.path.join(args.artifacts, "control-page-toast.png"))
        driver.execute_script("scrollTo(0, 0)")

        # Restart, cancelled in the confirmation: nothing is scheduled.
        tap(driver, '[data-power="reboot"]')
        wait_confirmation(driver, "Restart the computer now?")
        tap(driver, "#confirm-no")
        # Shut down in 5 minutes, confirmed; "When" is back at "now" afterwards.
        Select(driver.find_element(By.ID, "delay")).select_by_value("300")
        tap(driver, '[data-power="shutdown"]')
        wait_confirmation(driver, "Shut the computer down in 5 min?")
        tap(driver, "#confirm-yes")
        log.wait_for("Scheduling shutdown in 300s")
        wait_text(driver, "message", r"^Shutting down in 5 min\.$", "after a delayed shutdown")
        check(log.count("Scheduling reboot") == 0, "a cancelled restart was scheduled")
        check(delay_choice(driver) == "0", f"'When' stayed at {delay_choice(driver)} s")

        # A delayed lock says so before it is sent: declined, nothing; confirmed, scheduled.
        Select(driver.find_element(By.ID, "delay")).select_by_value("60")
        tap(driver, '[data-power="lock"]')
        wait_confirmation(driver, "Lock the screen in 1 min?")
        tap(driver, "#confirm-no")
        time.sleep(0.5)
        check(log.count("Scheduling lock in") == 0, "a declined delayed lock was scheduled")
        tap(driver, '[data-power="lock"]')
        wait_confirmation(driver, "Lock the screen in 1 min?")
        tap(driver, "#confirm-yes")
        log.wait_for("Scheduling lock in 60s")
        wait_text(driver, "message", r"^Locking the screen in 1 min\.$", "after a delayed lock")
        check(delay_choice(driver) == "0", f"'When' stayed at {delay_choice(driver)} s")
        # And the next lock is at once again, without a question.
        tap(driver, '[data-power="lock"]')
        log.wait_for("Scheduling lock immediately", count=2)
        check(log.count("Scheduling lock in") == 1, "the next lock was delayed too")

        # Keep-awake off again.
        tap(driver, "#awake-off")
        log.wait_for("[dry-run] keep-awake disabled")
        wait_text(driver, "awake", r"^Off$", "after keep-awake off")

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

        # The one error: the browser's note of the 503 above.
        errors = [entry for entry in console_errors(driver)
                  if "/control/media/volume-up" not in entry["message"]]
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
            localStorage.removeItem('orv.token');
            const none = answer(401, {status: false, error: 'Unauthorized'});
            localStorage.setItem('orv.token', 'orvt_x');
            const revoked = answer(401, {status: false, error: 'Unauthorized'});
            localStorage.removeItem('orv.token');
            return {
              none, revoked,
              forbidden: answer(403, {error: true, reason: 'Forbidden'}),
              throttled: answer(429, {error: true, reason: 'Too Many Requests'}, {'Retry-After': '90'}),
              tooMany: answer(429, {status: false, error: 'Too many waiting actions'}, {'Retry-After': '5'}),
              nobody: answer(503, {status: false, error: 'No active user session'}),
              busy: answer(503, {error: true, reason: 'Service Unavailable'}, {'Retry-After': '1'}),
              noServer: answer(503, {status: false, error: 'No notification server at the screen'}),
              failed: answer(500, {status: false, error: 'Media key command failed'}),
            };""")
        # The test-mode strip follows the server's word (this daemon runs in dry-run mode).
        wait_text(driver, "version", r"^Orvane Server 2\.0\.0$", "version")
        result["testModeStrip"] = driver.execute_script("""
            const shown = () => !document.getElementById('test-mode').hidden;
            const dryRun = shown();
            state.server = {...state.server, dryRun: false};
            headerCard.render();
            return {dryRun, notDryRun: shown()};""")
    finally:
        driver.quit()
    print(json.dumps(result))


# --- Narrow screens and large text ---

LAYOUT_PROBLEMS = """
    const width = document.documentElement.clientWidth;
    const problems = [];
    const name = element => element.id ? '#' + element.id :
      element.tagName.toLowerCase() + (element.dataset.power || element.dataset.media ?
        `[${element.dataset.power || element.dataset.media}]` : '') +
      (element.textContent.trim() ? ` "${element.textContent.trim().slice(0, 20)}"` : '');
    if (document.documentElement.scrollWidth > width)
      problems.push(`the page is ${document.documentElement.scrollWidth} px wide on ${width} px`);
    // What a choice needs to show its longest option whole: its own width when nothing
    // constrains it (options, padding and arrow).
    const needed = select => {
      const saved = select.getAttribute('style');
      select.style.cssText = 'width: max-content; max-width: none; flex: none; min-width: 0';
      const width = select.getBoundingClientRect().width;
      if (saved === null) select.removeAttribute('style'); else select.setAttribute('style', saved);
      return width;
    };
    for (const element of document.querySelectorAll(
        'button, select, input, textarea, h1, h2, p, dt, dd, li span, label')) {
      if (element.getClientRects().length === 0) continue; // not shown
      const box = element.getBoundingClientRect();
      if (box.left < -0.5 || box.right > width + 0.5)
        problems.push(`${name(element)} reaches from ${box.left} to ${box.right}`);
      if (element.tagName === 'SELECT') {
        const wanted = needed(element);
        if (wanted > box.width + 0.5)
          problems.push(`${name(element)} cuts its choices (${box.width} of ${wanted} px)`);
      } else if (element.scrollWidth > element.clientWidth + 1) {
        problems.push(`${name(element)} cuts its content (${element.scrollWidth} > ${element.clientWidth})`);
      }
    }
    return problems;"""


def scenario_narrow(args):
    """At 320 px wide, with normal and with twice the normal text size: nothing overflows
    sideways, no control is cut off; screenshots of both, with a message and a confirmation."""
    log = DaemonLog(args.log_dir)
    base = f"http://{args.name}.local:{args.port}"
    report = {}
    for label, text_size in [("320", None), ("large-text", 32)]:
        screen = {"width": 320, "height": 640, "pixelRatio": 2, "touch": True}
        driver = start_browser(args.work, phone=screen, resolve=[f"{args.name}.local"],
                               text_size=text_size)
        try:
            load_page(driver, base)
            seen = {
                "viewport": driver.execute_script("return [innerWidth, innerHeight]"),
                "textSize": driver.execute_script(
                    "return parseFloat(getComputedStyle(document.body).fontSize)"),
            }
            # A page wider than the screen makes a phone's browser widen its viewport to fit.
            check(seen["viewport"][0] == 320,
                  f"{label}: the viewport is {seen['viewport'][0]} px wide, not 320: something "
                  "is wider than the screen")
            # The page follows the browser's text size setting.
            check(seen["textSize"] == (text_size or 16),
                  f"{label}: text of {seen['textSize']} px with the setting at {text_size or 16}")
            wait_text(driver, "version", r"^Orvane Server 2\.0\.0$", f"{label}: version")
            problems = driver.execute_script(LAYOUT_PROBLEMS)
            check(not problems, f"{label}: " + "; ".join(problems))

            shots = [os.path.join(args.artifacts, f"control-page-{label}{part}.png")
                     for part in ["", "-message", "-full", "-confirm"]]
            driver.save_screenshot(shots[0])

            # A message at the bottom, on top of the page: on the screen, and fitting it.
            plays = log.count("[dry-run] would execute: orv-helper mediakey play")
            driver.execute_script("scrollTo(0, document.documentElement.scrollHeight)")
            tap(driver, '[data-media="play"]')
            log.wait_for("[dry-run] would execute: orv-helper mediakey play", plays + 1)
            wait_text(driver, "message", r"^Play or pause: sent\.$", f"{label}: after play")
            toast = in_viewport(driver, "message")
            check(toast["visible"], f"{label}: the message is not all on the screen: {toast}")
            driver.save_screenshot(shots[1])
            driver.execute_script("scrollTo(0, 0)")
            full = driver.execute_cdp_cmd("Page.captureScreenshot",
                                          {"captureBeyondViewport": True, "format": "png"})
            with open(shots[2], "wb") as file:
                file.write(base64.b64decode(full["data"]))

            # The confirmation fits too; declined.
            tap(driver, '[data-power="shutdown"]')
            wait_confirmation(driver, "Shut the computer down now?")
            dialog = driver.execute_script(LAYOUT_PROBLEMS.replace(
                "document.querySelectorAll(", "document.getElementById('confirm').querySelectorAll("))
            check(not dialog, f"{label}, confirmation: " + "; ".join(dialog))
            driver.save_screenshot(shots[3])
            tap(driver, "#confirm-no")
            seen["screenshots"] = shots
            report[label] = seen
        finally:
            driver.quit()
    check(log.count("Scheduling shutdown") == 0, "a declined shutdown was scheduled")
    print(json.dumps(report))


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


# --- Who is at the screen, and a message to them ---

def helper_calls(directory):
    """The stand-in helper's calls so far, oldest first, each as its list of arguments."""
    calls = []
    for path in sorted(glob.glob(os.path.join(directory, "calls", "call-*"))):
        with open(path, "rb") as file:
            calls.append([word.decode() for word in file.read().split(b"\0")[:-1]])
    return calls


def wait_calls(directory, count):
    deadline = time.monotonic() + WAIT
    while len(helper_calls(directory)) < count:
        check(time.monotonic() < deadline,
              f"the helper was called {len(helper_calls(directory))} times, not {count}")
        time.sleep(0.05)
    return helper_calls(directory)


def write_into(driver, element_id, text):
    """Puts text in a field as typing would (also characters that a driver cannot type)."""
    driver.execute_script("""
        const field = document.getElementById(arguments[0]);
        field.value = arguments[1];
        field.dispatchEvent(new Event('input', {bubbles: true}));""", element_id, text)


def send_message(driver):
    """Presses Send with no earlier message on the screen; the toast's text once it shows."""
    driver.execute_script("toast.clear()")
    tap(driver, "#say-send")
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "message").is_displayed())
    return text_of(driver, "message")


def field_value(driver, element_id):
    return driver.find_element(By.ID, element_id).get_property("value")


# The status card's presence rows for what /control/info may say: [who, lock, idle], None for a
# row that is not shown.
PRESENCE_CASES = [
    ({"user": "ann", "locked": True, "idleSeconds": 0}, ["ann", "Locked", "No, in use"]),
    ({"user": "ann", "locked": False, "idleSeconds": 42}, ["ann", "Unlocked", "42 s"]),
    ({"user": "ann", "locked": None, "idleSeconds": 3599}, ["ann", "Unknown", "59 min"]),
    ({"user": "bo", "locked": None, "idleSeconds": 3660}, ["bo", "Unknown", "1 h 1 min"]),
    ({"user": "bo", "locked": True, "idleSeconds": 7200}, ["bo", "Locked", "2 h"]),
    ({"user": "bo", "locked": None, "idleSeconds": None}, ["bo", "Unknown", "Unknown"]),
    (None, ["Nobody is at the screen", None, None]),
    ("absent", [None, None, None]),  # a daemon that does not report it
]


def scenario_say(args):
    log = DaemonLog(args.log_dir)
    base = f"http://127.0.0.1:{args.port}"
    driver = start_browser(args.work, phone=True)
    report = {"shown": []}
    try:
        load_page(driver, base)
        # The daemon reads the login records here: the user, without the desktop's hints.
        wait_text(driver, "presence", "^" + re.escape(args.user) + "$", "who is at the screen")
        for element_id in ["screen-lock", "idle"]:
            check(text_of(driver, element_id) == "Unknown",
                  f"#{element_id} shows {text_of(driver, element_id)!r}, not Unknown")

        # The limits are shown; nothing to send yet.
        counts = lambda: [text_of(driver, "say-title-count"), text_of(driver, "say-text-count")]
        check(counts() == ["0/100", "0/1000"], f"limits shown as {counts()}")
        send = driver.find_element(By.ID, "say-send")
        check(not send.is_enabled(), "Send can be pressed without a message")
        write_into(driver, "say-text", "   \n ")
        check(not send.is_enabled(), "Send can be pressed with only white space")

        # Typed: a title and two lines with markup, sent as written; the message field is
        # emptied, the title kept for the next one.
        driver.find_element(By.ID, "say-title").send_keys("Backup")
        write_into(driver, "say-text", "")
        text = "Please save <all> your work\nBack at 10."
        driver.find_element(By.ID, "say-text").send_keys(text)
        check(counts() == ["6/100", f"{len(text)}/1000"], f"counts while typing: {counts()}")
        said = send_message(driver)
        check(said == "Message shown on the screen.", f"after sending: {said!r}")
        calls = wait_calls(args.helper_dir, 1)
        check(calls[0] == ["notify", "--kind", "message", "--title", "Backup", "--body", text],
              f"the helper was called with {calls[0]}")
        report["shown"].append(calls[0])
        check(field_value(driver, "say-text") == "", "the message stays after it was shown")
        check(field_value(driver, "say-title") == "Backup", "the title was not kept")
        check(counts() == ["6/100", "0/1000"] and not send.is_enabled(),
              f"after sending: counts {counts()}, Send enabled {send.is_enabled()}")

        # Without a title (blank counts as none): the daemon names the sender.
        write_into(driver, "say-title", "  ")
        write_into(driver, "say-text", "Lunch?")
        said = send_message(driver)
        check(said == "Message shown on the screen.", f"without a title: {said!r}")
        calls = wait_calls(args.helper_dir, 2)
        check(calls[1][3:] == ["--title", "Message from 127.0.0.1", "--body", "Lunch?"],
              f"without a title the helper was called with {calls[1]}")
        report["shown"].append(calls[1])

        # Counted as the daemon counts: 1000 characters that are two UTF-16 units each fit.
        smiles = "\U0001F600" * 1000
        write_into(driver, "say-text", smiles)
        check(text_of(driver, "say-text-count") == "1000/1000" and
              "over" not in driver.find_element(By.ID, "say-text-count").get_attribute("class"),
              f"1000 characters counted as {text_of(driver, 'say-text-count')}")
        said = send_message(driver)
        check(said == "Message shown on the screen.", f"1000 characters: {said!r}")
        calls = wait_calls(args.helper_dir, 3)
        check(calls[2][-1] == smiles, "the 1000 characters did not arrive whole")
        report["shown"].append(calls[2][:-1] + [f"{len(calls[2][-1])} characters"])

        # One more is over the limit, shown so; sent anyway, the daemon's reason is shown and
        # the text stays to be shortened.
        write_into(driver, "say-text", smiles + "!")
        count = driver.find_element(By.ID, "say-text-count")
        check(count.text == "1001/1000" and "over" in count.get_attribute("class"),
              f"1001 characters shown as {count.text!r} ({count.get_attribute('class')})")
        said = send_message(driver)
        check(said == "Invalid message: longer than 1000 characters.", f"too long: {said!r}")
        check(field_value(driver, "say-text") == smiles + "!", "a refused message was lost")

        # Nothing shows notifications in the session (the helper says so by its status).
        with open(os.path.join(args.helper_dir, "exit-status"), "w", encoding="utf-8") as file:
            file.write("69\n")
        write_into(driver, "say-text", "anyone?")
        said = send_message(driver)
        os.remove(os.path.join(args.helper_dir, "exit-status"))
        check(said == "No notification server at the screen.", f"no notification server: {said!r}")
        check(field_value(driver, "say-text") == "anyone?", "an unshown message was lost")
        check(len(wait_calls(args.helper_dir, 4)) == 4, "the helper was called again")

        # Nobody at the screen: said so with the rest of the state, and a message is refused.
        seat = os.path.join(args.seat_dir, "seats", "seat0")
        with open(seat, encoding="utf-8") as file:
            seat_file = file.read()
        os.remove(seat)
        try:
            # The next poll shows it, within the poll interval.
            wait_text(driver, "presence", r"^Nobody is at the screen$", "with nobody there")
            for row in ["lock-row", "idle-row"]:
                check(not driver.find_element(By.ID, row).is_displayed(),
                      f"#{row} is shown with nobody at the screen")
            said = send_message(driver)
            check(said == "Nobody is logged in at the computer's screen.", f"nobody: {said!r}")
        finally:
            with open(seat, "w", encoding="utf-8") as file:
                file.write(seat_file)
        check(field_value(driver, "say-text") == "anyone?", "an unshown message was lost")
        wait_text(driver, "presence", "^" + re.escape(args.user) + "$", "somebody back")
        check(len(helper_calls(args.helper_dir)) == 4, "the helper ran for a refused message")

        # What each kind of presence looks like, as the daemon may report it.
        seen = driver.execute_script("""
            const rows = ['presence-row', 'lock-row', 'idle-row'];
            const values = ['presence', 'screen-lock', 'idle'];
            return arguments[0].map(session => {
              const info = {...state.info};
              if (session === 'absent') delete info.session; else info.session = session;
              state.info = info;
              statusCard.render();
              return rows.map((row, i) =>
                document.getElementById(row).getClientRects().length === 0 ? null :
                  document.getElementById(values[i]).textContent);
            });""", [case for case, _ in PRESENCE_CASES])
        for (case, expected), shown in zip(PRESENCE_CASES, seen):
            check(shown == expected, f"session {case} is shown as {shown}, not {expected}")
        report["presenceCases"] = len(seen)

        errors = [entry for entry in console_errors(driver)
                  if "/control/notify" not in entry["message"]]
        check(not errors, f"console errors: {errors}")
    finally:
        driver.quit()
    check(log.count("Message shown for client") == 3, "not three messages shown")
    print(json.dumps(report))


def controls_state(driver):
    """[held, usable] counts of the buttons, choices and fields of the control cards: held by
    the page's wait for access, and usable; a control that waits for something of its own
    (Send without a message) is neither."""
    return driver.execute_script("""
        const controls = [...document.querySelectorAll(
          'main button, main select, main input, main textarea')];
        const usable = controls.filter(control => !control.matches(':disabled')).length;
        const held = controls.filter(control =>
          control.matches(':disabled') && !control.hasAttribute('disabled')).length;
        return [held, usable];""")


def scenario_password(args):
    log = DaemonLog(args.log_dir)
    base = f"http://127.0.0.1:{args.port}"
    driver = start_browser(args.work, phone=True)
    report = {}
    try:
        driver.get(base + "/")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        # One prompt, in the card; what is not known is said so; nothing can be pressed yet.
        wait_text(driver, "login-text", r"^This computer asks for a password\.$", "first visit")
        check(not driver.find_element(By.ID, "message").is_displayed(),
              f"a second prompt: {text_of(driver, 'message')!r}")
        # (Besides the line that says, over plain HTTP, that it would travel unencrypted.)
        prompts = driver.execute_script("""
            const line = document.getElementById('insecure');
            const text = document.body.innerText.replace(line.hidden ? '' : line.innerText, '');
            return text.toLowerCase().split('password').length - 1""")
        check(prompts == 1, f"the page speaks of the password {prompts} times")
        for element_id in ["battery", "awake", "presence"]:
            check(text_of(driver, element_id) == "Unknown",
                  f"#{element_id} shows {text_of(driver, element_id)!r} while the state is unknown")
        disabled, enabled = controls_state(driver)
        check(enabled == 0 and disabled >= 15, f"{enabled} controls usable before the password")
        # The machine's name from the server, and the address the page was opened by.
        wait_text(driver, "name", "^" + re.escape(args.name) + "$", "the heading")
        check(text_of(driver, "address") == f"127.0.0.1:{args.port}",
              f"address shown: {text_of(driver, 'address')!r}")
        report["name"] = text_of(driver, "name")

        field = driver.find_element(By.ID, "password")
        field.send_keys("not the password")
        tap(driver, '#login button[type="submit"]')
        wait_text(driver, "login-text", r"^Wrong password\.$", "after a wrong password")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        check(driver.execute_script("return localStorage.length + sessionStorage.length") == 0,
              "a wrong password left something behind")
        check(controls_state(driver)[1] == 0, "controls usable after a wrong password")
        check(not driver.find_element(By.ID, "message").is_displayed(),
              f"a second prompt: {text_of(driver, 'message')!r}")

        driver.find_element(By.ID, "password").send_keys(args.password)
        tap(driver, '#login button[type="submit"]')
        wait_text(driver, "battery", LOADED, "after the right password")
        check(not driver.find_element(By.ID, "login").is_displayed(), "still asks")
        check(not driver.find_element(By.ID, "message").is_displayed(),
              f"still says {text_of(driver, 'message')!r}")
        check(controls_state(driver)[0] == 0, "controls still disabled with the password")

        tap(driver, '[data-media="play"]')
        log.wait_for("[dry-run] would execute: orv-helper mediakey play")
        wait_text(driver, "message", r"^Play or pause: sent\.$", "play with the password")

        # Paired: the page keeps a device token, never the password.
        token = driver.execute_script("return localStorage.getItem('orv.token')")
        check(isinstance(token, str) and token.startswith("orvt_"), f"no device token kept: {token!r}")
        kept = driver.execute_script("return JSON.stringify([{...localStorage}, {...sessionStorage}])")
        check(args.password not in kept, "the password was kept")
        report["token"] = token

        # Asked once: a reload, and another tab, go on with the token.
        driver.refresh()
        wait_text(driver, "battery", LOADED, "after a reload")
        check(not driver.find_element(By.ID, "login").is_displayed(), "asks again after a reload")
        tap(driver, "#awake-always")
        log.wait_for("[dry-run] keep-awake enabled")
        wait_text(driver, "awake", r"^On, without time limit$", "keep-awake without limit")
        driver.switch_to.new_window("tab")
        driver.get(base + "/")
        wait_text(driver, "battery", LOADED, "in another tab")
        check(not driver.find_element(By.ID, "login").is_displayed(), "another tab asks again")

        # A token the computer no longer takes (revoked): dropped, and the password asked for.
        driver.execute_script("localStorage.setItem('orv.token', 'orvt_' + 'A'.repeat(43))")
        driver.refresh()
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        wait_text(driver, "login-text",
                  r"^This computer no longer knows this browser: its password pairs it again\.$",
                  "after the token was revoked")
        check(driver.execute_script("return localStorage.getItem('orv.token')") is None,
              "a refused token was kept")
    finally:
        driver.quit()
    print(json.dumps(report))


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


def insecure_line(driver):
    element = driver.find_element(By.ID, "insecure")
    return element.text if element.is_displayed() else None


def enter_password(driver, password):
    driver.find_element(By.ID, "password").send_keys(password)
    tap(driver, '#login button[type="submit"]')
    wait_text(driver, "battery", LOADED, "after the right password")


def scenario_insecure(args):
    """Opened over plain HTTP while the daemon wants a password: one line says that the password
    would travel unencrypted, with the same host and port over HTTPS and the CA to trust; the
    HTTPS page it leads to says nothing of it. With the daemon's TLS off (--tls-off) there is
    nothing to offer and nothing is said."""
    name = f"{args.name}.local"
    plain = f"http://{name}:{args.port}"
    report = {}
    driver = start_browser(args.work, phone=True, resolve=[name])
    try:
        driver.get(plain + "/")
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        # The page has read the daemon's TLS mode (the line depends on it).
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return state.tls !== null"))
        report["mode"] = driver.execute_script("return state.tls.mode")
        if args.tls_off:
            check(insecure_line(driver) is None,
                  f"with TLS off the page says {insecure_line(driver)!r}")
            enter_password(driver, args.password)
            check(insecure_line(driver) is None, "with TLS off, after the password")
            print(json.dumps(report))
            return
        secure = f"https://{name}:{args.port}/"
        expected = ("Over plain HTTP the password would travel unencrypted. Use " + secure +
                    " once this device trusts the computer's certificate (/ca.crt; how: "
                    "\u201cTrust\u201d in the README).")
        WebDriverWait(driver, WAIT).until(lambda d: insecure_line(d) is not None)
        check(insecure_line(driver) == expected, f"the line says {insecure_line(driver)!r}")
        links = driver.execute_script(
            "return [...document.querySelectorAll('#insecure a')].map(a => a.href)")
        check(links == [secure, plain + "/ca.crt"], f"the line links {links}")
        certificate = driver.execute_async_script("""
            const done = arguments[0];
            fetch('/ca.crt').then(r => done([r.status, r.headers.get('Content-Type')]));""")
        check(certificate == [200, "application/x-x509-ca-cert"], f"/ca.crt: {certificate}")
        problems = driver.execute_script(LAYOUT_PROBLEMS)
        check(not problems, "with the line: " + "; ".join(problems))
        driver.save_screenshot(os.path.join(args.artifacts, "control-page-plain-http.png"))
        # The password still goes with every request once it is accepted: the line stays.
        enter_password(driver, args.password)
        check(insecure_line(driver) == expected, "the line went once the password was accepted")
        report["line"] = expected
        report["links"] = links
    finally:
        driver.quit()

    # Followed once the CA is trusted: the same page over HTTPS asks without the line.
    trust_machine_ca(args)
    driver = start_browser(args.work, phone=True, resolve=[name])
    try:
        driver.get(secure)
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "login").is_displayed())
        check(driver.execute_script("return location.protocol") == "https:", "not over HTTPS")
        check(insecure_line(driver) is None, f"over HTTPS: {insecure_line(driver)!r}")
        enter_password(driver, args.password)
        check(insecure_line(driver) is None, f"over HTTPS: {insecure_line(driver)!r}")
        report["httpsLine"] = insecure_line(driver)
    finally:
        driver.quit()
    print(json.dumps(report))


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
                                 "password", "narrow", "say", "https", "insecure"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--log-dir")
    parser.add_argument("--attack-port", type=int, default=8081)
    parser.add_argument("--name", default="localhost")
    parser.add_argument("--artifacts")
    parser.add_argument("--seat-dir")
    parser.add_argument("--password")
    parser.add_argument("--user")
    parser.add_argument("--helper-dir")
    parser.add_argument("--tls-off", action="store_true")
    args = parser.parse_args()
    scenarios = {
        "attack": scenario_attack,
        "own-origin": scenario_own_origin,
        "page": scenario_page,
        "messages": scenario_messages,
        "pending": scenario_pending,
        "password": scenario_password,
        "narrow": scenario_narrow,
        "say": scenario_say,
        "https": scenario_https,
        "insecure": scenario_insecure,
    }
    try:
        scenarios[args.scenario](args)
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
