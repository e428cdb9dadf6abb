#!/usr/bin/env python3
"""Half-sent requests against legitimate ones, for bench/slowloris.sh; 127.0.0.0/8 only,
bounded in time and in connections.

usage: slowloris-load.py PORT SECONDS

An attacker holds 9 addresses x 120 connections that each send the start of a request's headers
and nothing more, and opens each one again as soon as the server closes it. A legitimate client
(127.0.2.1) makes one GET /info/status a second on a new connection, each given 10 s; first 10
without the attack (the anchor), then for SECONDS under it.
"""
import errno, http.client, math, resource, selectors, socket, sys, threading, time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
ATTACKERS = [f"127.0.1.{i}" for i in range(1, 10)]
PER_ADDRESS = 120
LEGITIMATE = "127.0.2.1"
PARTIAL = b"GET /info/status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Waiting: "
TIMEOUT = 10.0

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
need = len(ATTACKERS) * PER_ADDRESS + 256
if soft < need:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))


class Attacker(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.held = 0  # connections that have sent their part and wait
        self.reopened = 0
        self.failed_connects = 0

    def open(self, source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            self.failed_connects += 1
            return False
        self.selector.register(s, selectors.EVENT_WRITE, (source, False))
        return True

    def drop(self, s, source, held):
        self.selector.unregister(s)
        s.close()
        if held:
            self.held -= 1
        self.reopened += 1
        if not self.stopping.is_set():
            self.open(source)

    def run(self):
        for source in ATTACKERS:
            for _ in range(PER_ADDRESS):
                self.open(source)
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0.2):
                s, (source, held) = key.fileobj, key.data
                if not held:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self.drop(s, source, False)
                        continue
                    try:
                        s.send(PARTIAL)
                    except OSError:
                        self.drop(s, source, False)
                        continue
                    self.held += 1
                    self.selector.modify(s, selectors.EVENT_READ, (source, True))
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the server
                    self.drop(s, source, True)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def one_request(results, lock):
    start = time.monotonic()
    status = None
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT,
                                          source_address=(LEGITIMATE, 0))
        conn.request("GET", "/info/status")
        answer = conn.getresponse()
        answer.read()
        status = answer.status
        conn.close()
    except OSError:
        pass
    with lock:
        results.append((status, time.monotonic() - start))


def probe(count):
    """`count` requests, one a second, each in a thread of its own: the schedule does not wait
    for a slow answer."""
    results, lock, threads = [], threading.Lock(), []
    for i in range(count):
        t = threading.Thread(target=one_request, args=(results, lock))
        t.start()
        threads.append(t)
        time.sleep(1.0)
    for t in threads:
        t.join(TIMEOUT + 5)
    return results


def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)] if ordered else float("nan")


def summary(name, results):
    answered = [t * 1000 for status, t in results if status == 200]
    share = 100.0 * len(answered) / len(results)
    print(f"{name}: {len(answered)} of {len(results)} answered ({share:.0f} %), "
          f"p50 {percentile(answered, 50):.1f} ms, p99 {percentile(answered, 99):.1f} ms")
    return share, percentile(answered, 99)


_, anchor_p99 = summary("anchor, no attack", probe(10))
attacker = Attacker()
attacker.start()
ready_by = time.monotonic() + 10
# The server holds at most its connection limit (1024 unless lowered) of them.
while attacker.held < 1000 and time.monotonic() < ready_by:
    time.sleep(0.1)
print(f"attack: {attacker.held} of "
      f"{len(ATTACKERS) * PER_ADDRESS} connections open with part of a request sent after "
      f"{10 - max(0.0, ready_by - time.monotonic()):.1f} s")
reopened_before = attacker.reopened
results = probe(max(25, int(seconds)))
held_at_end = attacker.held
attacker.stopping.set()
attacker.join(5)
share, p99 = summary(f"under attack, {len(results)} requests over {len(results)} s", results)
print(f"attacker: {attacker.reopened - reopened_before} connections closed by the server and "
      f"opened again during the requests; {held_at_end} held at the end")
if p99 == p99 and anchor_p99 > 0:
    print(f"p99 under attack / anchor p99: {p99 / anchor_p99:.1f}")
print(f"answered under attack: {share:.0f} % (goal >= 95 %): {'met' if share >= 95 else 'NOT met'}")
