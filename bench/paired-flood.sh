#!/usr/bin/env bash
# A paired orvane during a flood of wrong passwords from many addresses (run by hand, as root;
# not part of `make test`). Everything runs in a private network namespace with only its
# loopback: no packet, and no mDNS query, leaves it. Bounded in time and count.
#
#   sudo bench/paired-flood.sh [BUILD_DIR]      (default: build; build it first with `make build`)
#   ORV_BENCH_RUNS (default 200): orvane runs measured in each phase.
#
# In one run, against one daemon with a password file in force (PBKDF2, 100000 rounds):
# 1. anchor: `orvane info 127.0.0.1:PORT`, paired (its device token over TLS), ORV_BENCH_RUNS
#    times in sequence on a quiet daemon: p50 and p99 of the whole run of the program;
# 2. the same while 256 loopback addresses (127.0.1.1 to 127.0.2.0, 4 connections each) send
#    guarded requests with wrong passwords as fast as they are answered (each a key derivation
#    until the throttle stops it): p50, p99 and failures. Target: every run succeeds, p99 within
#    2x the anchor's;
# 3. for comparison, the owner's right password from a fresh address during the same flood
#    (plain HTTP, curl): what a client that is not paired waits for.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
orvane_bin="$build/client/orvane"
runs=${ORV_BENCH_RUNS:-200}
case $runs in [1-9] | [1-9][0-9] | [1-9][0-9][0-9] | 1000) ;; *) echo "ORV_BENCH_RUNS must be 1..1000" >&2; exit 1 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "needs root (a private network namespace)" >&2; exit 1; }
for tool in curl python3 openssl unshare ip; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$daemon_bin" ] && [ -x "$orvane_bin" ] || { echo "build first: $daemon_bin, $orvane_bin" >&2; exit 1; }

# Everything below runs again inside a new network namespace (and mount namespace, for the log).
if [ "${ORV_BENCH_INSIDE:-}" != 1 ]; then
  exec env ORV_BENCH_INSIDE=1 unshare --net --mount --propagation private -- "$0" "$@"
fi
ip link set lo up

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-paired-flood.XXXXXX")
daemon=""
flood=""
cleanup() {
  [ -n "$flood" ] && kill "$flood" 2>/dev/null && wait "$flood" 2>/dev/null
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password="bench-right-password"
mkdir -p "$tmp/config" "$tmp/logs" "$tmp/state" "$tmp/home"
python3 - "$tmp/config/api-auth.json" "$password" <<'PY'
import base64, hashlib, json, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", sys.argv[2].encode(), salt, 100000, 32)
with open(sys.argv[1], "w") as f:
    json.dump({"passwordEnabled": True, "passwordHash": base64.b64encode(key).decode(),
               "passwordSalt": base64.b64encode(salt).decode()}, f)
os.chmod(sys.argv[1], 0o600)
PY
printf '%s\n' "$password" >"$tmp/password"

mkdir -p /var/log/orvane-server
mount --bind "$tmp/logs" /var/log/orvane-server
ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 \
  ORV_PORT="$port" "$daemon_bin" serve >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
daemon=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/info/status" && break
  sleep 0.1
done

# The code of the key the daemon proves, read as any client would: the last certificate of the
# chain it presents.
code=$(openssl s_client -connect "127.0.0.1:$port" -showcerts </dev/null 2>/dev/null |
  awk '/BEGIN CERTIFICATE/ { cert = "" } { cert = cert $0 "\n" } /END CERTIFICATE/ { last = cert } END { printf "%s", last }' |
  openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary |
  od -An -tx1 -N8 | tr -d ' \n' | sed -E 's/(....)(....)(....)(....)/\1-\2-\3-\4/')
[ -n "$code" ] || { echo "the daemon offers no TLS" >&2; exit 1; }

export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_CACHE_HOME="$tmp/home/cache"
"$orvane_bin" --timeout 5 --password-file "$tmp/password" pair "127.0.0.1:$port" --code "$code" \
  --name bench >"$tmp/pair.out" 2>&1 || { cat "$tmp/pair.out" >&2; exit 1; }
echo "paired with the daemon's key $code"

# "<p50 ms> <p99 ms> <failures>" of `orvane info` run $runs times in sequence.
measure() {
  python3 - "$orvane_bin" "$port" "$runs" <<'PY'
import subprocess, sys, time
binary, port, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times, failures = [], 0
for _ in range(runs):
    start = time.monotonic()
    result = subprocess.run([binary, "--timeout", "5", "info", f"127.0.0.1:{port}"],
                            capture_output=True, timeout=60)
    times.append((time.monotonic() - start) * 1000)
    if result.returncode != 0:
        failures += 1
        # Each failure's line, to standard error (the caller reads the figures from standard output).
        sys.stderr.write(f"failed (exit {result.returncode}): {result.stdout.decode(errors='replace').strip()}\n")
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
print(f"{pick(0.5):.2f} {pick(0.99):.2f} {failures}")
PY
}

read -r quiet_p50 quiet_p99 quiet_failed < <(measure)
printf 'quiet daemon: orvane info (paired) p50 %.2f ms, p99 %.2f ms, %s of %s failed\n' \
  "$quiet_p50" "$quiet_p99" "$quiet_failed" "$runs"

# The flood: 256 addresses, 4 connections each, wrong passwords on keep-alive connections.
python3 - "$port" >"$tmp/flood.out" 2>&1 <<'PY' &
import http.client, sys, threading, time
port = int(sys.argv[1])
stop = time.monotonic() + 600  # bounded even if nobody ends it
counts = {}
go = threading.Event()  # every thread is started before any sends: starting one waits for the GIL
def guess(source):
    go.wait()
    sent = 0
    while time.monotonic() < stop:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30,
                                                    source_address=(source, 0))
            while time.monotonic() < stop:
                connection.request("POST", "/control/lock",
                                   headers={"Authorization": "Bearer wrong-" + source})
                response = connection.getresponse()
                response.read()
                sent += 1
                counts[response.status] = counts.get(response.status, 0) + 1
                if response.getheader("Connection", "").lower() == "close":
                    break
        except OSError:
            time.sleep(0.05)
for i in range(256):
    source = f"127.0.{1 + i // 255}.{1 + i % 255}"
    for _ in range(4):
        threading.Thread(target=guess, args=(source,), daemon=True).start()
go.set()
print("flooding", flush=True)
while time.monotonic() < stop:
    time.sleep(1)
    print(dict(counts), flush=True)
PY
flood=$!
# Starting 1024 threads takes seconds on a busy machine: measure only once all of them send.
for _ in $(seq 1 1200); do
  grep -q '^flooding' "$tmp/flood.out" && break
  sleep 0.1
done
grep -q '^flooding' "$tmp/flood.out" || { echo "the flood did not start" >&2; exit 1; }
sleep 3 # the flood reaches the derivations and the throttle

read -r flood_p50 flood_p99 flood_failed < <(measure)
printf 'under the flood: orvane info (paired) p50 %.2f ms, p99 %.2f ms, %s of %s failed\n' \
  "$flood_p50" "$flood_p99" "$flood_failed" "$runs"
printf 'p99 ratio flood/quiet: %s (target <= 2, no failures)\n' \
  "$(awk -v a="$flood_p99" -v b="$quiet_p99" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"

# For comparison: the right password from a fresh address, as a client that is not paired.
total=0
worst=0
for i in $(seq 1 10); do
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 60 --interface "127.0.9.$i" \
    -H "Authorization: Bearer $password" "http://127.0.0.1:$port/control/info")
  total=$(awk -v a="$total" -v b="${t#* }" 'BEGIN { print a + b }')
  worst=$(awk -v a="$worst" -v b="${t#* }" 'BEGIN { print (b > a ? b : a) }')
  codes="${codes:-}${t% *} "
done
printf 'the right password from fresh addresses during the flood (not paired): mean %.0f ms, worst %.0f ms, answers: %s\n' \
  "$(awk -v t="$total" 'BEGIN { print 100 * t }')" "$(awk -v t="$worst" 'BEGIN { print 1000 * t }')" "$codes"
echo "flood answers so far: $(tail -n 1 "$tmp/flood.out")"
