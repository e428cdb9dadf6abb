#!/usr/bin/env bash
# How many threads the daemon runs while many requests wait (run by hand, as root; not part of
# `make test`). Everything listens on 127.0.0.1 only; nothing is powered off or locked.
#
#   bench/threads-under-load.sh [BUILD_DIR]   (default: build)
#   ORV_BENCH_REQUESTS (default 200) keep-awake requests and as many media-key requests.
#
# The daemon runs for real (not in dry-run mode) in a mount namespace of its own, with a
# stand-in session of user "nobody" at seat0 and a stand-in helper: for keep-awake it says at
# once that it holds and then sleeps; for a volume key it takes half a second. All requests are
# sent at once; the daemon's thread count is sampled every 50 ms until they are answered.
# Target: at most CPUs + 4 threads at any moment.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
requests=${ORV_BENCH_REQUESTS:-200}
case $requests in [1-9] | [1-9][0-9] | [1-9][0-9][0-9] | 1000) ;; *) echo "ORV_BENCH_REQUESTS must be 1..1000" >&2; exit 1 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "needs root (a mount namespace with a stand-in seat)" >&2; exit 1; }
[ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }

tmp=$(mktemp -d /tmp/orv-threads.XXXXXX)
chmod 0755 "$tmp"
starter=""
cleanup() {
  # The daemon ends its helpers when it stops; then its starter (the unshare'd shell) ends.
  if [ -n "$starter" ]; then
    [ -n "${daemon:-}" ] && kill "$daemon" 2>/dev/null || true
    wait "$starter" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$tmp/orv-helper" <<'SH'
#!/bin/sh
case "$1" in
  keepawake)
    # Ready once SIGTERM is handled: the byte for a daemon that passes a readiness pipe, the
    # handler itself for one that looks at the signal mask (older versions).
    trap 'kill $! 2>/dev/null; exit 0' TERM
    { printf 1 >&3; } 2>/dev/null; exec 3>&-
    sleep 60 & wait ;;
  mediakey) sleep 0.5; exit 0 ;;
  *) exit 1 ;;
esac
SH
chmod 0755 "$tmp/orv-helper"
mkdir -p "$tmp/config" "$tmp/logs" "$tmp/seat/seats" "$tmp/seat/sessions" "$tmp/seat/users"
printf 'UID=65534\nUSER=nobody\nACTIVE=1\nSEAT=seat0\nCLASS=user\nTYPE=tty\n' >"$tmp/seat/sessions/c1"
printf 'NAME=nobody\nSTATE=active\n' >"$tmp/seat/users/65534"
printf 'ACTIVE=c1\nACTIVE_UID=65534\n' >"$tmp/seat/seats/seat0"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

export ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=0 ORV_MDNS_DISABLED=1 ORV_PORT="$port" \
  ORV_HELPER_PATH="$tmp/orv-helper"
mkdir -p /var/log/orvane-server /run/systemd
unshare --mount --propagation private -- /bin/sh -c '
  set -e
  mount --bind "$1" /var/log/orvane-server
  mount -t tmpfs -o mode=0755 orv-seat /run/systemd
  cp -R "$2"/. /run/systemd/
  exec "$3" serve --hostname 127.0.0.1' bench "$tmp/logs" "$tmp/seat" "$daemon_bin" \
  >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
starter=$!
daemon=$starter # the shell execs the daemon
for _ in $(seq 1 100); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/info/status" && break
  sleep 0.1
done
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
threads() { ls "/proc/$daemon/task" | wc -l; }
idle=$(threads)

# All requests at once, from one background shell that ends when every answer is in. They come
# from eight loopback addresses, so that the limit of connections per client (128) does not
# refuse any of them.
(
  for i in $(seq 1 "$requests"); do
    from=127.0.0.$((2 + i % 8))
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 --interface "$from" -X POST \
      -H 'Content-Type: application/json' -d '{"duration":600}' \
      "http://127.0.0.1:$port/control/keepawake" >>"$tmp/keepawake.codes" &
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 --interface "$from" -X POST \
      "http://127.0.0.1:$port/control/media/volume-up" >>"$tmp/media.codes" &
  done
  wait
) &
load=$!
most=$idle
while kill -0 "$load" 2>/dev/null; do
  now=$(threads)
  [ "$now" -gt "$most" ] && most=$now
  sleep 0.05
done
wait "$load"
wait_codes() { sort "$1" | uniq -c | awk '{ printf "%s %s; ", $1, $2 }'; }
echo "CPUs: $cpus; threads idle: $idle; most threads while $requests keep-awake and $requests media requests waited: $most (target <= $((cpus + 4)))"
echo "keep-awake answers: $(wait_codes "$tmp/keepawake.codes")"
echo "media answers: $(wait_codes "$tmp/media.codes")(429: the user's queue was full)"
echo "keep-awake helpers started: $(grep -c 'Keep-awake enabled' "$tmp/logs"/*.log || true)"
