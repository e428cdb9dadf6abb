#!/usr/bin/env bash
# TLS on the daemon's port beside plain HTTP (run by hand; not part of `make test`). Everything
# listens on 127.0.0.1 only and every run is bounded in time.
#
#   bench/tls-load.sh [BUILD_DIR]      (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 10) is the length of each throughput measurement,
#   ORV_BENCH_RUNS (default 3) the number of interleaved runs of each, ORV_BENCH_ROUNDS (default
#   500) the connections of the handshake measurement.
#
# The daemon runs pinned to one half of the CPUs (one I/O thread per CPU of it), the clients to
# the other half, with a password file in force. In one run:
# 1. keep-alive GET /info/status with wrk (64 connections) over https:// and over http://, runs
#    interleaved, medians compared; also the server half's CPU time per request.
#    Target: TLS throughput >= 0.6 of plain.
# 2. one connection at a time, GET /control/info with the right password: plain connect +
#    request (the anchor), TLS full handshake + request, TLS resumed handshake (a session
#    ticket) + request, and the resumed handshake alone (build/bench/tls_handshake_bench).
#    Target: resumed handshake <= 2 ms.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
handshake_bin="$build/bench/tls_handshake_bench"
seconds=${ORV_BENCH_SECONDS:-10}
case $seconds in [1-9] | [1-4][0-9] | 50) ;; *) echo "ORV_BENCH_SECONDS must be 1..50" >&2; exit 1 ;; esac
runs=${ORV_BENCH_RUNS:-3}
case $runs in [1-9]) ;; *) echo "ORV_BENCH_RUNS must be 1..9" >&2; exit 1 ;; esac
rounds=${ORV_BENCH_ROUNDS:-500}
case $rounds in [1-9][0-9] | [1-9][0-9][0-9] | [1-4][0-9][0-9][0-9] | 5000) ;; *) echo "ORV_BENCH_ROUNDS must be 10..5000" >&2; exit 1 ;; esac
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }
[ -x "$handshake_bin" ] || { echo "tls_handshake_bench not built ($handshake_bin missing)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-tls.XXXXXX")
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpus=()
while read -r cpu; do cpus+=("$cpu"); done < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
[ ${#cpus[@]} -ge 2 ] || { echo "needs at least 2 CPUs" >&2; exit 1; }
half=$((${#cpus[@]} / 2))
server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
client_cpus=$(IFS=,; echo "${cpus[*]:$half:$half}")
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password="bench-right-password"
mkdir -p "$tmp/config" "$tmp/logs"
python3 - "$tmp/config/api-auth.json" "$password" <<'PY'
import base64, hashlib, json, os, sys
salt = os.urandom(16)
key = hashlib.pbkdf2_hmac("sha256", sys.argv[2].encode(), salt, 100000, 32)
with open(sys.argv[1], "w") as f:
    json.dump({"passwordEnabled": True, "passwordHash": base64.b64encode(key).decode(),
               "passwordSalt": base64.b64encode(salt).decode()}, f)
os.chmod(sys.argv[1], 0o600)
PY

export ORV_CONFIG_DIR="$tmp/config" ORV_STATE_DIR="$tmp/state" ORV_DRY_RUN=1 ORV_MDNS_DISABLED=1 ORV_PORT="$port"
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  mkdir -p /var/log/orvane-server
  unshare --mount --propagation private -- /bin/sh -c \
    'mount --bind "$1" /var/log/orvane-server && shift && exec "$@"' \
    bench "$tmp/logs" taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 \
    >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
else
  taskset -c "$server_cpus" "$daemon_bin" serve --hostname 127.0.0.1 >"$tmp/daemon.out" 2>"$tmp/daemon.err" &
fi
daemon=$!
for _ in $(seq 1 100); do
  curl -sk -o /dev/null --max-time 1 "https://127.0.0.1:$port/info/status" && break
  sleep 0.1
done

cpu_ticks() { # busy and all clock ticks of a comma-separated CPU list
  awk -v list="$1" 'BEGIN { n = split(list, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    ($1 in want) { for (i = 2; i <= NF; i++) all += $i; idle += $5 + $6 }
    END { printf "%d %d\n", all - idle, all }' /proc/stat
}
# "<requests per second> <p50 ms> <p99 ms> <non-2xx> <server CPU us/request>"
measure() { # url
  local s0 s1 out total
  s0=$(cpu_ticks "$server_cpus")
  out=$(timeout 60 taskset -c "$client_cpus" wrk --latency -t"$half" -c64 -d"${seconds}s" "$1")
  s1=$(cpu_ticks "$server_cpus")
  total=$(echo "$out" | awk '/requests in/ { n = $1 } END { print n + 0 }')
  echo "$(echo "$out" | awk -f "$root/bench/wrk-summary.awk") $s0 $s1 $total" | awk -v hz="$(getconf CLK_TCK)" \
    '{ printf "%s %s %s %s %.2f\n", $1, $2, $3, $4, ($9 > 0 ? 1e6 * ($7 - $5) / hz / $9 : 0) }'
}

echo "cpus: ${#cpus[@]} (daemon on $server_cpus, clients on $client_cpus); wrk -t$half -c64 -d${seconds}s, $runs runs each, interleaved"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
tls_all=() plain_all=()
for run in $(seq 1 "$runs"); do
  for scheme in https http; do
    read -r rps p50 p99 bad cost < <(measure "$scheme://127.0.0.1:$port/info/status")
    printf 'run %d: %-6s %12s req/s   p50 %6.3f ms   p99 %6.3f ms   non-2xx %s   server CPU %6.2f us/request\n' \
      "$run" "$scheme" "$rps" "$p50" "$p99" "$bad" "$cost"
    if [ "$scheme" = https ]; then tls_all+=("$rps $p99 $cost"); else plain_all+=("$rps $p99 $cost"); fi
  done
done
median() { printf '%s\n' "$@" | sort -n -k1,1 | awk '{ r[NR] = $1; p[NR] = $2; c[NR] = $3 } END { m = int((NR + 1) / 2); print r[m], p[m], c[m] }'; }
read -r tls_rps tls_p99 tls_cost < <(median "${tls_all[@]}")
read -r plain_rps plain_p99 plain_cost < <(median "${plain_all[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf 'median https %12s req/s   p99 %6.3f ms   server CPU %s us/request\n' "$tls_rps" "$tls_p99" "$tls_cost"
printf 'median http  %12s req/s   p99 %6.3f ms   server CPU %s us/request\n' "$plain_rps" "$plain_p99" "$plain_cost"
echo "keep-alive throughput TLS/plain (medians): $(ratio "$tls_rps" "$plain_rps") (target >= 0.6)"
echo "server CPU per request TLS/plain: $(ratio "$tls_cost" "$plain_cost")"
echo
taskset -c "$client_cpus" "$handshake_bin" "$port" "$rounds" "$password"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
