#!/usr/bin/env bash
# Soak test of orv-daemon (run by hand; not part of `make test`): ORV_SOAK_SECONDS (default 600,
# at most 3600) of mixed traffic from bench/soak-load.py (public probes, guarded requests with the
# right and wrong passwords, slow clients, connection churn) while the password file is rewritten
# every 2 s, alternately by rename and in place. Everything runs on 127.0.0.0/8; the traffic is
# bounded in time and in connections.
#
#   bench/soak.sh [BUILD_DIR]        (default: build; build it first with `make build`)
#
# Prints the daemon's RSS, open descriptors and threads every 30 s, then the answers per kind,
# and checks the goal: RSS flat within 10 % from the first minute to the end, and the descriptor
# count back to its idle value once the clients have gone.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
seconds=${ORV_SOAK_SECONDS:-600}
case $seconds in '' | *[!0-9]*) echo "ORV_SOAK_SECONDS must be a number" >&2; exit 1 ;; esac
if [ "$seconds" -lt 60 ] || [ "$seconds" -gt 3600 ]; then
  echo "ORV_SOAK_SECONDS must be 60..3600" >&2
  exit 1
fi
[ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }
for tool in python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-soak.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/config" "$tmp/logs"
export ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 ORV_PORT="$port"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p /var/log/orvane-server
  unshare --mount --propagation private -- /bin/sh -c \
    'mount --bind "$1" /var/log/orvane-server && shift && exec "$@"' \
    soak "$tmp/logs" "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
else
  "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
fi
daemon=$!
pids+=("$daemon")
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/info/status" && break
  sleep 0.1
done

sample() { # label
  local rss fds threads
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
  fds=$(ls "/proc/$daemon/fd" | wc -l)
  threads=$(ls "/proc/$daemon/task" | wc -l)
  printf '%8s  %8s kB  %5s fds  %3s threads\n' "$1" "$rss" "$fds" "$threads"
  echo "$rss $fds" >"$tmp/last-sample"
}

echo "orv-daemon soak: $seconds s of mixed traffic on 127.0.0.1:$port"
printf '%8s  %11s  %9s  %11s\n' "time" "RSS" "descr." "threads"
sleep 1
sample idle
read -r _ idle_fds <"$tmp/last-sample"

python3 "$root/bench/soak-load.py" "$port" "$seconds" "$tmp/config/api-auth.json" "soak-password" \
  >"$tmp/load.out" 2>"$tmp/load.err" &
load=$!
pids+=("$load")
start=$(date +%s)
baseline=""
peak=0
low=0
last=0
while kill -0 "$load" 2>/dev/null; do
  sleep 30
  elapsed=$(($(date +%s) - start))
  kill -0 "$load" 2>/dev/null || break
  sample "${elapsed}s"
  read -r rss _ <"$tmp/last-sample"
  if [ "$elapsed" -ge 60 ]; then
    [ -z "$baseline" ] && baseline=$rss && low=$rss
    [ "$rss" -gt "$peak" ] && peak=$rss
    [ "$rss" -lt "$low" ] && low=$rss
    last=$rss
  fi
done
wait "$load" || true
echo "answers:"
cat "$tmp/load.out"
sleep 3
sample after
read -r _ after_fds <"$tmp/last-sample"

kill -0 "$daemon" 2>/dev/null || { echo "FAIL: the daemon died" >&2; exit 1; }
status=0
if [ -n "$baseline" ]; then
  python3 - "$baseline" "$low" "$peak" "$last" <<'PY' || status=1
import sys
base, low, peak, last = map(int, sys.argv[1:])
spread = max(abs(peak - base), abs(base - low)) / base * 100
print(f"RSS from the first minute on: {base} kB, low {low}, peak {peak}, last {last} kB "
      f"(spread {spread:.1f} %, goal <= 10 %)")
sys.exit(0 if spread <= 10 else 1)
PY
fi
echo "descriptors: idle $idle_fds, after the load $after_fds (goal: back to idle)"
[ "$after_fds" -le "$idle_fds" ] || status=1
echo "console lines of the daemon: $(wc -l <"$tmp/daemon.out")"
[ $status -eq 0 ] && echo "PASS" || echo "FAIL"
exit $status
