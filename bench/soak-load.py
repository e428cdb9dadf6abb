#!/usr/bin/env python3
"""Mixed traffic for bench/soak.sh, bounded in time and in connections, to 127.0.0.0/8 only.

usage: soak-load.py PORT SECONDS PASSWORD_FILE PASSWORD

Public probes on kept-alive connections, guarded requests with the right password and with
wrong ones (from rotating 127.0.0.x addresses), slow clients that trickle their headers,
connection churn, and the password file rewritten every 2 s, alternately by atomic rename and
in place. Prints the answers seen per kind at the end.
"""
import base64, collections, hashlib, http.client, os, socket, sys, threading, time

port, seconds, password_file, password = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
deadline = time.monotonic() + seconds
counts = collections.Counter()
lock = threading.Lock()


def count(kind, status):
    with lock:
        counts[f"{kind} {status}"] += 1


def record(enabled):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    text = '{"passwordEnabled":%s,"passwordHash":"%s","passwordSalt":"%s"}' % (
        "true" if enabled else "false",
        base64.b64encode(key).decode().replace("/", "\\/"),
        base64.b64encode(salt).decode().replace("/", "\\/"))
    return text.encode()


def request(conn, method, path, headers=None):
    conn.request(method, path, headers=headers or {})
    answer = conn.getresponse()
    answer.read()
    return answer.status


def public():
    conn = None
    while time.monotonic() < deadline:
        try:
            conn = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            count("public", request(conn, "GET", "/info/status"))
            count("public", request(conn, "GET", "/info/version"))
        except OSError:
            count("public", "error")
            conn = None
            time.sleep(0.1)


def guarded(right, sources):
    n = 0
    while time.monotonic() < deadline:
        source = sources[n % len(sources)]
        n += 1
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
            offered = password if right else "wrong-%d" % n
            count("right" if right else "wrong", request(conn, "GET", "/control/info", {"X-ORV-Password": offered}))
            conn.close()
        except OSError:
            count("right" if right else "wrong", "error")
        time.sleep(0.2 if right else 0.02)


def slow():
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=20, source_address=("127.0.0.60", 0))
            for piece in (b"GET /info/st", b"atus HTTP/1.1\r\n", b"Host: x\r\n", b"\r\n"):
                s.sendall(piece)
                time.sleep(1)
            line = s.recv(64)
            count("slow", line.split(b" ")[1].decode() if line.startswith(b"HTTP/") else "closed")
            s.close()
        except OSError:
            count("slow", "error")


def churn():
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.70", 0))
            s.close()
            count("churn", "ok")
        except OSError:
            count("churn", "error")
        time.sleep(0.02)


def rewriter():
    n = 0
    while time.monotonic() < deadline:
        n += 1
        data = record(n % 5 != 0)  # now and then protection off
        if n % 2:
            tmp = password_file + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
            os.chmod(tmp, 0o600)
            os.rename(tmp, password_file)
        else:
            with open(password_file, "r+b" if os.path.exists(password_file) else "wb") as f:
                f.truncate(0)
                f.write(data[: len(data) // 2])
                f.flush()
                time.sleep(0.1)
                f.write(data[len(data) // 2 :])
        count("rewrite", "ok")
        time.sleep(2)


threads = [threading.Thread(target=public) for _ in range(4)]
threads += [threading.Thread(target=guarded, args=(True, ["127.0.0.1"]))]
threads += [threading.Thread(target=guarded, args=(False, ["127.0.0.%d" % i for i in range(2, 50)])) for _ in range(2)]
threads += [threading.Thread(target=slow) for _ in range(2)]
threads += [threading.Thread(target=churn) for _ in range(2)]
threads += [threading.Thread(target=rewriter)]
for t in threads:
    t.daemon = True
    t.start()
for t in threads:
    t.join(timeout=max(0.0, deadline - time.monotonic()) + 30)
for kind, n in sorted(counts.items()):
    print(f"  {kind:20} {n}")
