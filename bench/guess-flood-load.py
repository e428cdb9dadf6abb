#!/usr/bin/env python3
"""The owner's fresh password checks under a flood of wrong ones, for bench/guess-flood.sh;
127.0.0.0/8 only, bounded in time and count.

usage: guess-flood-load.py PORT PASSWORD DAEMON_PID TMP_DIR TRIES

Before each of the owner's checks the daemon reloads its password file (SIGHUP; the reload's
log line is waited for), so that the check cannot ride on a password verified before.
"""
import collections, glob, http.client, math, os, signal, sys, threading, time

port, password, daemon, tmp, tries = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                      sys.argv[4], int(sys.argv[5]))
CLIENTS, ADDRESSES, GUESSES = 25, 128, 4
RELOADED = "Reloading api-auth.json (SIGHUP)"


def reloads():
    count = 0
    for path in glob.glob(os.path.join(tmp, "logs", "*.log")) + [os.path.join(tmp, "daemon.err")]:
        try:
            with open(path, errors="replace") as f:
                count += f.read().count(RELOADED)
        except OSError:
            pass
    return count


def reload_password_file():
    before = reloads()
    os.kill(daemon, signal.SIGHUP)
    give_up = time.monotonic() + 10
    while reloads() <= before:
        if time.monotonic() > give_up:
            sys.exit("the daemon did not reload its password file")
        time.sleep(0.02)


def owner_check():
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        conn.request("GET", "/control/info", headers={"Authorization": f"Bearer {password}"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        status = answer.status
    except OSError:
        status = 0
    return status, (time.monotonic() - start) * 1000


def owner_checks(count, spacing):
    results = []
    for _ in range(count):
        reload_password_file()
        results.append(owner_check())
        time.sleep(spacing)
    return results


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)] if ordered else float("nan")


def summary(name, results):
    served = [t for status, t in results if status == 200]
    refused = collections.Counter(status for status, _ in results if status != 200)
    refused_text = ", ".join(f"{n} x {s or 'no answer'}" for s, n in sorted(refused.items()))
    print(f"{name}: {len(results)} fresh checks, p50 {percentile(served, 50):.0f} ms, "
          f"p99 {percentile(served, 99):.0f} ms (of those served), refused: "
          f"{sum(refused.values())}{' (' + refused_text + ')' if refused_text else ''}")
    return percentile(served, 50)


flooding = threading.Event()
answers = collections.Counter()
lock = threading.Lock()


def guesser(c):
    n = 0
    for a in range(1, ADDRESSES + 1):
        if not flooding.is_set():
            return
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                              source_address=(f"127.77.{c}.{a}", 0))
            for g in range(GUESSES):
                if not flooding.is_set():
                    break
                n += 1
                conn.request("GET", "/control/info",
                             headers={"Authorization": f"Bearer wrong-{c}-{a}-{g}"})
                answer = conn.getresponse()
                answer.read()
                with lock:
                    answers[answer.status] += 1
            conn.close()
        except OSError:
            with lock:
                answers["error"] += 1


anchor_p50 = summary("owner, no flood", owner_checks(5, 0.2))
flooding.set()
started = time.monotonic()
threads = [threading.Thread(target=guesser, args=(c,), daemon=True) for c in range(CLIENTS)]
for t in threads:
    t.start()
time.sleep(3)  # the flood under way
flood_p50 = summary(f"owner under the flood", owner_checks(tries, 1.5))
flooding.clear()
for t in threads:
    t.join(65)
elapsed = time.monotonic() - started
print(f"flood: {CLIENTS} clients x {ADDRESSES} addresses, at most {GUESSES} wrong passwords each: "
      f"{sum(answers.values())} answered in {elapsed:.0f} s "
      f"({', '.join(f'{n} x {s}' for s, n in sorted(answers.items(), key=str))})")
if anchor_p50 == anchor_p50 and flood_p50 == flood_p50:
    print(f"owner's p50 under the flood / without: {flood_p50 / anchor_p50:.1f}")
