#!/usr/bin/env bash
# What the owner's authenticated requests cost next to public ones (run by hand; not part of
# `make test`). Everything listens on 127.0.0.1 only and every run is bounded in time.
#
#   bench/owner-load.sh [BUILD_DIR]     (default: build; build it first with `make build`)
#   ORV_BENCH_SECONDS (default 5) is the length of each measurement.
#
# With a password file in force (PBKDF2-HMAC-SHA-256, 100000 rounds), in one run:
# 1. one client in sequence (wrk -t1 -c1): p50 of GET /control/info with the right password
#    against p50 of the public GET /info/status. Target: within 3x.
# 2. four connections (wrk -c4): throughput of the same two. Target: at least 1/3.
# 3. wrong passwords, each from an address of its own (so that the throttle does not answer
#    first): the time each answer takes, which is a full key derivation every time.
# The daemon runs pinned to one half of the CPUs, wrk to the other.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build="$root/$build" ;; esac
daemon_bin="$build/orv_daemon/orv-daemon"
seconds=${ORV_BENCH_SECONDS:-5}
case $seconds in [1-9] | [1-4][0-9] | 50) ;; *) echo "ORV_BENCH_SECONDS must be 1..50" >&2; exit 1 ;; esac
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$daemon_bin" ] || { echo "orv-daemon not built ($daemon_bin missing)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-owner.XXXXXX")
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
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/info/status" && break
  sleep 0.1
done
first=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "Authorization: Bearer $password" \
  "http://127.0.0.1:$port/control/info")
echo "first guarded request (derives the key): HTTP ${first% *}, ${first#* } s"
[ "${first% *}" = 200 ] || { echo "the password was not accepted" >&2; exit 1; }

# "<requests per second> <p50 ms> <p99 ms> <non-2xx>" from wrk --latency.
run_wrk() {
  timeout 60 taskset -c "$client_cpus" wrk --latency "$@" | awk -f "$root/bench/wrk-summary.awk"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
public="http://127.0.0.1:$port/info/status"
guarded="http://127.0.0.1:$port/control/info"
auth="Authorization: Bearer $password"

read -r p_rps p_p50 p_p99 p_bad < <(run_wrk -t1 -c1 -d"${seconds}s" "$public")
read -r g_rps g_p50 g_p99 g_bad < <(run_wrk -t1 -c1 -d"${seconds}s" -H "$auth" "$guarded")
printf 'one client in sequence: public p50 %.3f ms (%s req/s), guarded p50 %.3f ms (%s req/s, non-2xx %s)\n' \
  "$p_p50" "$p_rps" "$g_p50" "$g_rps" "$g_bad"
echo "p50 ratio guarded/public: $(ratio "$g_p50" "$p_p50") (target <= 3)"

read -r p_rps p_p50 p_p99 p_bad < <(run_wrk -t"$half" -c4 -d"${seconds}s" "$public")
read -r g_rps g_p50 g_p99 g_bad < <(run_wrk -t"$half" -c4 -d"${seconds}s" -H "$auth" "$guarded")
printf 'four connections: public %s req/s, guarded %s req/s (non-2xx %s)\n' "$p_rps" "$g_rps" "$g_bad"
echo "throughput ratio guarded/public: $(ratio "$g_rps" "$p_rps") (target >= 0.33)"

# Wrong passwords never ride on the owner's verified one: each answer is a derivation.
total=0
for i in $(seq 1 8); do
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --interface "127.0.9.$i" \
    -H "Authorization: Bearer wrong-$i" "$guarded")
  [ "${t% *}" = 401 ] || { echo "a wrong password got ${t% *}" >&2; exit 1; }
  total=$(awk -v a="$total" -v b="${t#* }" 'BEGIN { print a + b }')
done
printf 'wrong passwords (8, each from its own address): %.1f ms per answer, all 401 (a derivation each)\n' \
  "$(awk -v t="$total" 'BEGIN { print 1000 * t / 8 }')"
